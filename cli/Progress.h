#pragma once
// How far the scan is, on standard error, from the figures the scan keeps for the progress
// dialog. On a terminal one line rewritten a few times a second: the step, "n of N", the rate
// and the time left. Otherwise (a log, a journal) a line at each step and every few seconds
// while the mailboxes are examined.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cli/Console.h"
#include "scan/ScanProgress.h"

namespace velmoran::cli {

// "Listing the mailboxes in the directory": what the scan does in `step`.
const char* StepName(ScanStep step);

// "Examining mailboxes: 1200 of 5000, 240 per second, 16 s left"; `elapsed` is the time since
// the mailbox step began.
std::string DescribeProgress(const ScanProgressFigures& figures, std::chrono::milliseconds elapsed);

class ProgressReporter {
public:
    ProgressReporter(Console& console, std::chrono::milliseconds plainInterval);
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

private:
    void Loop();

    Console& m_console;
    std::chrono::milliseconds m_plainInterval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace velmoran::cli
