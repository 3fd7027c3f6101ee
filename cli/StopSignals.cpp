#include "cli/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "scan/StopFlag.h"

namespace velmoran::cli {

namespace {

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(Console& console) : m_console(console) {
    // Already so in a program that follows its rule; the watcher's thread inherits the mask,
    // and the signal that ends it must find SIGTERM blocked there.
    BlockStopSignals();
    m_thread = std::thread([this] { Loop(); });
}

StopSignalWatcher::~StopSignalWatcher() {
    m_done.store(true);
    // Wakes the watcher at once, so that the run's end does not wait for it: a signal it waits
    // for, aimed at its thread alone, and no stop once the run is done.
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void StopSignalWatcher::Loop() {
    const sigset_t set = StopSignalSet();
    for (;;) {
        const int taken = sigwaitinfo(&set, nullptr);
        if (m_done.load()) return;
        if (taken < 0) continue;  // EINTR
        int none = 0;
        if (m_signal.compare_exchange_strong(none, taken)) {
            m_console.Line(std::string("velmoran-scan: ") +
                           (taken == SIGINT ? "SIGINT" : "SIGTERM") +
                           " received, stopping the scan");
        }
        RequestStop();
    }
}

}  // namespace velmoran::cli
