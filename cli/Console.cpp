#include "cli/Console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace velmoran::cli {

namespace {

constexpr char kClearLine[] = "\r\x1b[K";

std::string OneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

// "2027-01-04T23:59:01.042+01:00 ": the local time to the millisecond, with its offset from UTC
// (a trace's requests come many a second).
std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return {};
    char date[32];
    char offset[8];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(offset, sizeof offset, "%z", &local) == 0)
        return {};
    char stamp[64];
    // strftime's offset is +hhmm; ISO 8601's extended form, as the rest is, wants +hh:mm.
    std::snprintf(stamp, sizeof stamp, "%s.%03ld%.3s:%.2s ", date, millis, offset, offset + 3);
    return stamp;
}

}  // namespace

Console::Console(int fd) : m_fd(fd), m_terminal(::isatty(fd) == 1) {}

void Console::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Standard error gone (a closed pipe): nothing else can be told.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Console::Line(const std::string& text) {
    Put(text, !m_terminal);
}

void Console::Trace(const std::string& text) {
    Put(text, true);
}

void Console::Put(const std::string& text, bool stamped) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    if (m_terminal && !m_status.empty()) out = kClearLine;
    if (stamped) out += Timestamp();
    out += OneLine(text) + "\n";
    if (m_terminal && !m_status.empty()) out += m_status;
    Write(out);
}

void Console::Status(const std::string& text) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_quiet) return;
    if (!m_terminal) {
        Write(Timestamp() + OneLine(text) + "\n");
        return;
    }
    m_status = OneLine(text);
    Write(kClearLine + m_status);
}

void Console::EndStatus() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_terminal && !m_status.empty()) Write(kClearLine);
    m_status.clear();
}

}  // namespace velmoran::cli
