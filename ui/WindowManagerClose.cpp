#include "ui/WindowManagerClose.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <cstdlib>
#include <cstring>

namespace velmoran::ui {
namespace {

xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

WindowManagerCloseFilter::WindowManagerCloseFilter(QWidget* window) : m_window(window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    m_wmProtocols = InternAtom(x11->connection(), "WM_PROTOCOLS");
    m_wmDeleteWindow = InternAtom(x11->connection(), "WM_DELETE_WINDOW");
    if (m_wmProtocols == XCB_ATOM_NONE || m_wmDeleteWindow == XCB_ATOM_NONE) return;
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_installed = true;
}

WindowManagerCloseFilter::~WindowManagerCloseFilter() {
    if (m_installed && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool WindowManagerCloseFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                                 qintptr*) {
    if (eventType != "xcb_generic_event_t" || m_window.isNull()) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32 || client->type != m_wmProtocols ||
        client->data.data32[0] != m_wmDeleteWindow ||
        client->window != static_cast<xcb_window_t>(m_window->winId())) {
        return false;
    }
    // Unblocked, Qt delivers the request itself; only the one it would drop is taken over.
    if (QGuiApplication::modalWindow() == nullptr ||
        QGuiApplication::modalWindow() == m_window->windowHandle()) {
        return false;
    }
    DeliverWindowManagerClose(m_window.data());
    return true;
}

void DeliverWindowManagerClose(QWidget* window) {
    QMetaObject::invokeMethod(
        window,
        [guarded = QPointer<QWidget>(window)] {
            if (guarded) guarded->close();
        },
        Qt::QueuedConnection);
}

}  // namespace velmoran::ui
