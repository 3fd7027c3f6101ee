#include "platform/graph/M365Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace velmoran::graph {

namespace {

// Larger than any key, certificate chain or secret; a bigger file is not what it claims to be.
constexpr off_t kMaxPrivateFileBytes = 256 * 1024;

std::string Trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// The tenant goes into the token endpoint's path: a GUID or a DNS name, nothing that could
// change the URL.
bool IsTenant(const std::string& s) {
    static const std::regex dns(
        "[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))+");
    return IsGuid(s) || (s.size() <= 253 && std::regex_match(s, dns));
}

const std::array<const char*, 5> kKeys = {"tenant", "client_id", "certificate", "private_key",
                                          "client_secret_file"};

std::string ErrnoText(int err) {
    return std::strerror(err);
}

std::mutex g_namedMutex;
std::filesystem::path g_namedFile;  // SetM365ConfigFile's; empty: searched

}  // namespace

bool IsGuid(std::string_view s) {
    static const std::regex guid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return s.size() == 36 && std::regex_match(s.begin(), s.end(), guid);
}

std::vector<std::filesystem::path> M365ConfigCandidates() {
    // Relative entries are ignored, as the XDG base directory rules say: a relative folder
    // would depend on where the program was started.
    const auto absolute = [](const char* text) { return text && text[0] == '/'; };
    std::vector<std::filesystem::path> folders;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); absolute(xdg)) {
        folders.emplace_back(xdg);
    } else if (const char* home = std::getenv("HOME"); absolute(home)) {
        folders.push_back(std::filesystem::path(home) / ".config");
    }
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    const std::string system = dirs && *dirs ? dirs : "/etc/xdg";
    for (std::size_t begin = 0; begin <= system.size();) {
        std::size_t end = system.find(':', begin);
        if (end == std::string::npos) end = system.size();
        const std::string folder = system.substr(begin, end - begin);
        if (absolute(folder.c_str())) folders.emplace_back(folder);
        begin = end + 1;
    }
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path& folder : folders)
        files.push_back(folder / "velmoran" / "microsoft365.conf");
    files.emplace_back("/etc/velmoran/microsoft365.conf");
    return files;
}

std::filesystem::path DefaultM365ConfigPath() {
    {
        const std::lock_guard<std::mutex> lock(g_namedMutex);
        if (!g_namedFile.empty()) return g_namedFile;
    }
    const std::vector<std::filesystem::path> files = M365ConfigCandidates();
    for (const std::filesystem::path& file : files) {
        std::error_code error;
        const bool found = std::filesystem::exists(file, error);
        // A file that cannot even be looked at (a folder without search permission) is taken,
        // so that its loading names the cause rather than a later place being read instead.
        if (found || (error && error != std::errc::no_such_file_or_directory)) return file;
    }
    return files.front();
}

void SetM365ConfigFile(std::filesystem::path file) {
    const std::lock_guard<std::mutex> lock(g_namedMutex);
    g_namedFile = std::move(file);
}

std::optional<M365Config> LoadM365Config(const std::filesystem::path& file, std::string& error) {
    const std::string where = file.string();
    std::ifstream in(file);
    if (!in) {
        const int err = errno;
        error = err == ENOENT ? where +
                                    ": does not exist; Microsoft 365 mailboxes need it (the "
                                    "tenant, the application's id and its certificate or "
                                    "secret; microsoft365.conf(5) says what it holds and "
                                    "where it is looked for)"
                              : where + ": cannot be read (" + ErrnoText(err) + ")";
        return std::nullopt;
    }
    std::map<std::string, std::string> values;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string at = where + " line " + std::to_string(number) + ": ";
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            error = at + "expected \"key = value\"";
            return std::nullopt;
        }
        const std::string key = Trim(text.substr(0, eq));
        const std::string value = Trim(text.substr(eq + 1));
        bool known = false;
        for (const char* k : kKeys) known = known || key == k;
        if (!known) {
            error = at + "unknown key \"" + key +
                    "\" (known: tenant, client_id, certificate, private_key, client_secret_file)";
            return std::nullopt;
        }
        if (value.empty()) {
            error = at + key + " has no value";
            return std::nullopt;
        }
        if (!values.emplace(key, value).second) {
            error = at + key + " is given twice";
            return std::nullopt;
        }
        if (key == "tenant" && !IsTenant(value)) {
            error = at + "tenant must be the directory (tenant) id or a domain name of the tenant";
            return std::nullopt;
        }
        if (key == "client_id" && !IsGuid(value)) {
            error = at + "client_id must be the application (client) id, a GUID";
            return std::nullopt;
        }
    }
    if (in.bad()) {
        error = where + ": cannot be read";
        return std::nullopt;
    }

    const auto has = [&](const char* key) { return values.count(key) != 0; };
    const auto missing = [&](const std::string& what) {
        error = where + ": " + what;
        return std::nullopt;
    };
    if (!has("tenant")) return missing("tenant is missing (the directory (tenant) id)");
    if (!has("client_id")) return missing("client_id is missing (the application (client) id)");
    const bool certificate = has("certificate") || has("private_key");
    if (certificate && has("client_secret_file")) {
        return missing("give either certificate and private_key or client_secret_file, not both");
    }
    if (!certificate && !has("client_secret_file")) {
        return missing("no credential: give certificate and private_key, or client_secret_file");
    }
    if (certificate && !has("certificate")) return missing("certificate is missing");
    if (certificate && !has("private_key")) return missing("private_key is missing");

    const std::filesystem::path folder = file.parent_path();
    const auto resolve = [&](const char* key) -> std::filesystem::path {
        auto it = values.find(key);
        if (it == values.end()) return {};
        std::filesystem::path p(it->second);
        return p.is_absolute() ? p : folder / p;
    };
    M365Config config;
    config.tenant = values["tenant"];
    config.clientId = values["client_id"];
    config.certificateFile = resolve("certificate");
    config.privateKeyFile = resolve("private_key");
    config.clientSecretFile = resolve("client_secret_file");
    return config;
}

std::optional<Secret> ReadPrivateFile(const std::filesystem::path& file, std::string& error) {
    const std::string where = file.string();
    // O_NONBLOCK: a FIFO in its place must not hang the open; it is refused below.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        error = where + ": cannot be read (" + ErrnoText(err) + ")";
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        error = where + ": cannot be read (" + ErrnoText(err) + ")";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = where + ": is not a regular file";
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        error = where + ": holds a key or secret but is not owned by this user (uid " +
                std::to_string(::geteuid()) + "); refused";
        return std::nullopt;
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        std::ostringstream mode;
        mode << std::oct << (st.st_mode & 07777);
        error = where + ": holds a key or secret but group or others may read or write it (mode 0" +
                mode.str() + "); refused, make it chmod 600";
        return std::nullopt;
    }
    if (st.st_size > kMaxPrivateFileBytes) {
        error = where + ": is too large for a key or secret";
        return std::nullopt;
    }
    Secret content;
    content.Reserve(static_cast<std::size_t>(st.st_size));
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            WipeMemory(chunk, sizeof chunk);
            error = where + ": cannot be read (" + ErrnoText(err) + ")";
            return std::nullopt;
        }
        if (n == 0) break;
        content.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    WipeMemory(chunk, sizeof chunk);
    return content;
}

}  // namespace velmoran::graph
