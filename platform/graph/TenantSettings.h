#pragma once
// A Microsoft 365 tenant typed into the window: the server field names the tenant (its
// <name>.onmicrosoft.com domain or its tenant id), the user name field the application (client)
// id and the password field the client secret, or nothing when microsoft365.conf names the
// application's certificate. The typed values come first; the settings file completes them (the
// client id when none was typed, the certificate when no secret was).
//
// The settings are kept in memory only: the sign-in and the cloud mailboxes read their settings
// and the secret from files, so they are handed over as anonymous in-memory files
// (/proc/self/fd/N of a memfd, mode 0600) that never reach a disk and go with this object.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/graph/M365Config.h"

namespace velmoran::graph {

class AppSignIn;

// Whether `server`, as typed, names a Microsoft 365 tenant: a domain name ending in
// .onmicrosoft.com (not a tenant's mail routing domain, <name>.mail.onmicrosoft.com), or a
// tenant id (a GUID).
bool IsTenantName(std::string_view server);

struct TypedTenantCredential {
    std::string tenant;    // the server field
    std::string clientId;  // the user name field; empty: the settings file's
    std::string secret;    // the password field; empty: the settings file's certificate
};

class TenantSettings {
public:
    // The typed values completed from the settings file `configFile` (read only when something
    // was left empty). On failure returns null and `error` says, in one sentence, what to type
    // or to set up; the secret never appears in it.
    static std::unique_ptr<TenantSettings> Make(const TypedTenantCredential& typed,
                                                const std::filesystem::path& configFile,
                                                std::string& error);
    ~TenantSettings();  // wipes and closes the in-memory files
    TenantSettings(const TenantSettings&) = delete;
    TenantSettings& operator=(const TenantSettings&) = delete;

    const M365Config& Config() const { return m_config; }
    // A settings file with these values, for a reader that takes a file; valid while this
    // object lives.
    const std::filesystem::path& SettingsFile() const { return m_settingsFile; }
    // The application's sign-in with these settings (its key or secret read now).
    std::shared_ptr<AppSignIn> SignIn(std::string& error) const;

private:
    TenantSettings() = default;

    M365Config m_config;
    int m_secretFd = -1;
    int m_settingsFd = -1;
    std::filesystem::path m_settingsFile;
};

}  // namespace velmoran::graph
