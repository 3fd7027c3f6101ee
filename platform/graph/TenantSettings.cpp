#include "platform/graph/TenantSettings.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "platform/com/HostName.h"
#include "platform/com/Text.h"
#include "platform/graph/AppSignIn.h"

namespace velmoran::graph {

namespace {

constexpr std::string_view kTenantSuffix = ".onmicrosoft.com";
constexpr std::string_view kRoutingSuffix = ".mail.onmicrosoft.com";

bool IsGuid(std::string_view s) {
    static const std::regex guid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return std::regex_match(s.begin(), s.end(), guid);
}

void Wipe(std::string& s) {
    volatile char* bytes = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) bytes[i] = 0;
    s.clear();
}

// An anonymous file in memory holding `content`, readable by this user only; -1 on failure.
int MemoryFile(const char* name, const std::string& content) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::filesystem::path FdPath(int fd) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

void CloseWiped(int& fd) {
    if (fd < 0) return;
    // The pages go now, not when the last reader lets go; a failure leaves them to the close.
    const int truncated = ::ftruncate(fd, 0);
    static_cast<void>(truncated);
    ::close(fd);
    fd = -1;
}

}  // namespace

bool IsTenantName(std::string_view server) {
    if (IsGuid(server)) return true;
    if (!IsHostName(server) || server.size() <= kTenantSuffix.size()) return false;
    return EndsWithIgnoreAsciiCase(server, kTenantSuffix) &&
           !EndsWithIgnoreAsciiCase(server, kRoutingSuffix);
}

std::unique_ptr<TenantSettings> TenantSettings::Make(const TypedTenantCredential& typed,
                                                     const std::filesystem::path& configFile,
                                                     std::string& error) {
    if (!IsTenantName(typed.tenant)) {
        error = "\"" + typed.tenant +
                "\" is neither a tenant's .onmicrosoft.com domain nor a tenant id";
        return nullptr;
    }
    if (!typed.clientId.empty() && !IsGuid(typed.clientId)) {
        error =
            "For a Microsoft 365 tenant the user name is the application (client) id of the "
            "application registered in the tenant, a GUID.";
        return nullptr;
    }
    if (typed.secret.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        error = "The client secret holds a line break or a NUL character.";
        return nullptr;
    }

    std::unique_ptr<TenantSettings> settings(new TenantSettings());
    M365Config& config = settings->m_config;
    config.tenant = typed.tenant;
    config.clientId = typed.clientId;
    if (typed.clientId.empty() || typed.secret.empty()) {
        std::string fileError;
        const std::optional<M365Config> file = LoadM365Config(configFile, fileError);
        if (!file) {
            error = typed.secret.empty()
                        ? "No client secret was typed, and the application's certificate could "
                          "not be taken from the settings file: " +
                              fileError
                        : "No application (client) id was typed, and none could be taken from "
                          "the settings file: " +
                              fileError;
            return nullptr;
        }
        if (config.clientId.empty()) config.clientId = file->clientId;
        if (typed.secret.empty()) {
            if (file->certificateFile.empty()) {
                error = "No client secret was typed, and " + configFile.string() +
                        " names no certificate (certificate and private_key); type the "
                        "application's client secret, or name its certificate there.";
                return nullptr;
            }
            if (!EqualsIgnoreAsciiCase(file->clientId, config.clientId)) {
                error = "No client secret was typed, and the certificate in " +
                        configFile.string() + " is that of application " + file->clientId +
                        ", not of " + config.clientId + ".";
                return nullptr;
            }
            config.certificateFile = std::filesystem::absolute(file->certificateFile);
            config.privateKeyFile = std::filesystem::absolute(file->privateKeyFile);
        }
    }

    std::string text = "tenant = " + config.tenant + "\nclient_id = " + config.clientId + "\n";
    if (!typed.secret.empty()) {
        settings->m_secretFd = MemoryFile("velmoran-secret", typed.secret + "\n");
        if (settings->m_secretFd < 0) {
            error = std::string("The client secret could not be kept in memory (") +
                    std::strerror(errno) + ").";
            return nullptr;
        }
        config.clientSecretFile = FdPath(settings->m_secretFd);
        text += "client_secret_file = " + config.clientSecretFile.string() + "\n";
    } else {
        text += "certificate = " + config.certificateFile.string() +
                "\nprivate_key = " + config.privateKeyFile.string() + "\n";
    }
    settings->m_settingsFd = MemoryFile("velmoran-m365", text);
    Wipe(text);
    if (settings->m_settingsFd < 0) {
        error = std::string("The Microsoft 365 settings could not be kept in memory (") +
                std::strerror(errno) + ").";
        return nullptr;
    }
    settings->m_settingsFile = FdPath(settings->m_settingsFd);
    return settings;
}

TenantSettings::~TenantSettings() {
    CloseWiped(m_settingsFd);
    CloseWiped(m_secretFd);
}

std::shared_ptr<AppSignIn> TenantSettings::SignIn(std::string& error) const {
    return AppSignIn::Create(m_config, error);
}

}  // namespace velmoran::graph
