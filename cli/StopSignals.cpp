#include "cli/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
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

StopSignalWatcher::StopSignalWatcher(Console& console)
    : m_console(console), m_thread([this] { Loop(); }) {}

StopSignalWatcher::~StopSignalWatcher() {
    m_done.store(true);
    m_thread.join();
}

void StopSignalWatcher::Loop() {
    const sigset_t set = StopSignalSet();
    // A short wait, so that the watcher notices the end of the run without a signal of its own.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!m_done.load()) {
        const int taken = sigtimedwait(&set, nullptr, &slice);
        if (taken < 0) continue;  // EAGAIN at the end of a slice, EINTR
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
