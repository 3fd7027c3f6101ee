#pragma once
// The main window's own window menu. Linux window managers keep their window menu to
// themselves, so the program carries one: it opens with Alt+Space (at the window's top-left
// corner) and with a right click on an area the window chooses (the banner), and holds
// "Close" and, after a separator, the About item of string 101 with command IDM_ABOUTBOX, which
// F1 also carries out.
//
// Wiring, in the main window's OnInitDialog:
//
//     m_menuSystem = new velmoran::CSystemMenu(this, [this](unsigned id) { OnSysCommand(id, 0); });
//     m_menuSystem->OpenOnRightClick(bannerLabel);
//
// and in OnSysCommand:
//
//     if (!velmoran::HandleAboutCommand(id, this)) { /* default handling */ }

#include <QObject>
#include <QPoint>
#include <functional>

class QAction;
class QMenu;
class QWidget;

constexpr unsigned int SC_CLOSE = 0xF060;

namespace velmoran {

class CSystemMenu : public QObject {
    Q_OBJECT

public:
    using CommandHandler = std::function<void(unsigned int id)>;

    // The menu of `window` (which owns it). "Close" closes the window; the About item sends
    // IDM_ABOUTBOX to `onSysCommand`, or, with none, opens the About box over the window.
    explicit CSystemMenu(QWidget* window, CommandHandler onSysCommand = {});
    ~CSystemMenu() override;

    QMenu* Menu() const { return m_menu; }
    // The menu's item with that command (SC_CLOSE, IDM_ABOUTBOX), or nullptr.
    QAction* CommandAction(unsigned int id) const;

    // Shows the menu at a point on the screen; it does not wait for a choice.
    void Popup(const QPoint& globalPos);
    // Shows the menu where Alt+Space shows it: at the window's top-left corner.
    void PopupAtWindow();
    // A right click on `area` (a child of the window) opens the menu at the pointer.
    void OpenOnRightClick(QWidget* area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    QMenu* m_menu;
    CommandHandler m_onSysCommand;
};

// Shows the About box modally over `parent` and returns when it is closed.
void ShowAboutBox(QWidget* parent);

// The About part of a window's OnSysCommand: shows the box when (id & 0xFFF0) is
// IDM_ABOUTBOX and returns true; false for any other command.
bool HandleAboutCommand(unsigned int id, QWidget* parent);

}  // namespace velmoran
