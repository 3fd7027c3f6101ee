#include "ui/UiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace velmoran::ui {
namespace {

struct Call {
    const void* owner = nullptr;
    std::function<void()> posted;                  // a posted call owns its work
    const std::function<void()>* waited = nullptr;  // a waited call's work lives with its caller
    bool* done = nullptr;
};

std::mutex g_mutex;
std::condition_variable g_done;
std::deque<Call> g_calls;

// On the user-interface thread: runs every queued call, oldest first.
void ServeCalls() {
    for (;;) {
        Call call;
        {
            std::lock_guard lock(g_mutex);
            if (g_calls.empty()) return;
            call = std::move(g_calls.front());
            g_calls.pop_front();
        }
        if (call.waited != nullptr) {
            (*call.waited)();
            {
                std::lock_guard lock(g_mutex);
                *call.done = true;
            }
            g_done.notify_all();
        } else {
            call.posted();
        }
    }
}

void WakeUiThread() {
    // The lambda carries no data, so nothing the worker wrote is read through Qt's event.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { ServeCalls(); }, Qt::QueuedConnection);
}

}  // namespace

bool OnUiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void RunOnUiThread(const std::function<void()>& work) {
    if (OnUiThread() || QCoreApplication::instance() == nullptr) {
        work();
        return;
    }
    bool done = false;
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back(Call{nullptr, {}, &work, &done});
    }
    WakeUiThread();
    std::unique_lock lock(g_mutex);
    g_done.wait(lock, [&] { return done; });
}

void PostToUiThread(const void* owner, std::function<void()> work) {
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back(Call{owner, std::move(work), nullptr, nullptr});
    }
    if (QCoreApplication::instance() != nullptr) {
        WakeUiThread();
    }
}

void CancelPostedCalls(const void* owner) {
    std::lock_guard lock(g_mutex);
    g_calls.erase(std::remove_if(g_calls.begin(), g_calls.end(),
                                 [owner](const Call& call) {
                                     return call.waited == nullptr && call.owner == owner;
                                 }),
                  g_calls.end());
}

}  // namespace velmoran::ui
