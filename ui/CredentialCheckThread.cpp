#include "ui/CredentialCheckThread.h"

#include <memory>
#include <system_error>
#include <utility>

#include "scan/StopFlag.h"
#include "ui/InputHold.h"
#include "ui/WorkerThread.h"

namespace velmoran::ui {

namespace {

struct RunningCheck {
    WorkerThread* thread = nullptr;
    bool abandoned = false;
};

// The check now running; only the user-interface thread reads and sets it.
RunningCheck* g_running = nullptr;

}  // namespace

bool RunCredentialCheck(const std::function<bool()>& check) {
    bool result = false;
    std::unique_ptr<WorkerThread> worker;
    try {
        worker = std::make_unique<WorkerThread>([&] { result = check(); });
    } catch (const std::system_error&) {
        // Without a thread to spare the check still runs, only with the window held.
        return check();
    }
    RunningCheck running{worker.get(), false};
    RunningCheck* const outer = std::exchange(g_running, &running);
    // Under a hold the window's way out ("Close") still takes its clicks during the wait.
    worker->Wait(InputHold::Active());
    g_running = outer;
    if (running.abandoned) {
        // The stop request was this check's alone; an abandoned check has not passed.
        g_nStop.store(0);
        result = false;
    }
    return result;
}

bool CredentialCheckRunning() {
    return g_running != nullptr;
}

bool AbandonCredentialCheck() {
    if (g_running == nullptr) return true;
    RequestStop();
    g_running->abandoned = true;
    if (!g_running->thread->Wait()) {
        // The check's message box is up, further down this thread's stack: the check ends
        // once the box has been answered, and its runner lowers the stop request then.
        return false;
    }
    g_nStop.store(0);
    return true;
}

}  // namespace velmoran::ui
