#include "platform/graph/TenantSettings.h"

#include "platform/com/HostName.h"
#include "platform/com/Text.h"
#include "platform/graph/AppSignIn.h"

namespace velmoran::graph {

namespace {

constexpr std::string_view kTenantSuffix = ".onmicrosoft.com";
constexpr std::string_view kRoutingSuffix = ".mail.onmicrosoft.com";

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
    if (typed.secret.view().find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string_view::npos) {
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

    settings->m_secret = typed.secret;
    return settings;
}

TenantSettings::~TenantSettings() = default;

std::shared_ptr<AppSignIn> TenantSettings::SignIn(std::string& error) const {
    if (m_secret.empty()) return AppSignIn::Create(m_config, error);
    return AppSignIn::WithSecret(m_config, m_secret.view(), error);
}

}  // namespace velmoran::graph
