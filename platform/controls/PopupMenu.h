#pragma once
// A menu resource shown as a context menu, with the "return the command" behaviour of the
// Windows TrackPopupMenu(TPM_RETURNCMD): the call returns the chosen command id, or 0 when the
// menu was dismissed, and sends no command anywhere.

#include <QPoint>

class QMenu;
class QWidget;

namespace velmoran::controls {

class PopupMenu {
public:
    PopupMenu() = default;
    ~PopupMenu();
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;

    // Loads menu resource `id`; false when there is none.
    bool LoadMenu(int id);
    bool IsLoaded() const { return m_menuId != 0; }

    // Shows pop-up `popup` of the menu with its top-left corner at `globalPos` and waits for the
    // user's choice; returns the command id, or 0 when nothing was chosen (or there is no such
    // pop-up).
    int TrackPopupMenu(int popup, const QPoint& globalPos, QWidget* owner) const;

private:
    int m_menuId = 0;
};

}  // namespace velmoran::controls
