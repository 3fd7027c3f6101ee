#pragma once
// A Microsoft 365 tenant typed into the window: the server field names the tenant (its
// <name>.onmicrosoft.com domain or its tenant id), the user name field the application (client)
// id and the password field the client secret, or nothing when microsoft365.conf names the
// application's certificate. The typed values come first; the settings file completes them (the
// client id when none was typed, the certificate when no secret was).
//
// The settings are kept in memory only: a typed secret is handed to the sign-in as it is
// (AppSignIn::WithSecret), never written anywhere, and wiped when this object goes.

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
    Secret secret;         // the password field; empty: the settings file's certificate
};

class TenantSettings {
public:
    // The typed values completed from the settings file `configFile` (read only when something
    // was left empty). On failure returns null and `error` says, in one sentence, what to type
    // or to set up; the secret never appears in it.
    static std::unique_ptr<TenantSettings> Make(const TypedTenantCredential& typed,
                                                const std::filesystem::path& configFile,
                                                std::string& error);
    ~TenantSettings();
    TenantSettings(const TenantSettings&) = delete;
    TenantSettings& operator=(const TenantSettings&) = delete;

    // The tenant, the application and, without a typed secret, the certificate's files; it
    // names no secret file.
    const M365Config& Config() const { return m_config; }
    // The application's sign-in with these settings: the typed secret, or the certificate
    // (its files read now).
    std::shared_ptr<AppSignIn> SignIn(std::string& error) const;

private:
    TenantSettings() = default;

    M365Config m_config;
    Secret m_secret;  // typed; empty when the certificate signs in
};

}  // namespace velmoran::graph
