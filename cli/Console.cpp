#include "cli/Console.h"

#include <unistd.h>

#include <cerrno>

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
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    if (m_terminal && !m_status.empty()) out = kClearLine;
    out += OneLine(text) + "\n";
    if (m_terminal && !m_status.empty()) out += m_status;
    Write(out);
}

void Console::Status(const std::string& text) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_terminal) {
        Write(OneLine(text) + "\n");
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
