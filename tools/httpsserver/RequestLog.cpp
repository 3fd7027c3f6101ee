/*
 * Each record is formatted whole before the lock is taken, then written and flushed under it, so
 * that requests on different threads cannot mix their lines. Open comes before the threads that
 * write, because Write checks for an open file outside the lock; without one it does nothing.
 */
#include "tools/httpsserver/RequestLog.h"

#include <ctime>
#include <stdexcept>

namespace velmoran::httpsserver {

std::string UtcTimestamp() {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills this call's own tm, where gmtime would share one between threads.
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return stamp;
}

void RequestLog::Open(const std::filesystem::path& file) {
    if (file.empty()) return;
    m_out.open(file, std::ios::app);
    if (!m_out) throw std::runtime_error("cannot write " + file.string());
}

void RequestLog::Write(const std::vector<std::string>& fields) {
    if (!m_out.is_open()) return;
    std::string line = UtcTimestamp();
    for (std::string field : fields) {
        for (char& c : field) {
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) c = '_';
        }
        // Appended piece by piece: g++ 12 at -O3 warns (wrongly) of overlap in " " + field.
        line += ' ';
        line += field.empty() ? std::string("-") : field;
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    m_out << line;
    m_out.flush();
}

}  // namespace velmoran::httpsserver
