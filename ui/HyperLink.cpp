#include "ui/HyperLink.h"

#include "ui/DlgItemLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/services/Services.h"

namespace {

CHyperLink::Opener& InstalledOpener() {
    static CHyperLink::Opener opener;
    return opener;
}

QString ToQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// Moves both edges of one axis outwards by `delta` (inwards when negative).
void Inflate(int& start, int& length, int delta) {
    start -= delta;
    length += 2 * delta;
}

// xdg-open's exit status (xdg-utils) as the code of the table in OpenErrorMessage: 2 a file
// that does not exist; 3 no method found to open it and 4 the method found failed, which
// with a desktop's own opener (gio, kde-open) is how "no application for this scheme" ends;
// 5 no permission to read it; anything else (1, a command-line error) an unusable handler.
int CodeOfXdgOpenExit(int status) {
    switch (status) {
        case 0:
            return 33;
        case 2:
            return 2;
        case 3:
        case 4:
            return 31;
        case 5:
            return 5;
        default:
            return 27;
    }
}

// Handlers still running when the wait ended. A QProcess kills its process when destroyed,
// and such a handler may be the browser itself (a generic xdg-open runs the first browser
// window in the foreground), so each is kept alive, and reachable, until it ends by itself.
std::vector<QProcess*>& HandedOver() {
    static auto* running = new std::vector<QProcess*>;
    return *running;
}

}  // namespace

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent) {
    m_timerHover.setInterval(kHoverInterval);
    connect(&m_timerHover, &QTimer::timeout, this, [this] { OnTimer(m_nHoverTimer); });
}

CHyperLink::~CHyperLink() {
    m_timerHover.stop();
}

bool CHyperLink::SubclassDlgItem(int id, QWidget* dialog) {
    if (!velmoran::ReplaceDlgItemLabel(*this, id, dialog)) return false;
    setTextFormat(Qt::PlainText);
    PreSubclassWindow();
    return true;
}

void CHyperLink::PreSubclassWindow() {
    // A QLabel reports no clicks or moves without a button unless asked to.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover, false);
    setAutoFillBackground(false);

    if (m_strTarget.empty()) m_strTarget = text().toStdU16String();
    if (text().isEmpty()) setText(ToQString(m_strTarget));

    m_fontPlain = font();
    m_fontUnderlined = m_fontPlain;
    m_fontUnderlined.setUnderline(true);
    m_bBound = true;

    FitToText();
    LoadHandCursor();
    SetUnderlineMode(-1);
    setToolTip(ToQString(m_strTarget));
}

void CHyperLink::SetTarget(const std::u16string& target) {
    m_strTarget = target;
    if (!m_bBound) return;
    FitToText();
    setToolTip(ToQString(m_strTarget));
}

void CHyperLink::SetUnderlineMode(int mode) {
    if (mode == m_nUnderlineMode) return;
    if (m_bBound) {
        setFont(mode == 1 ? m_fontUnderlined : m_fontPlain);
        update();
    }
    m_nUnderlineMode = mode;
}

void CHyperLink::FitToText() {
    if (!m_bBound || !m_bFitText) return;
    const QRect window = geometry();
    const QRect client = contentsRect();
    // Rounded up: a box a fraction of a pixel narrower than the text would wrap or clip it.
    const QFontMetricsF metrics(m_fontUnderlined);
    const int wantedWidth =
        int(std::ceil(metrics.horizontalAdvance(text()))) + (window.width() - client.width());
    const int wantedHeight = int(std::ceil(metrics.height())) + (window.height() - client.height());

    int x = window.x(), y = window.y(), w = window.width(), h = window.height();
    const Qt::Alignment align = alignment();
    // Integer division rounds towards zero, so an odd difference leaves the rectangle one
    // pixel short (or long) rather than off centre.
    if (align & Qt::AlignVCenter) {
        Inflate(y, h, (wantedHeight - h) / 2);
    } else {
        h = wantedHeight;
    }
    if (align & Qt::AlignHCenter) {
        Inflate(x, w, (wantedWidth - w) / 2);
    } else if (align & Qt::AlignRight) {
        x = x + w - wantedWidth;
        w = wantedWidth;
    } else {
        w = wantedWidth;
    }
    setGeometry(x, y, w, h);
}

void CHyperLink::LoadHandCursor() {
    if (m_hHandCursor) return;
    // The pointing hand of the desktop's cursor theme.
    m_hHandCursor = QCursor(Qt::PointingHandCursor);
    setCursor(*m_hHandCursor);
}

void CHyperLink::mouseMoveEvent(QMouseEvent* event) {
    if (!m_bHover) {
        m_bHover = true;
        if (m_nUnderlineMode == -1) setFont(m_fontUnderlined);
        update();
        m_timerHover.start();
    }
    QLabel::mouseMoveEvent(event);
}

void CHyperLink::OnTimer(unsigned int /*nIDEvent*/) {
    const QPoint pos = mapFromGlobal(QCursor::pos());
    if (!contentsRect().contains(pos)) {
        m_bHover = false;
        m_timerHover.stop();
        if (m_nUnderlineMode != 1) setFont(m_fontPlain);
        update();
    }
}

void CHyperLink::mousePressEvent(QMouseEvent* event) {
    m_bPressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
    // A click is a press and a release of the left button both over the link.
    const bool click = m_bPressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_bPressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click) OnClicked();
}

void CHyperLink::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("linkMenu"));
    QAction* copy = menu.addAction(QStringLiteral("Copy link address"));
    if (menu.exec(event->globalPos()) == copy) {
        QGuiApplication::clipboard()->setText(ToQString(m_strTarget));
    }
    event->accept();
}

void CHyperLink::OnClicked() {
    m_bHover = false;
    const int code = OpenTarget(m_strTarget);
    m_bWasOpened = code > 32;
    if (m_bWasOpened) {
        update();
    } else {
        QApplication::beep();
        ShowOpenError(code);
    }
}

int CHyperLink::OpenTarget(const std::u16string& target) {
    const Opener& opener = InstalledOpener();
    return opener ? opener(target) : OpenWithDesktop(target);
}

CHyperLink::Opener CHyperLink::InstallOpener(Opener opener) {
    Opener previous = std::move(InstalledOpener());
    InstalledOpener() = std::move(opener);
    return previous;
}

int CHyperLink::OpenWithDesktop(const std::u16string& target, std::chrono::milliseconds wait) {
    const QUrl url(ToQString(target), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return 2;
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // Without xdg-open, Qt's own search for a browser; its answer (nothing could be started)
    // is then the whole truth.
    if (xdgOpen.isEmpty()) return QDesktopServices::openUrl(url) ? 33 : 31;

    // Qt would start xdg-open and answer "opened" without reading how it ended, so a desktop
    // without a handler for the scheme went unreported; it is run here to read its status.
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    QEventLoop loop;
    QObject::connect(process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // One argument, never a shell: the URL has a scheme, so it cannot read as an option.
    process->start(xdgOpen, {QString::fromLatin1(url.toEncoded())});
    if (process->state() != QProcess::NotRunning) {
        limit.start(wait);
        // xdg-open hands the URL over and returns at once, but a handler may keep it for
        // longer; the window keeps painting and its timers run meanwhile. Clicks and keys
        // wait until the answer is in, so nothing (a second click, closing the dialog) runs
        // the link again or removes it while it is being opened.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (process->state() != QProcess::NotRunning) {
        // Still running after the wait: the handler took the URL and is showing it. Its
        // status, whenever it comes, says how that program ended, not whether the link opened.
        QObject::disconnect(process, nullptr, &loop, nullptr);
        HandedOver().push_back(process);
        QObject::connect(process, &QProcess::finished, process, [process] {
            std::erase(HandedOver(), process);
            process->deleteLater();
        });
        return 33;
    }
    const int code = process->error() == QProcess::FailedToStart ? 0
                     : process->exitStatus() == QProcess::CrashExit
                         ? 27
                         : CodeOfXdgOpenExit(process->exitCode());
    delete process;
    return code;
}

std::u16string CHyperLink::OpenErrorMessage(int code) {
    switch (code) {
        case 0:
            return u"The operating system is out\nof memory or resources.";
        case 2:
            return u"The specified file was not found.";
        case 3:
            return u"The specified path was not found.";
        case 5:
            return u"The operating system denied\naccess to the specified file.";
        case 8:
            return u"There was not enough memory to complete the operation.";
        case 11:
            return u"The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
        case 26:
            return u"A sharing violation occurred. ";
        case 27:
            return u"The filename association is\nincomplete or invalid.";
        case 28:
            return u"The DDE transaction could not\nbe completed because the request timed out.";
        case 29:
            return u"The DDE transaction failed.";
        case 30:
            return u"The DDE transaction could not\nbe completed because other DDE transactions\n"
                   u"were being processed.";
        case 31:
            return u"There is no application associated\nwith the given filename extension.";
        case 32:
            return u"The specified dynamic-link library was not found.";
        default: {
            const std::string digits = std::to_string(code);
            return u"Unknown Error (" + std::u16string(digits.begin(), digits.end()) +
                   u") occurred.";
        }
    }
}

void CHyperLink::ShowOpenError(int code) {
    AfxMessageBox(u"Unable to open hyperlink:\n\n" + OpenErrorMessage(code), MB_ICONEXCLAMATION);
}

QColor CHyperLink::ColorFromRef(COLORREF color) {
    return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

QColor CHyperLink::CtlColor() const {
    if (m_bHover) return ColorFromRef(m_clrHover);
    if (m_bWasOpened) return ColorFromRef(m_clrVisited);
    return ColorFromRef(m_clrNormal);
}

void CHyperLink::paintEvent(QPaintEvent* /*event*/) {
    // No background of its own: whatever the parent paints shows through.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(CtlColor());
    // One line, as it was measured when fitted: wrapping at a '/' of an address would leave
    // half of it out of the fitted box.
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, text());
}
