#include "scan/StopFlag.h"

#include "scan/StopFlagTestHook.h"

#include <condition_variable>
#include <mutex>

std::atomic<int> g_nStop{0};

namespace {

std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_pauseRequested = false;
bool g_workerHeld = false;

std::mutex g_hookMutex;
std::function<void(long)> g_hook;
long g_testsSinceHook = 0;

void RunHook() {
    std::function<void(long)> hook;
    long count = 0;
    {
        std::lock_guard lock(g_hookMutex);
        if (!g_hook) return;
        hook = g_hook;
        count = ++g_testsSinceHook;
    }
    hook(count);
}

}  // namespace

bool StopRequested() {
    RunHook();
    std::unique_lock lock(g_gateMutex);
    if (g_pauseRequested && g_nStop.load() <= 0) {
        g_workerHeld = true;
        g_gateChanged.notify_all();
        g_gateChanged.wait(lock, [] { return !g_pauseRequested || g_nStop.load() > 0; });
        g_workerHeld = false;
        g_gateChanged.notify_all();
    }
    return g_nStop.load() > 0;
}

void RequestPause() {
    std::lock_guard lock(g_gateMutex);
    g_pauseRequested = true;
}

void RequestResume() {
    std::lock_guard lock(g_gateMutex);
    g_pauseRequested = false;
    g_gateChanged.notify_all();
}

bool PauseRequested() {
    std::lock_guard lock(g_gateMutex);
    return g_pauseRequested;
}

bool WorkerHeldByPause() {
    std::lock_guard lock(g_gateMutex);
    return g_workerHeld;
}

void RequestStop() {
    std::lock_guard lock(g_gateMutex);
    g_nStop.store(1);
    // A stop ends the pause too: the next showing of the progress dialog starts running.
    g_pauseRequested = false;
    g_gateChanged.notify_all();
}

namespace velmoran::testing {
void SetStopTestHook(std::function<void(long)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_hook = std::move(hook);
    g_testsSinceHook = 0;
}
}  // namespace velmoran::testing
