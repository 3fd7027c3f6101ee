#include "ui/WorkerThread.h"

#include <QEventLoop>

#include "ui/UiThread.h"

namespace velmoran::ui {

WorkerThread::WorkerThread(std::function<void()> body) {
    m_thread = std::thread([this, work = std::move(body)] {
        work();
        m_finished.store(true);
        // Queued behind every call the worker made, so a wait has served them all when this
        // runs. A wait that found the thread finished drops it (the object may go right after).
        PostToUiThread(this, [this] {
            for (QObject* loop : m_loops) {
                static_cast<QEventLoop*>(loop)->quit();
            }
        });
    });
}

WorkerThread::~WorkerThread() {
    // Its owner waits before it lets the object go; this wait is only a safety net.
    Wait();
    CancelPostedCalls(this);
}

bool WorkerThread::BlockedOnUiThread() const {
    return m_thread.joinable() && ServingCallOf(m_thread.get_id());
}

bool WorkerThread::Wait(bool takeInput) {
    if (!m_thread.joinable()) {
        return true;
    }
    if (BlockedOnUiThread()) {
        return false;
    }
    if (!m_finished.load()) {
        QEventLoop loop;
        m_loops.push_back(&loop);
        // Checked again with the loop in place: a finish between the two checks has its quit
        // call queued, and that call now finds the loop.
        if (!m_finished.load()) {
            loop.exec(takeInput ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
        }
        m_loops.pop_back();
    }
    // A wait nested in this one's loop may have joined already.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return true;
}

}  // namespace velmoran::ui
