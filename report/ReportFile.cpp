#include "report/ReportFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
}

CReportFile::~CReportFile() {
    Abort();
}

bool CReportFile::Create(const std::string& path) {
    Abort();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A pipe or socket would take a report until its buffer fills and then hold the program
    // forever, with this writer as its only reader.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // No sharing while the report is written: another writer holding the file is a failure
    // to create, not two writers interleaving their lines.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || (::ftruncate(fd, 0) != 0 && errno != EINVAL)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_failed = false;
    m_buffer.clear();
    m_buffer.reserve(kBufferSize);
    return true;
}

bool CReportFile::SeekToEnd() {
    return m_fd >= 0 && !m_failed;
}

bool CReportFile::WriteString(std::u16string_view text) {
    if (m_fd < 0 || m_failed) return false;
    std::size_t lineFeeds = 0;
    for (const char16_t unit : text) {
        if (unit > 0xFF) return false;
        lineFeeds += unit == u'\n';
    }
    const std::size_t start = m_buffer.size();
    m_buffer.resize(start + text.size() + lineFeeds);
    char* out = m_buffer.data() + start;
    for (const char16_t unit : text) {
        if (unit == u'\n') *out++ = '\r';
        *out++ = static_cast<char>(unit);
    }
    if (m_buffer.size() >= kBufferSize) return Flush();
    return true;
}

bool CReportFile::Flush() {
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_failed = true;
            m_buffer.clear();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_buffer.clear();
    return true;
}

bool CReportFile::Close() {
    if (m_fd < 0) return false;
    // A write that already failed has been reported; what it held is gone, so only what is
    // still buffered can make the close fail.
    bool ok = m_failed || Flush();
    if (::close(m_fd) != 0) ok = false;
    m_fd = -1;
    return ok;
}

void CReportFile::Abort() {
    if (m_fd < 0) return;
    if (!m_failed) Flush();
    ::close(m_fd);
    m_fd = -1;
}
