#include "ui/CredentialCheckThread.h"

#include <system_error>

#include "scan/StopFlag.h"
#include "ui/WorkerThread.h"

namespace velmoran::ui {

namespace {
// The check now running; only the user-interface thread reads and sets it.
WorkerThread* g_running = nullptr;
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
    WorkerThread* const outer = std::exchange(g_running, worker.get());
    worker->Wait();
    g_running = outer;
    return result;
}

void AbandonCredentialCheck() {
    if (g_running == nullptr) return;
    RequestStop();
    g_running->Wait();
    g_nStop.store(0);
}

}  // namespace velmoran::ui
