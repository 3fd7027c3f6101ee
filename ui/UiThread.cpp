#include "ui/UiThread.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran::ui {
namespace {

struct Call {
    const void* owner = nullptr;
    std::thread::id caller;                         // the thread that waits for a waited call
    std::function<void()> posted;                   // a posted call owns its work
    const std::function<void()>* waited = nullptr;  // a waited call's work lives with its caller
    bool* done = nullptr;
};

std::mutex g_mutex;
std::condition_variable g_done;
std::deque<Call> g_calls;
// The threads whose waited calls the user-interface thread is carrying out now, innermost last
// (a call that shows a dialog may serve another thread's call from the dialog's loop). Read and
// written on the user-interface thread only.
std::vector<std::thread::id> g_serving;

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
            g_serving.push_back(call.caller);
            (*call.waited)();
            g_serving.pop_back();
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

// The wake-up: an event counter that the user-interface thread watches. Set up once, on that
// thread, and kept for the life of the process.
std::atomic<int> g_wakeFd{-1};
std::thread::id g_uiThread;

void WakeUiThread() {
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        // A full counter still has the thread awake, so a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
        return;
    }
    // Not set up (a program without the main window): Qt's queued call does the same.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { ServeCalls(); }, Qt::QueuedConnection);
}

}  // namespace

void PrepareUiThreadCalls() {
    if (g_wakeFd.load() >= 0 || QCoreApplication::instance() == nullptr ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        return;
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd] {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
        ServeCalls();
    });
    g_uiThread = std::this_thread::get_id();
    g_wakeFd.store(fd);
}

bool OnUiThread() {
    if (g_wakeFd.load() >= 0) {
        return std::this_thread::get_id() == g_uiThread;
    }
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
        g_calls.push_back(Call{nullptr, std::this_thread::get_id(), {}, &work, &done});
    }
    WakeUiThread();
    std::unique_lock lock(g_mutex);
    g_done.wait(lock, [&] { return done; });
}

void PostToUiThread(const void* owner, std::function<void()> work) {
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back(
            Call{owner, std::this_thread::get_id(), std::move(work), nullptr, nullptr});
    }
    if (QCoreApplication::instance() != nullptr) {
        WakeUiThread();
    }
}

bool ServingCallOf(std::thread::id thread) {
    return std::find(g_serving.begin(), g_serving.end(), thread) != g_serving.end();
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
