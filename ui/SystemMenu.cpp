#include "ui/SystemMenu.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>
#include <QWidget>

#include "res/DialogTemplates.h"
#include "res/Resource.h"
#include "ui/AboutDlg.h"

namespace velmoran {

CSystemMenu::CSystemMenu(QWidget* window, CommandHandler onSysCommand)
    : QObject(window),
      m_window(window),
      m_menu(new QMenu(window)),
      m_onSysCommand(std::move(onSysCommand)) {
    m_menu->setObjectName(QStringLiteral("systemMenu"));

    QAction* close = m_menu->addAction(QStringLiteral("&Close"));
    close->setData(SC_CLOSE);
    connect(close, &QAction::triggered, m_window, &QWidget::close);

    const std::string_view about = res::LoadStringResource(IDS_ABOUTBOX);
    if (!about.empty()) {
        m_menu->addSeparator();
        QAction* item = m_menu->addAction(
            QString::fromUtf8(about.data(), static_cast<qsizetype>(about.size())));
        item->setData(static_cast<unsigned int>(IDM_ABOUTBOX));
        connect(item, &QAction::triggered, this, [this] {
            if (m_onSysCommand) {
                m_onSysCommand(IDM_ABOUTBOX);
            } else {
                HandleAboutCommand(IDM_ABOUTBOX, m_window);
            }
        });
    }

    auto* menuKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), m_window);
    menuKey->setContext(Qt::WindowShortcut);
    connect(menuKey, &QShortcut::activated, this, &CSystemMenu::PopupAtWindow);
    // F1 is help: it opens the About box itself. Opening the menu instead put "Close" under
    // the next Enter, so F1, Enter, Enter quit the program with its lists unsaved.
    auto* helpKey = new QShortcut(QKeySequence(Qt::Key_F1), m_window);
    helpKey->setContext(Qt::WindowShortcut);
    connect(helpKey, &QShortcut::activated, this, [this] {
        if (QAction* item = CommandAction(IDM_ABOUTBOX)) item->trigger();
    });
}

CSystemMenu::~CSystemMenu() = default;

QAction* CSystemMenu::CommandAction(unsigned int id) const {
    for (QAction* action : m_menu->actions()) {
        if (!action->isSeparator() && action->data().toUInt() == id) return action;
    }
    return nullptr;
}

void CSystemMenu::Popup(const QPoint& globalPos) {
    m_menu->popup(globalPos);
}

void CSystemMenu::PopupAtWindow() {
    Popup(m_window->mapToGlobal(QPoint(0, 0)));
}

void CSystemMenu::OpenOnRightClick(QWidget* area) {
    area->setContextMenuPolicy(Qt::DefaultContextMenu);
    area->installEventFilter(this);
}

bool CSystemMenu::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        if (menuEvent->reason() == QContextMenuEvent::Mouse) {
            Popup(menuEvent->globalPos());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ShowAboutBox(QWidget* parent) {
    CAboutDlg dlgAbout(parent);
    dlgAbout.DoModal();
}

bool HandleAboutCommand(unsigned int id, QWidget* parent) {
    if ((id & 0xFFF0) != static_cast<unsigned int>(IDM_ABOUTBOX)) return false;
    ShowAboutBox(parent);
    return true;
}

}  // namespace velmoran
