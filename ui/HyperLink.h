#pragma once
// A static text that acts as a link: link colours on a transparent background, an underline
// by mode, the hand pointer, a tooltip with the target, and a click that hands the target to
// the desktop's handler for its scheme (web or mail) and reports a failure in a message box.
//
// Use: construct it, bind it to a dialog's static control (SubclassDlgItem replaces the
// QLabel that the dialog builder made for that id, or PreSubclassWindow on a link made in
// place), then SetTarget and, if wanted, SetUnderlineMode. Before binding, both only store.
//
// Alignment flags stand in for the static-control styles when the link fits itself to its
// text: Qt::AlignHCenter keeps the horizontal centre, Qt::AlignRight the right edge, anything
// else the left edge; Qt::AlignVCenter keeps the vertical centre, anything else the top.

#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

using COLORREF = std::uint32_t;

class CHyperLink : public QLabel {
    Q_OBJECT

public:
    // Hands a target to the desktop and answers as the Windows shell does: above 32 is
    // success, 32 or less an error code of the table in OpenErrorMessage.
    using Opener = std::function<int(const std::u16string& target)>;

    explicit CHyperLink(QWidget* parent = nullptr);
    ~CHyperLink() override;

    // Takes the place of the dialog's QLabel named `id` (geometry, text, font, alignment,
    // wrapping, object name), then binds as PreSubclassWindow does. False when `dialog` has
    // no QLabel with that id.
    bool SubclassDlgItem(int id, QWidget* dialog);
    // Binds the link to itself as it stands: target from text (or text from target), fonts,
    // fit, hand cursor and tooltip.
    void PreSubclassWindow();

    void SetTarget(const std::u16string& target);
    void SetUnderlineMode(int mode);
    void FitToText();
    // Opens the target as a click does: a screen reader's press action.
    void Activate() { OnClicked(); }

    // The target handed to the desktop; see Opener. The desktop's handler by default.
    virtual int OpenTarget(const std::u16string& target);
    // "Unable to open hyperlink:" with the code's message, exclamation icon.
    static void ShowOpenError(int code);
    // The message of a failure code, the line breaks included.
    static std::u16string OpenErrorMessage(int code);

    // Replaces the opener every link uses; returns the one it replaced. Nothing installed
    // (an empty function) means the desktop's handler.
    static Opener InstallOpener(Opener opener);
    // The desktop's handler: xdg-open from PATH, run without a shell, or Qt's own search for a
    // browser where there is none. Codes: 33 when the handler took the target (xdg-open ended
    // with 0, or is still running after `wait`); 31 when no application took it (xdg-open's
    // 3 and 4); 2, 5 and 27 for its other failures (see HyperLink.cpp); 0 when it
    // could not be started; 2 also when the target is not an absolute URL with a scheme (it
    // never reaches the handler, so nothing can read it as a command-line option). The window
    // keeps painting during the wait; its clicks and keys are held until the answer is in.
    static int OpenWithDesktop(const std::u16string& target,
                               std::chrono::milliseconds wait = kDesktopWait);

    // The text colour the link paints with now (the reflected colour message of Windows).
    QColor CtlColor() const;
    static QColor ColorFromRef(COLORREF color);

    const std::u16string& Target() const { return m_strTarget; }
    int UnderlineMode() const { return m_nUnderlineMode; }
    bool WasOpened() const { return m_bWasOpened; }

    static constexpr int kHoverInterval = 100;  // milliseconds
    // How long a click waits for xdg-open's answer; a handler that still runs then has
    // taken the target.
    static constexpr std::chrono::milliseconds kDesktopWait{3000};

protected:
    // A right click offers "Copy link address", which puts the target on the clipboard: the
    // way to a link for a desktop that has nothing to open it with.
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Tests read the pointer tracking and drive the timer's one step through it
    // (tests/about/HyperLinkProbe.h).
    friend struct HyperLinkProbe;

    // The pointer-tracking handlers.
    void OnTimer(unsigned int nIDEvent);
    void OnClicked();

    bool IsHovering() const { return m_bHover; }
    bool IsBound() const { return m_bBound; }
    bool HasHandCursor() const { return m_hHandCursor.has_value(); }
    const QTimer& HoverTimer() const { return m_timerHover; }
    unsigned int HoverTimerId() const { return m_nHoverTimer; }

    void LoadHandCursor();

    COLORREF m_clrNormal = 0x00EE0000;   // RGB(0, 0, 238)
    COLORREF m_clrVisited = 0x008B1A55;  // RGB(85, 26, 139)
    COLORREF m_clrHover = 0x000000FF;    // RGB(255, 0, 0)
    bool m_bHover = false;
    bool m_bWasOpened = false;
    std::int32_t m_nUnderlineMode = -1;
    bool m_bFitText = true;
    std::u16string m_strTarget;
    QFont m_fontUnderlined;
    QFont m_fontPlain;
    std::optional<QCursor> m_hHandCursor;
    unsigned int m_nHoverTimer = 100;
    QTimer m_timerHover;
    bool m_bBound = false;
    bool m_bPressed = false;
};
