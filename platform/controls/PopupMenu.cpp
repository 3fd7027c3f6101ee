/*
 * Builds a QMenu from the stored template, waits for the user's choice and returns the command id
 * kept in the chosen action's data.
 */
#include "platform/controls/PopupMenu.h"

#include <QMenu>

#include "platform/controls/DialogTemplate.h"

namespace velmoran::controls {

PopupMenu::~PopupMenu() = default;

bool PopupMenu::LoadMenu(const MenuTemplate* menu) {
    if (menu == nullptr) {
        return false;
    }
    m_menu = menu;
    return true;
}

int PopupMenu::TrackPopupMenu(int popup, const QPoint& globalPos, QWidget* owner) const {
    const MenuTemplate* menuTemplate = m_menu;
    if (menuTemplate == nullptr || popup < 0 ||
        popup >= static_cast<int>(menuTemplate->popups.size())) {
        return 0;
    }
    QMenu menu(owner);
    menu.setObjectName(QStringLiteral("popupMenu"));
    for (const MenuItem& item : menuTemplate->popups[static_cast<std::size_t>(popup)].items) {
        // Command 0 marks a separator, so a result of 0 cannot be confused with an item.
        if (item.command == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(
            QString::fromUtf8(item.text.data(), static_cast<qsizetype>(item.text.size())));
        action->setData(item.command);
    }
    const QAction* chosen = menu.exec(globalPos);
    // The action belongs to the local menu, so its id is read before the menu goes out of scope.
    return chosen != nullptr ? chosen->data().toInt() : 0;
}

}  // namespace velmoran::controls
