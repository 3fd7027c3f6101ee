// Dialog templates built into real widgets: every control where its template puts it.
#include <gtest/gtest.h>

#include <QDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <array>
#include <cmath>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/ListView.h"
#include "platform/controls/TabControl.h"
#include "res/DialogTemplates.h"

namespace velmoran::controls {
namespace {

// Mapped independently of the code under test: round half up of dlu * base / 4 (or / 8).
int ExpectX(int dlu, const DialogBaseUnits& units) {
    // Dividing by 4.0 keeps the fraction that the rounding needs: 51 units at base 6 give 76.5 and
    // then 77. For negative halves this differs from MulDiv, which takes -1.5 to -2 where this
    // gives -1, so use it for non-negative units only.
    return static_cast<int>(std::floor(dlu * units.x / 4.0 + 0.5));
}
int ExpectY(int dlu, const DialogBaseUnits& units) {
    return static_cast<int>(std::floor(dlu * units.y / 8.0 + 0.5));
}

// Gives the object name a control is looked up by: its decimal id, or the template's own name for
// IDC_STATIC items. That id is shared, five times in the main window alone, so it cannot identify
// one control.
QString NameOf(const DlgItem& item) {
    return item.id != IDC_STATIC
               ? QString::number(item.id)
               : QString::fromUtf8(item.name.data(), static_cast<qsizetype>(item.name.size()));
}

// The casts also accept subclasses. Both button kinds map to QPushButton here and are told apart
// later by isDefault; Label and Picture likewise share QLabel.
bool HasExpectedClass(const QWidget* widget, ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton:
            return qobject_cast<const QPushButton*>(widget) != nullptr;
        case ControlKind::Edit:
            return qobject_cast<const QLineEdit*>(widget) != nullptr;
        case ControlKind::Label:
        case ControlKind::Picture:
            return qobject_cast<const QLabel*>(widget) != nullptr;
        case ControlKind::GroupBox:
            return qobject_cast<const QGroupBox*>(widget) != nullptr;
        case ControlKind::TabControl:
            return qobject_cast<const TabControl*>(widget) != nullptr;
        case ControlKind::ListView:
            return qobject_cast<const ListView*>(widget) != nullptr;
    }
    return false;
}

// A widget of none of these four classes yields an empty string, which is also the text that the
// main window's template gives its tab control and lists.
QString TextOf(const QWidget* widget) {
    if (auto* button = qobject_cast<const QPushButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* group = qobject_cast<const QGroupBox*>(widget)) return group->title();
    return {};
}

// The next widget in the focus chain that Tab can reach (the chain also holds labels).
QWidget* NextTabStop(QWidget* from) {
    // The focus chain is a ring, so arriving back at the start means that no other widget takes
    // Tab. Visibility is not looked at: a hidden widget with a Tab focus policy is returned as
    // well.
    for (QWidget* next = from->nextInFocusChain(); next != from; next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) != 0) {
            return next;
        }
    }
    return nullptr;
}

TEST(DialogUnits, TheDialogFontHasTheBaseUnitsOfTheWindowsDialogFont) {
    const QFont font = DialogFont();
    // QFontInfo describes the font Qt really resolved, not the one requested, so a substituted
    // font fails here instead of showing up as odd geometry elsewhere.
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans Condensed"));
    const DialogBaseUnits units = BaseUnitsOf(font);
    EXPECT_EQ(units.x, 6);
    EXPECT_EQ(units.y, 13);
}

// Covers both signs, since adding one half before truncating would be wrong below zero: 3 * 5 / -2
// is -7.5 and must become -8. A zero denominator returns -1, which looks the same as a real
// quotient of -1. In the last row the product is 6000000000, beyond 32 bits, although the quotient
// fits.
TEST(DialogUnits, MulDivRoundsHalvesAwayFromZero) {
    struct Case {
        int number, numerator, denominator, expected;
    };
    const Case cases[] = {
        {51, 6, 4, 77},    // 76.5
        {81, 13, 8, 132},  // 131.625
        {14, 13, 8, 23},   // 22.75
        {4, 13, 8, 7},     // 6.5
        {-1, 6, 4, -2},    // -1.5
        {3, 5, -2, -8},    // -7.5
        {0, 6, 4, 0},
        {1, 1, 0, -1},                   // no quotient
        {2000000000, 3, 4, 1500000000},  // the product needs 64 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << c.number << " * " << c.numerator << " / " << c.denominator;
    }
}

// Fixed base units keep this independent of the fonts. Each extent is rounded on its own, not
// derived from rounded edges: the server edit starts at 76.5, so 77, and is 307.5 wide, so 308.
// Its right edge is therefore 385, although 256 units map to 384.
TEST(DialogUnits, AnchorsOfTheMainWindowInPixels) {
    const DialogUnitMapper mapper(DialogBaseUnits{6, 13});
    EXPECT_EQ(mapper.MapSize(353, 364), QSize(530, 592));
    EXPECT_EQ(mapper.MapRect(51, 81, 205, 14), QRect(77, 132, 308, 23));     // server edit
    EXPECT_EQ(mapper.MapRect(18, 180, 319, 160), QRect(27, 293, 479, 260));  // tab control
}

class EveryTemplate : public ::testing::TestWithParam<int> {};

TEST_P(EveryTemplate, EveryControlStandsWhereItsTemplatePutsIt) {
    const DlgTemplate* dialogTemplate = res::FindDialogTemplate(GetParam());
    ASSERT_NE(dialogTemplate, nullptr);
    QDialog dialog;
    // BuildDialog hands back the mapper it placed the controls with. Comparing its units with
    // those of DialogFont shows that the expected values below rest on the same base.
    const DialogUnitMapper mapper = BuildDialog(*dialogTemplate, &dialog);
    const DialogBaseUnits units = BaseUnitsOf(DialogFont());
    EXPECT_EQ(mapper.BaseUnits().x, units.x);
    EXPECT_EQ(mapper.BaseUnits().y, units.y);

    EXPECT_EQ(dialog.size(),
              QSize(ExpectX(dialogTemplate->cx, units), ExpectY(dialogTemplate->cy, units)));
    EXPECT_EQ(dialog.windowTitle().toStdString(), std::string(dialogTemplate->caption));

    QWidget* previousTabStop = nullptr;
    for (const DlgItem& item : dialogTemplate->items) {
        SCOPED_TRACE(NameOf(item).toStdString());
        // Only direct children count, because geometry() is relative to the parent. A control
        // nested in the group box or the tab control would have other coordinates than its
        // template's.
        auto* control = dialog.findChild<QWidget*>(NameOf(item), Qt::FindDirectChildrenOnly);
        ASSERT_NE(control, nullptr);
        if (item.id != IDC_STATIC) {
            EXPECT_EQ(GetDlgItem(&dialog, item.id), control);
        }
        EXPECT_TRUE(HasExpectedClass(control, item.kind));
        QRect expected(ExpectX(item.x, units), ExpectY(item.y, units), ExpectX(item.cx, units),
                       ExpectY(item.cy, units));
        // Single-line labels are the one exception to the template's width: they grow to fit their
        // text. Labels with a line break and pictures must keep the exact rectangle.
        if (auto* label = qobject_cast<QLabel*>(control);
            label != nullptr && item.kind == ControlKind::Label &&
            !label->text().contains(QLatin1Char('\n'))) {
            // One line, whole: the label is as wide as its text where that is wider.
            EXPECT_FALSE(label->wordWrap());
            const int textWidth = label->fontMetrics().horizontalAdvance(label->text());
            expected.setWidth(std::max(expected.width(), textWidth));
            // The contents rectangle excludes frame and margins, so this shows that the text
            // itself fits, not merely the widget around it.
            EXPECT_GE(label->contentsRect().width(), textWidth);
        }
        EXPECT_EQ(control->geometry(), expected);
        EXPECT_EQ(TextOf(control).toStdString(), std::string(item.text));
        // The dialog is never shown in this test, so isVisible() would be false throughout;
        // isVisibleTo() tells whether the control would appear along with the dialog.
        EXPECT_EQ(control->isVisibleTo(&dialog), (item.style & kHidden) == 0);
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            EXPECT_EQ(edit->echoMode() == QLineEdit::Password, (item.style & kPassword) != 0);
        }
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            // Qt turns autoDefault on for push buttons inside a QDialog, and such a button becomes
            // the default when it gets the focus. It has to be off for the template alone to
            // decide which button Enter presses.
            EXPECT_FALSE(button->autoDefault());
            EXPECT_EQ(button->isDefault(), item.kind == ControlKind::DefPushButton);
        }
        if ((item.style & kTabStop) != 0) {
            EXPECT_NE(control->focusPolicy() & Qt::TabFocus, 0);
            // Tab must lead from one template tab stop straight to the next. An item without
            // kTabStop that still took Tab focus in between would fail this as well. The first
            // stop has no predecessor, and the step from the last back to the first is not
            // checked.
            if (previousTabStop != nullptr) {
                EXPECT_EQ(NextTabStop(previousTabStop), control);
            }
            previousTabStop = control;
        }
    }
}

// A template is covered by the geometry test only if its id is listed here.
INSTANTIATE_TEST_SUITE_P(Templates, EveryTemplate,
                         ::testing::Values(IDD_ABOUTBOX, IDD_TAVRIN_DIALOG, IDD_PROGDLG,
                                           IDD_NEWPROF));

// The main window's and the progress dialog's controls, written out here independently of the
// resource tables: a mistyped number in a template shows up as a difference.
TEST(Templates, ControlsInTemplateOrderWithTheirUnits) {
    struct Expected {
        int id;
        std::string_view text;
        int x, y, cx, cy;
    };
    // Rows stand in template order, because the comparison below goes by position and not by id.
    const std::vector<Expected> mainWindow = {
        {IDC_EDIT_SERVER, "", 51, 81, 205, 14},
        {IDC_EDIT_USER, "", 92, 106, 164, 14},
        {IDC_EDIT_PASSWORD, "", 92, 132, 164, 14},
        {IDC_VERIFY, "Verify", 265, 133, 43, 14},
        {IDC_GENERATE, "Generate", 284, 160, 54, 15},
        {IDC_CLEAR, "Clear", 225, 160, 54, 15},
        {IDC_TAB_LISTS, "", 18, 180, 319, 160},
        {IDC_LIST_OST, "", 35, 193, 60, 50},
        {IDC_LIST_NONOST, "", 110, 193, 60, 50},
        {IDC_LIST_ERRORS, "", 183, 193, 60, 50},
        {IDC_SAVE, "Save", 225, 345, 54, 15},
        {IDCANCEL, "Close", 284, 345, 54, 15},
        {IDC_STATIC, "Enter the name of host Exchange Server:", 51, 71, 134, 8},
        {IDC_STATIC, "User name:", 51, 109, 38, 8},
        {IDC_STATIC, "Password:", 51, 136, 34, 8},
        {IDC_STATIC, "Credentials", 18, 55, 319, 100},
        {IDC_STATIC, "<DOMAIN>\\<Administrator>", 92, 121, 98, 8},
        {IDC_BANNER, "", 0, 0, 353, 49},
    };
    const std::vector<Expected> progress = {
        {IDC_WORKING, "                                Working...", 17, 15, 171, 8},
        {IDC_PAUSE, "Pause", 48, 31, 50, 14},
        {IDC_STOP, "Stop", 104, 31, 50, 14},
    };
    const struct {
        int id;
        int cx, cy;
        // A reference to one of the vectors above, which have to outlive this table.
        const std::vector<Expected>& items;
    } templates[] = {{IDD_TAVRIN_DIALOG, 353, 364, mainWindow}, {IDD_PROGDLG, 203, 49, progress}};
    for (const auto& t : templates) {
        SCOPED_TRACE(t.id);
        const DlgTemplate* dialogTemplate = res::FindDialogTemplate(t.id);
        ASSERT_NE(dialogTemplate, nullptr);
        EXPECT_EQ(dialogTemplate->cx, t.cx);
        EXPECT_EQ(dialogTemplate->cy, t.cy);
        // Fatal because the loop indexes both lists with the same i. A mismatch ends the whole
        // test, so a template later in the table is then not compared.
        ASSERT_EQ(dialogTemplate->items.size(), t.items.size());
        for (std::size_t i = 0; i < t.items.size(); ++i) {
            const DlgItem& got = dialogTemplate->items[i];
            const Expected& want = t.items[i];
            // The index is part of the trace because several items have an empty text and the
            // static ones share an id.
            SCOPED_TRACE(std::string(want.text) + " #" + std::to_string(i));
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.text, want.text);
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ((std::array{got.x, got.y, got.cx, got.cy}),
                      (std::array{want.x, want.y, want.cx, want.cy}));
        }
    }
}

TEST(Templates, MainWindowShape) {
    QDialog dialog;
    BuildDialog(*res::FindDialogTemplate(IDD_TAVRIN_DIALOG), &dialog);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Velmoran"));
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // No default button anywhere in the main window.
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
    }
    // The user hint is plain text, not markup.
    auto* hint = dialog.findChild<QLabel*>(QStringLiteral("labelUserHint"));
    ASSERT_NE(hint, nullptr);
    // As plain text the angle brackets are ordinary characters; read as markup, the words between
    // them could vanish as unknown tags.
    EXPECT_EQ(hint->textFormat(), Qt::PlainText);
    EXPECT_EQ(hint->text(), QStringLiteral("<DOMAIN>\\<Administrator>"));
    // The banner shows its picture.
    auto* banner = GetDlgItem<QLabel>(&dialog, IDC_BANNER);
    ASSERT_NE(banner, nullptr);
    // The picture keeps its own size. The control is one pixel larger each way: 353 by 49 units
    // are 529.5 by 79.625 pixels, rounded to 530 by 80.
    EXPECT_EQ(banner->pixmap().size(), QSize(529, 79));
    // Clicks inside the credentials frame reach the edits, not the frame.
    auto* group = dialog.findChild<QGroupBox*>(QStringLiteral("groupCredentials"));
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The frame spans units 18 to 337 across and 55 to 155 down, so it covers the server edit at
    // 51, 81. childAt() skips widgets that are transparent for mouse events, so it finds the edit
    // wherever the frame is stacked.
    const QPoint inServerEdit = GetDlgItem(&dialog, IDC_EDIT_SERVER)->geometry().center();
    EXPECT_EQ(dialog.childAt(inServerEdit), GetDlgItem(&dialog, IDC_EDIT_SERVER));
}

TEST(Templates, ProgressDialogIsFramelessAndSunken) {
    QDialog dialog;
    BuildDialog(*res::FindDialogTemplate(IDD_PROGDLG), &dialog);
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    // No window manager frames a window without a caption: a dark line round it, the sunken
    // edge inside. The dialog's outermost pixels are darker than its face on every side.
    auto* frame = dialog.findChild<QFrame*>(QStringLiteral("modalFrame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->geometry(), dialog.rect());
    auto* edge = dialog.findChild<QFrame*>(QStringLiteral("clientEdge"));
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(edge->geometry(), dialog.rect().adjusted(1, 1, -1, -1));
    const QImage shot = dialog.grab().toImage();
    const int face = qGray(shot.pixel(shot.width() / 2, 5));
    const QPoint border[] = {{shot.width() / 2, 0},
                             {shot.width() / 2, shot.height() - 1},
                             {0, shot.height() / 2},
                             {shot.width() - 1, shot.height() / 2}};
    for (const QPoint& at : border) {
        EXPECT_LT(qGray(shot.pixel(at)), face - 60) << at.x() << "," << at.y();
    }
    auto* label = GetDlgItem<QLabel>(&dialog, IDC_WORKING);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString(32, QLatin1Char(' ')) + QStringLiteral("Working..."));
}

TEST(Resources, MenuAndStrings) {
    const MenuTemplate* menu = res::FindMenuTemplate(IDR_LSTMENU);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->popups.size(), 1u);
    EXPECT_EQ(menu->popups[0].title, "LSTMENU");
    ASSERT_EQ(menu->popups[0].items.size(), 2u);
    EXPECT_EQ(menu->popups[0].items[0].command, ID_LSTMENU_COPY);
    EXPECT_EQ(menu->popups[0].items[0].text, "Copy");
    EXPECT_EQ(menu->popups[0].items[1].command, ID_LSTMENU_REMOVE);
    EXPECT_EQ(menu->popups[0].items[1].text, "Remove");
    EXPECT_EQ(res::LoadStringResource(IDS_ABOUTBOX), "&About Velmoran...");
    // An unknown id is an ordinary result, an empty string or a null pointer. The pop-up menu test
    // passes such a null template on to LoadMenu.
    EXPECT_TRUE(res::LoadStringResource(999).empty());
    EXPECT_EQ(res::FindDialogTemplate(999), nullptr);
    EXPECT_EQ(res::FindMenuTemplate(999), nullptr);
}

}  // namespace
}  // namespace velmoran::controls
