#include "platform/messaging/ProfileStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "platform/com/WideString.h"

namespace velmoran::messaging {

namespace {

constexpr const char* kStoreFile = "profiles";
constexpr const char* kLockFile = "profiles.lock";
constexpr const char* kHeader = "velmoran-profiles 1";

HRESULT FromErrno(int error) {
    if (error == EACCES || error == EPERM || error == EROFS) return MAPI_E_NO_ACCESS;
    return MAPI_E_DISK_ERROR;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Holds the exclusive flock on the lock file. Locks of separate opens of the file exclude each
// other, between threads of one process as between processes.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& dir) {
        m_fd = ::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = FromErrno(errno);
            return;
        }
        int rc = 0;
        do {
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) m_error = FromErrno(errno);
    }
    ~StoreLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    HRESULT Error() const { return m_error; }

private:
    int m_fd = -1;
    HRESULT m_error = S_OK;
};

std::string Encode(std::string_view bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = ":";
    for (unsigned char c : bytes) {
        if (c > 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Decode(std::string_view token, std::string& out) {
    if (token.empty() || token[0] != ':') return false;
    out.clear();
    for (std::size_t i = 1; i < token.size(); ++i) {
        if (token[i] != '%') {
            out += token[i];
            continue;
        }
        if (i + 2 >= token.size()) return false;
        const int hi = HexDigit(token[i + 1]);
        const int lo = HexDigit(token[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string UidHex(const MAPIUID& uid) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : uid.ab) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool ParseUid(std::string_view text, MAPIUID& uid) {
    if (text.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        uid.ab[i] = static_cast<BYTE>(hi * 16 + lo);
    }
    return true;
}

std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t space = line.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        parts.push_back(line.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return parts;
}

bool ParseNumber(std::string_view text, long long& value) {
    if (text.empty() || text.size() > 20) return false;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(copy.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool IsNumeric(ULONG type) {
    return type == PT_I2 || type == PT_LONG || type == PT_BOOLEAN || type == PT_I8;
}

HRESULT ReadStoreFile(const std::filesystem::path& dir, ProfileData& out) {
    out.profiles.clear();
    FileDescriptor fd(::open((dir / kStoreFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return S_OK;  // no store yet
        return FromErrno(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FromErrno(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return ParseProfiles(text, out);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

HRESULT SyncDirectory(const std::filesystem::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) return FromErrno(errno);
    return S_OK;
}

HRESULT WriteStoreFile(const std::filesystem::path& dir, const ProfileData& data) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target = dir / kStoreFile;
    const std::filesystem::path temp =
        dir / (std::string(kStoreFile) + ".new." + std::to_string(::getpid()) + "." +
               std::to_string(counter++));
    {
        FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.Get() < 0) return FromErrno(errno);
        if (!WriteAll(fd.Get(), FormatProfiles(data)) || ::fsync(fd.Get()) != 0) {
            const HRESULT hr = FromErrno(errno);
            ::unlink(temp.c_str());
            return hr;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const HRESULT hr = FromErrno(errno);
        ::unlink(temp.c_str());
        return hr;
    }
    return SyncDirectory(dir);
}

HRESULT EnsureDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return FromErrno(ec.value());
    return S_OK;
}

// $HOME, or where the user database puts the user's home when HOME is unset (a system
// service's environment has none), so the data folder is never the root folder's.
std::filesystem::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

}  // namespace

std::filesystem::path DataDirectory() {
    if (const char* home = std::getenv("VELMORAN_MAPI_HOME"); home && *home) return home;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        return std::filesystem::path(data) / "velmoran-mapi";
    }
    return HomeFolder() / ".local/share/velmoran-mapi";
}

bool ProfileNamesEqual(std::string_view a, std::string_view b) {
    return EqualsIgnoreCase(AnsiToWide(a), AnsiToWide(b));
}

StoredService* StoredProfile::FindService(const MAPIUID& uid) {
    for (StoredService& s : services) {
        if (std::memcmp(s.uid.ab, uid.ab, sizeof uid.ab) == 0) return &s;
    }
    return nullptr;
}

StoredProfile* ProfileData::Find(std::string_view name) {
    for (StoredProfile& p : profiles) {
        if (ProfileNamesEqual(p.name, name)) return &p;
    }
    return nullptr;
}

std::string FormatProfiles(const ProfileData& data) {
    std::ostringstream out;
    out << kHeader << '\n';
    std::size_t records = 0;
    for (const StoredProfile& profile : data.profiles) {
        out << "P " << Encode(profile.name) << '\n';
        ++records;
        if (!profile.owner.empty()) {
            out << "O " << Encode(profile.owner) << '\n';
            ++records;
        }
        for (const StoredService& service : profile.services) {
            out << "S " << UidHex(service.uid) << ' ' << Encode(service.type) << ' '
                << Encode(service.display) << '\n';
            ++records;
            for (const Property& prop : service.props) {
                char tag[9];
                std::snprintf(tag, sizeof tag, "%08X", prop.tag);
                out << "V " << tag << ' ';
                if (IsNumeric(PROP_TYPE(prop.tag))) {
                    out << prop.number;
                } else {
                    out << Encode(prop.bytes);
                }
                out << '\n';
                ++records;
            }
        }
    }
    out << "end " << records << '\n';
    return out.str();
}

HRESULT ParseProfiles(const std::string& text, ProfileData& out) {
    out.profiles.clear();
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return MAPI_E_CORRUPT_DATA;  // cut short
        lines.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    if (lines.size() < 2 || lines.front() != kHeader) return MAPI_E_CORRUPT_DATA;
    long long declared = -1;
    {
        const auto last = Split(lines.back());
        if (last.size() != 2 || last[0] != "end" || !ParseNumber(last[1], declared)) {
            return MAPI_E_CORRUPT_DATA;
        }
    }
    if (declared != static_cast<long long>(lines.size() - 2)) return MAPI_E_CORRUPT_DATA;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto parts = Split(lines[i]);
        if (parts[0] == "P" && parts.size() == 2) {
            StoredProfile profile;
            if (!Decode(parts[1], profile.name) || profile.name.empty() || out.Find(profile.name)) {
                return MAPI_E_CORRUPT_DATA;
            }
            out.profiles.push_back(std::move(profile));
        } else if (parts[0] == "O" && parts.size() == 2) {
            if (out.profiles.empty() || !out.profiles.back().owner.empty() ||
                !out.profiles.back().services.empty() ||
                !Decode(parts[1], out.profiles.back().owner) || out.profiles.back().owner.empty())
                return MAPI_E_CORRUPT_DATA;
        } else if (parts[0] == "S" && parts.size() == 4) {
            if (out.profiles.empty()) return MAPI_E_CORRUPT_DATA;
            StoredService service;
            if (!ParseUid(parts[1], service.uid) || !Decode(parts[2], service.type) ||
                !Decode(parts[3], service.display)) {
                return MAPI_E_CORRUPT_DATA;
            }
            out.profiles.back().services.push_back(std::move(service));
        } else if (parts[0] == "V" && parts.size() == 3) {
            if (out.profiles.empty() || out.profiles.back().services.empty())
                return MAPI_E_CORRUPT_DATA;
            long long tag = 0;
            const std::string tagText(parts[1]);
            char* end = nullptr;
            tag = std::strtoll(tagText.c_str(), &end, 16);
            if (tagText.size() != 8 || !end || *end != '\0') return MAPI_E_CORRUPT_DATA;
            Property prop;
            prop.tag = static_cast<ULONG>(tag);
            if (!IsStorableType(PROP_TYPE(prop.tag))) return MAPI_E_CORRUPT_DATA;
            if (IsNumeric(PROP_TYPE(prop.tag))) {
                long long number = 0;
                if (!ParseNumber(parts[2], number)) return MAPI_E_CORRUPT_DATA;
                prop.number = number;
            } else if (!Decode(parts[2], prop.bytes)) {
                return MAPI_E_CORRUPT_DATA;
            }
            out.profiles.back().services.back().props.push_back(std::move(prop));
        } else {
            return MAPI_E_CORRUPT_DATA;
        }
    }
    return S_OK;
}

HRESULT ReadProfiles(ProfileData& out) {
    out.profiles.clear();
    const std::filesystem::path dir = DataDirectory();
    // Writers replace the file by a rename, so a reader always sees one whole version and
    // needs no lock (and so reads also work in a data directory it may not write).
    return ReadStoreFile(dir, out);
}

HRESULT ModifyProfiles(const std::function<HRESULT(ProfileData&)>& change) {
    const std::filesystem::path dir = DataDirectory();
    HRESULT hr = EnsureDirectory(dir);
    if (FAILED(hr)) return hr;
    StoreLock lock(dir);
    if (FAILED(lock.Error())) return lock.Error();
    ProfileData data;
    hr = ReadStoreFile(dir, data);
    if (FAILED(hr)) return hr;
    hr = change(data);
    if (hr != S_OK) return hr;
    return WriteStoreFile(dir, data);
}

MAPIUID NewUid() {
    static std::mutex guard;
    static std::random_device device;
    std::lock_guard<std::mutex> lock(guard);
    MAPIUID uid{};
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t r = device();
        std::memcpy(uid.ab + i, &r, 4);
    }
    return uid;
}

}  // namespace velmoran::messaging

HRESULT FlushProfileStore() {
    using namespace velmoran::messaging;
    const std::filesystem::path dir = DataDirectory();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return S_OK;
    FileDescriptor fd(::open((dir / kStoreFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() >= 0 && ::fsync(fd.Get()) != 0) return FromErrno(errno);
    if (fd.Get() < 0 && errno != ENOENT) return FromErrno(errno);
    return SyncDirectory(dir);
}
