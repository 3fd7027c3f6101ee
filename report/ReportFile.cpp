#include "report/ReportFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// The system gives up on a chain of symbolic links after 40; so does the report.
constexpr int kMaxLinks = 40;
// The new file's name is the target's with a prefix and a suffix; a long name is cut so that
// the new one still fits the file system's limit of 255 bytes.
constexpr std::size_t kMaxNameStem = 200;

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Four ASCII code units, as read from memory, to their four bytes in the same order. The same
// shifts serve both byte orders: each unit's low byte moves to its place in the result.
std::uint32_t NarrowAscii(std::uint64_t units) {
    return static_cast<std::uint32_t>((units & 0xFF) | ((units >> 8) & 0xFF00) |
                                      ((units >> 16) & 0xFF0000) | ((units >> 24) & 0xFF000000));
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` names once symbolic links are followed; `path` itself when it is no
// link or does not exist (a dangling link gives the file it would create).
int FollowLinks(std::string path, std::string& result) {
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            result = std::move(path);
            return 0;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= sizeof target) return ENAMETOOLONG;
        const std::string link(target, static_cast<std::size_t>(n));
        path = link.front() == '/' ? link : Folder(path) + "/" + link;
    }
    return ELOOP;
}

std::string RandomTag() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string tag(8, '0');
    for (char& c : tag) c = kAlphabet[pick(device)];
    return tag;
}

}  // namespace

CReportFile::~CReportFile() {
    Abort();
}

bool CReportFile::Fail(int error) {
    m_reason = std::system_category().message(error);
    return false;
}

bool CReportFile::Fail(std::string reason) {
    m_reason = std::move(reason);
    return false;
}

bool CReportFile::Create(const std::string& path) {
    Abort();
    m_failed = false;
    m_inPlace = false;
    m_reason.clear();
    m_used = 0;
    if (!m_buffer) {
        m_capacity = kBufferSize;
        m_buffer = std::make_unique<unsigned char[]>(m_capacity);
    }
    m_temporary.clear();
    if (const int error = FollowLinks(path, m_target)) return Fail(error);

    struct stat existing {};
    const bool exists = ::stat(m_target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) return Fail(errno);
    if (exists) {
        if (S_ISDIR(existing.st_mode)) return Fail(EISDIR);
        // A pipe or socket would take a report until its buffer fills and then hold the
        // program forever, with this writer as its only reader. Opened without blocking and
        // looked at again, in case one took the file's place meanwhile.
        const auto refusePipe = [this] {
            return Fail(std::string("a pipe or socket, not a file"));
        };
        if (S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode)) return refusePipe();
        // Opened for writing although only held: a file the user may not write is not
        // replaced behind its back.
        const int fd = ::open(m_target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return Fail(errno);
        if (::fstat(fd, &existing) != 0 || S_ISFIFO(existing.st_mode) ||
            S_ISSOCK(existing.st_mode)) {
            ::close(fd);
            return refusePipe();
        }
        // No sharing while the report is written: another writer holding the file is a
        // failure to create, not two writers interleaving their lines.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return Fail(errno == EWOULDBLOCK ? std::string("the file is in use by another writer")
                                             : std::system_category().message(errno));
        }
        if (!S_ISREG(existing.st_mode)) {
            // A device keeps nothing that a failed report could destroy.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            m_fd = fd;
            m_inPlace = true;
            return true;
        }
        m_targetFd = fd;
    }

    std::string name = FileName(m_target);
    if (name.size() > kMaxNameStem) name.resize(kMaxNameStem);
    const std::string stem = Folder(m_target) + "/." + name + ".";
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        m_temporary = stem + RandomTag() + ".tmp";
        // Exclusive: never a file that someone else made or still writes. The mode honours
        // the umask as any new file of the user does.
        fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int error = errno;
        m_temporary.clear();
        ReleaseTarget();
        return Fail(error);
    }
    if (exists) {
        // The report takes the replaced file's place with its owner (where the system allows)
        // and exactly its permissions, never wider ones.
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
                [[maybe_unused]] const int ignored =
                    ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
            }
        }
        if (::fchmod(fd, existing.st_mode & 07777) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(m_temporary.c_str());
            m_temporary.clear();
            ReleaseTarget();
            return Fail(error);
        }
    }
    m_fd = fd;
    return true;
}

bool CReportFile::SeekToEnd() {
    if (m_fd < 0) return Fail(EBADF);
    return !m_failed;
}

bool CReportFile::WriteString(std::u16string_view text) {
    return Write(text, true);
}

bool CReportFile::WriteVerbatim(std::u16string_view text) {
    return Write(text, false);
}

bool CReportFile::Write(std::u16string_view text, bool textMode) {
    if (m_fd < 0) return Fail(EBADF);
    if (m_failed) return false;
    // At most three bytes per code unit: a line feed in text mode takes two, a surrogate pair
    // four for its two units.
    const std::size_t most = 3 * text.size();
    if (m_used + most > m_capacity) {
        if (!Flush()) return false;
        if (most > m_capacity) {
            m_capacity = most;
            m_buffer = std::make_unique<unsigned char[]>(m_capacity);
        }
    }
    unsigned char* const begin = m_buffer.get() + m_used;
    unsigned char* out = begin;
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Most of a report is ASCII: eight units at a time while no line feed needs turning
        // into CR LF.
        if (!textMode && i + 8 <= size) {
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            std::memcpy(&low, text.data() + i, sizeof low);
            std::memcpy(&high, text.data() + i + 4, sizeof high);
            if (((low | high) & 0xFF80FF80FF80FF80ULL) == 0) {
                const std::uint32_t bytes[2] = {NarrowAscii(low), NarrowAscii(high)};
                std::memcpy(out, bytes, sizeof bytes);
                out += 8;
                i += 8;
                continue;
            }
        }
        // Then unit by unit up to the next group of eight, not retrying the group at every unit
        // of a non-Latin name.
        const std::size_t groupEnd = std::min(size, i + 8);
        while (i < groupEnd) {
            const char16_t u = text[i++];
            if (u < 0x80) {
                if (textMode && u == u'\n') *out++ = '\r';
                *out++ = static_cast<unsigned char>(u);
            } else if (u < 0x800) {
                *out++ = static_cast<unsigned char>(0xC0 | (u >> 6));
                *out++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            } else if (!IsHighSurrogate(u) && !IsLowSurrogate(u)) {
                *out++ = static_cast<unsigned char>(0xE0 | (u >> 12));
                *out++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            } else if (IsHighSurrogate(u) && i < size && IsLowSurrogate(text[i])) {
                const char32_t cp =
                    0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i++] - 0xDC00);
                *out++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
                *out++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            } else {
                // Nothing of this text counts: what was encoded of it is left unused.
                m_failed = true;
                return Fail(std::string("text that cannot be encoded as UTF-8 (a lone surrogate)"));
            }
        }
    }
    m_used += static_cast<std::size_t>(out - begin);
    return true;
}

bool CReportFile::Flush() {
    std::size_t done = 0;
    while (done < m_used) {
        const ssize_t n = ::write(m_fd, m_buffer.get() + done, m_used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_failed = true;
            m_used = 0;
            return Fail(n < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    m_used = 0;
    return true;
}

bool CReportFile::Close() {
    if (m_fd < 0) return Fail(EBADF);
    if (m_failed) {
        Discard();
        return true;
    }
    return Commit();
}

void CReportFile::Abort() {
    if (m_fd < 0) return;
    if (m_failed) {
        Discard();
    } else {
        Commit();
    }
}

bool CReportFile::Commit() {
    bool ok = Flush();
    // On the disk before it takes the target's name: after a crash the target is either the
    // old file or the whole report.
    if (ok && !m_inPlace && ::fsync(m_fd) != 0) ok = Fail(errno);
    if (::close(m_fd) != 0 && ok) ok = Fail(errno);
    m_fd = -1;
    if (!m_inPlace) {
        if (ok && ::rename(m_temporary.c_str(), m_target.c_str()) != 0) ok = Fail(errno);
        if (ok) {
            // The new name itself reaches the disk with the folder.
            const int folder = ::open(Folder(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0) {
                ::fsync(folder);
                ::close(folder);
            }
        } else {
            ::unlink(m_temporary.c_str());
        }
        m_temporary.clear();
    }
    ReleaseTarget();
    return ok;
}

void CReportFile::Discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_used = 0;
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
    ReleaseTarget();
}

void CReportFile::ReleaseTarget() {
    if (m_targetFd >= 0) ::close(m_targetFd);
    m_targetFd = -1;
}
