#include "platform/controls/DialogBuilder.h"

#include <QDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <algorithm>

#include "platform/controls/ListView.h"
#include "platform/controls/TabControl.h"

namespace velmoran::controls {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A default push button marks its focus with a dotted rectangle inside its frame, as Windows
// buttons do: the style draws a default button and a focused one with the same outline, so a
// default button that has the focus (the About box's OK, which Enter and Space press) would
// not show it otherwise.
class PushButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus() || !isDefault()) return;
        QStyleOptionButton button;
        initStyleOption(&button);
        const QRect inside = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &button, this);
        QPainter painter(this);
        painter.setPen(QPen(palette().color(QPalette::ButtonText), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(inside.adjusted(1, 1, -2, -2));
    }
};

// A label whose text has several lines wraps in its rectangle; one-line texts stay on one line.
bool IsMultiLineLabel(const DlgItem& item) {
    return item.text.find('\n') != std::string_view::npos && (item.style & kNoWrap) == 0;
}

QWidget* CreateControl(const DlgTemplate& dialogTemplate, const DlgItem& item, QWidget* parent) {
    const QString text = FromUtf8(item.text);
    switch (item.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new PushButton(text, parent);
            // Enter never presses a button behind the user's back; the default button is only
            // drawn as such.
            button->setAutoDefault(false);
            button->setDefault(item.kind == ControlKind::DefPushButton);
            // Flat buttons are drawn like the others, as themed Windows controls draw them.
            return button;
        }
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(text, parent);
            edit->setFrame((item.style & kBorder) != 0);
            if ((item.style & kPassword) != 0) {
                edit->setEchoMode(QLineEdit::Password);
            }
            return edit;
        }
        case ControlKind::Label: {
            auto* label = new QLabel(parent);
            // Plain text: "<DOMAIN>\<Administrator>" must not be read as markup.
            label->setTextFormat(Qt::PlainText);
            label->setText(text);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setWordWrap(IsMultiLineLabel(item));
            if ((item.style & kTransparent) != 0) {
                label->setAttribute(Qt::WA_TranslucentBackground);
                label->setAutoFillBackground(false);
            }
            return label;
        }
        case ControlKind::GroupBox:
            return new QGroupBox(text, parent);
        case ControlKind::TabControl:
            return new TabControl(parent);
        case ControlKind::ListView:
            return new ListView(parent);
        case ControlKind::Picture: {
            auto* picture = new QLabel(parent);
            if (dialogTemplate.loadBitmap != nullptr) {
                picture->setPixmap(dialogTemplate.loadBitmap(item.image));
            }
            picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return picture;
        }
    }
    return new QWidget(parent);
}

}  // namespace

int WidthOfLabelText(const DlgItem& item) {
    const QFontMetrics metrics(DialogFont());
    return metrics.horizontalAdvance(FromUtf8(item.text));
}

QFont DialogFont() {
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int extent = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(extent / 26 + 1) / 2, metrics.height()};
}

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) {
        return -1;
    }
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = (denominator < 0 ? -denominator : denominator) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    const long long magnitude = (product < 0 ? -product : product);
    const long long divisor = denominator < 0 ? -static_cast<long long>(denominator) : denominator;
    const long long result = (magnitude + half) / divisor;
    return static_cast<int>(negative ? -result : result);
}

DialogUnitMapper::DialogUnitMapper(const QFont& font) : m_units(BaseUnitsOf(font)) {}

QRect DialogUnitMapper::MapRect(int x, int y, int cx, int cy) const {
    return {MapX(x), MapY(y), MapX(cx), MapY(cy)};
}

Qt::WindowFlags WindowFlagsFor(unsigned dialogStyle) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if ((dialogStyle & kCaption) != 0) {
        flags |= Qt::WindowTitleHint;
        if ((dialogStyle & kSysMenu) != 0) {
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        }
        if ((dialogStyle & kMinimizeBox) != 0) {
            flags |= Qt::WindowMinimizeButtonHint;
        }
    } else {
        flags |= Qt::FramelessWindowHint;
    }
    return flags;
}

DialogUnitMapper BuildDialog(const DlgTemplate& dialogTemplate, QWidget* dialog) {
    const QFont font = DialogFont();
    dialog->setFont(font);
    const DialogUnitMapper mapper(font);
    dialog->setObjectName(DlgItemName(dialogTemplate.id));
    dialog->setWindowTitle(FromUtf8(dialogTemplate.caption));
    dialog->setWindowFlags(WindowFlagsFor(dialogTemplate.style));
    dialog->setFixedSize(mapper.MapSize(dialogTemplate.cx, dialogTemplate.cy));

    // A window without a caption gets no frame from the window manager: its modal frame is
    // drawn here, a dark line round it, so that it stands out from whatever lies behind.
    QRect inside = dialog->rect();
    if ((dialogTemplate.style & kCaption) == 0 && (dialogTemplate.style & kModalFrame) != 0) {
        auto* frame = new QFrame(dialog);
        frame->setObjectName(QStringLiteral("modalFrame"));
        frame->setFrameStyle(QFrame::Box | QFrame::Plain);
        frame->setLineWidth(1);
        frame->setForegroundRole(QPalette::Shadow);
        frame->setGeometry(inside);
        frame->setAttribute(Qt::WA_TransparentForMouseEvents);
        inside.adjust(1, 1, -1, -1);
    }
    if ((dialogTemplate.style & (kClientEdge | kStaticEdge)) != 0) {
        auto* edge = new QFrame(dialog);
        edge->setObjectName(QStringLiteral("clientEdge"));
        edge->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        edge->setLineWidth(2);
        edge->setGeometry(inside);
        edge->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    QWidget* previous = nullptr;
    for (const DlgItem& item : dialogTemplate.items) {
        QWidget* control = CreateControl(dialogTemplate, item, dialog);
        control->setObjectName(item.id != IDC_STATIC ? DlgItemName(item.id) : FromUtf8(item.name));
        QRect rect = mapper.MapRect(item.x, item.y, item.cx, item.cy);
        if (item.kind == ControlKind::Label && !IsMultiLineLabel(item)) {
            // The stand-in font draws a few texts a little wider than the Windows dialog font
            // did; such a label grows to the right rather than losing the end of its text.
            rect.setWidth(std::max(rect.width(), WidthOfLabelText(item)));
        }
        control->setGeometry(rect);
        const bool tabStop = (item.style & kTabStop) != 0;
        if (item.kind == ControlKind::ListView) {
            control->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        } else if (item.kind == ControlKind::PushButton ||
                   item.kind == ControlKind::DefPushButton || item.kind == ControlKind::Edit) {
            control->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        }
        if (item.kind == ControlKind::GroupBox) {
            // A group box only frames its neighbours; it must never take their clicks.
            control->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        if (tabStop) {
            if (previous != nullptr) {
                QWidget::setTabOrder(previous, control);
            }
            previous = control;
        }
        control->setVisible((item.style & kHidden) == 0);
    }
    // Group boxes go to the bottom so that the controls they frame are drawn over them.
    for (QGroupBox* group : dialog->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
        group->lower();
    }
    for (const char* name : {"clientEdge", "modalFrame"}) {
        if (QWidget* edge =
                dialog->findChild<QFrame*>(QLatin1String(name), Qt::FindDirectChildrenOnly)) {
            edge->lower();
        }
    }
    return mapper;
}

QString DlgItemName(int id) {
    return QString::number(id);
}

QWidget* GetDlgItem(const QWidget* dialog, int id) {
    return dialog->findChild<QWidget*>(DlgItemName(id), Qt::FindDirectChildrenOnly);
}

}  // namespace velmoran::controls
