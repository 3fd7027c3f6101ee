#pragma once
// Qt drops the window manager's close request for a window that a modal dialog blocks, so the
// main window's close box did nothing while the progress dialog was up. Under X11 this filter
// sees the request before Qt does and hands it to the window, which stops the scan and closes.

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

namespace velmoran::ui {

// What the filter does with a close request that Qt would drop: asks `window` to close from the
// event loop that runs now (a modal dialog's, a message box's), as if Qt had let it through.
void DeliverWindowManagerClose(QWidget* window);

class WindowManagerCloseFilter : public QAbstractNativeEventFilter {
public:
    // Installs itself on the application for `window`; does nothing off X11.
    explicit WindowManagerCloseFilter(QWidget* window);
    ~WindowManagerCloseFilter() override;
    WindowManagerCloseFilter(const WindowManagerCloseFilter&) = delete;
    WindowManagerCloseFilter& operator=(const WindowManagerCloseFilter&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<QWidget> m_window;
    unsigned int m_wmProtocols = 0;
    unsigned int m_wmDeleteWindow = 0;
    bool m_installed = false;
};

}  // namespace velmoran::ui
