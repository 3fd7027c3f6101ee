#pragma once
// SIGINT and SIGTERM as the progress dialog's Stop. The signals are blocked in every thread and
// taken synchronously by a thread of their own, so no work happens inside a signal handler and
// no thread of a library is interrupted by them.

#include <atomic>
#include <thread>

#include "cli/Console.h"

namespace velmoran::cli {

// Call at the start of main, before any thread starts: threads inherit the blocked set.
void BlockStopSignals();

class StopSignalWatcher {
public:
    explicit StopSignalWatcher(Console& console);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // The first stop signal taken, or 0.
    int Received() const { return m_signal.load(); }

private:
    void Loop();

    Console& m_console;
    std::atomic<int> m_signal{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace velmoran::cli
