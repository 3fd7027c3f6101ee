#include "cli/Progress.h"

#include <algorithm>
#include <optional>

namespace velmoran::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTerminalInterval{250};

std::string Duration(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    if (total < 60) return std::to_string(total) + " s";
    const long minutes = total / 60;
    if (minutes < 60) return std::to_string(minutes) + " min " + std::to_string(total % 60) + " s";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace

const char* StepName(ScanStep step) {
    switch (step) {
        case ScanStep::NotStarted:
            return "Checking the credentials";
        case ScanStep::DirectorySearch:
            return "Listing the mailboxes in the directory";
        case ScanStep::Logon:
            return "Logging on to Exchange";
        case ScanStep::Mailboxes:
            return "Examining mailboxes";
        default:
            return "Finished";
    }
}

std::string DescribeProgress(const ScanProgressFigures& figures,
                             std::chrono::milliseconds elapsed) {
    std::string text = StepName(figures.step);
    if (figures.step != ScanStep::Mailboxes) return text;
    text += ": " + std::to_string(figures.done) + " of " + std::to_string(figures.total);
    const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
    if (figures.done == 0 || seconds <= 0.0) return text;
    const double rate = static_cast<double>(figures.done) / seconds;
    text += ", " + std::to_string(static_cast<long>(rate + 0.5)) + " per second, " +
            Duration(static_cast<double>(figures.total - figures.done) / rate) + " left";
    return text;
}

ProgressReporter::ProgressReporter(Console& console, std::chrono::milliseconds plainInterval)
    : m_console(console), m_plainInterval(plainInterval), m_thread([this] { Loop(); }) {}

ProgressReporter::~ProgressReporter() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
    m_console.EndStatus();
}

void ProgressReporter::Loop() {
    const bool terminal = m_console.IsTerminal();
    std::optional<ScanStep> shownStep;
    Clock::time_point mailboxesBegan{};
    // A log gets a line when the mailboxes begin and one every interval, never at first: a run
    // that fails at once leaves its message alone in the log.
    Clock::time_point lastPlainLine = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done) {
        const ScanProgressFigures figures = ScanProgressRead();
        const Clock::time_point now = Clock::now();
        const bool mailboxesBegin =
            shownStep != figures.step && figures.step == ScanStep::Mailboxes;
        if (mailboxesBegin) mailboxesBegan = now;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - mailboxesBegan);
        if (terminal) {
            if (figures.step != ScanStep::Finished)
                m_console.Status(DescribeProgress(figures, elapsed));
        } else if (figures.step != ScanStep::Finished &&
                   (mailboxesBegin || now - lastPlainLine >= m_plainInterval)) {
            m_console.Status("velmoran-scan: " + DescribeProgress(figures, elapsed));
            lastPlainLine = now;
        }
        shownStep = figures.step;
        m_wake.wait_for(
            lock, terminal ? kTerminalInterval : std::min(kTerminalInterval, m_plainInterval));
    }
}

}  // namespace velmoran::cli
