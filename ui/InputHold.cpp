#include "ui/InputHold.h"

#include <QApplication>
#include <QEvent>

namespace velmoran::ui {
namespace {

InputHold* g_hold = nullptr;

bool IsUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
    }
}

// The widget an event for `target` acts in: the widget itself, or the one a shortcut or an
// action belongs to.
QWidget* WidgetOf(QObject* target) {
    for (QObject* object = target; object != nullptr; object = object->parent()) {
        if (object->isWidgetType()) return static_cast<QWidget*>(object);
    }
    return nullptr;
}

}  // namespace

InputHold::InputHold(QWidget* window, QWidget* leaveOpen)
    : m_window(window), m_leaveOpen(leaveOpen) {
    g_hold = this;
    qApp->installEventFilter(this);
}

InputHold::~InputHold() {
    qApp->removeEventFilter(this);
    if (g_hold == this) g_hold = nullptr;
}

bool InputHold::Active() {
    return g_hold != nullptr;
}

bool InputHold::eventFilter(QObject* watched, QEvent* event) {
    if (!IsUserInput(event->type()) || m_window.isNull()) return false;
    QWidget* widget = WidgetOf(watched);
    if (widget == nullptr || widget->window() != m_window.data()) return false;
    if (m_leaveOpen != nullptr &&
        (widget == m_leaveOpen.data() || m_leaveOpen->isAncestorOf(widget)) &&
        event->type() != QEvent::Shortcut) {
        return false;
    }
    // A key the window's shortcuts would take (Ctrl+Tab, F1) is claimed here, so that it comes
    // as a key press, which is dropped too.
    if (event->type() == QEvent::ShortcutOverride) event->accept();
    return true;
}

}  // namespace velmoran::ui
