#pragma once
// A menu template shown as a context menu, with the "return the command" behaviour of the
// Windows TrackPopupMenu(TPM_RETURNCMD): the call returns the chosen command id, or 0 when the
// menu was dismissed, and sends no command anywhere.

#include <QPoint>

class QMenu;
class QWidget;

namespace velmoran::controls {

struct MenuTemplate;

class PopupMenu {
public:
    PopupMenu() = default;
    ~PopupMenu();
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;

    // Takes `menu` (which must outlive this object); false for none (nullptr).
    bool LoadMenu(const MenuTemplate* menu);

    // Shows pop-up `popup` of the menu with its top-left corner at `globalPos` and waits for the
    // user's choice; returns the command id, or 0 when nothing was chosen (or there is no such
    // pop-up).
    int TrackPopupMenu(int popup, const QPoint& globalPos, QWidget* owner) const;

private:
    const MenuTemplate* m_menu = nullptr;
};

}  // namespace velmoran::controls
