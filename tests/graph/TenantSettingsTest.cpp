// What a server field names a tenant, how the typed application and secret are completed from
// microsoft365.conf and kept out of every file, and which next links the users listing follows.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphDirectory.h"
#include "platform/graph/TenantSettings.h"
#include "tests/support/TempDir.h"

namespace {

using namespace velmoran;
using velmoran::testing::TempDir;

constexpr const char* kTenantId = "5d1f8a3c-2b7e-4f60-9c14-8a2e6b0d3f71";
constexpr const char* kClientId = "8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47";
constexpr const char* kOtherClientId = "0b9f4c2e-1d3a-4e5f-8a7b-6c5d4e3f2a10";

TEST(TenantNameTest, OnlyATenantDomainOrIdNamesATenant) {
    struct Case {
        const char* server;
        bool tenant;
    };
    for (const Case& c :
         {Case{"contoso.onmicrosoft.com", true}, Case{"Contoso.OnMicrosoft.COM", true},
          Case{kTenantId, true}, Case{"contoso.mail.onmicrosoft.com", false},
          Case{"onmicrosoft.com", false}, Case{".onmicrosoft.com", false},
          Case{"contoso.onmicrosoft.com:443", false}, Case{"contoso.onmicrosoft.com/x", false},
          Case{"exchange.contoso.com", false}, Case{"127.0.0.1", false},
          Case{"5d1f8a3c-2b7e-4f60-9c14-8a2e6b0d3f7", false}, Case{"", false}}) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(graph::IsTenantName(c.server), c.tenant);
    }
}

class TenantSettingsTest : public ::testing::Test {
protected:
    // microsoft365.conf naming a certificate (or a secret file) for `clientId`.
    std::filesystem::path WriteConfig(const std::string& clientId, bool certificate) {
        const std::filesystem::path file = m_dir / "microsoft365.conf";
        std::string text =
            std::string("tenant = ") + kTenantId + "\nclient_id = " + clientId + "\n";
        text += certificate ? "certificate = app.pem\nprivate_key = app.key\n"
                            : "client_secret_file = secret\n";
        velmoran::testing::WriteFileBytes(file, text);
        EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
        return file;
    }
    TempDir m_dir;
};

// Whether a file the process holds open (a file in memory too) holds `text`.
bool AnOpenFileHolds(const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(entry.path(), ec)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

// A typed secret needs no settings file and goes into none: the settings name the typed tenant
// and application and no secret file, and the sign-in is made from them with nothing written,
// neither on the disk nor in a file the process holds.
TEST_F(TenantSettingsTest, TypedSecretIsKeptInMemoryOnly) {
    const std::string secret = "s3cret~value";
    std::string error;
    auto settings = graph::TenantSettings::Make(
        {"contoso.onmicrosoft.com", kClientId, Secret(secret)}, m_dir / "none.conf", error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->Config().tenant, "contoso.onmicrosoft.com");
    EXPECT_EQ(settings->Config().clientId, kClientId);
    EXPECT_TRUE(settings->Config().certificateFile.empty());
    EXPECT_TRUE(settings->Config().clientSecretFile.empty());
    const auto signIn = settings->SignIn(error);
    ASSERT_TRUE(signIn) << error;
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
    EXPECT_FALSE(AnOpenFileHolds(secret));

    // A secret of white space alone is none, and the sign-in says so.
    settings = graph::TenantSettings::Make(
        {"contoso.onmicrosoft.com", kClientId, Secret(std::string_view(" \t "))},
        m_dir / "none.conf", error);
    ASSERT_TRUE(settings) << error;
    EXPECT_FALSE(settings->SignIn(error));
    EXPECT_NE(error.find("The client secret is empty."), std::string::npos) << error;
}

// Without a secret the certificate of the settings file serves, for its own application only;
// the settings file's application completes an empty user name.
TEST_F(TenantSettingsTest, TheSettingsFileCompletesWhatWasNotTyped) {
    struct Case {
        const char* what;
        std::string typedClient;
        std::string secret;
        std::optional<std::string> configClient;  // none: no settings file
        bool certificate;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"certificate of the same application", kClientId, "", kClientId, true, ""},
        {"application id taken from the file", "", "", kClientId, true, ""},
        {"application id from the file, secret typed", "", "Qz7-secret", kClientId, false, ""},
        {"certificate of another application", kOtherClientId, "", kClientId, true,
         "is that of application"},
        {"file with a secret file only", kClientId, "", kClientId, false, "names no certificate"},
        {"no file, no secret", kClientId, "", std::nullopt, true, "No client secret was typed"},
        {"no file, no application id", "", "Qz7-secret", std::nullopt, true,
         "No application (client) id"},
        {"user name not a GUID", "CONTOSO\\admin", "Qz7-secret", std::nullopt, true, "a GUID"},
        {"secret with a line break", kClientId, "one\ntwo", std::nullopt, true, "line break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::path file = m_dir / "none.conf";
        if (c.configClient) file = WriteConfig(*c.configClient, c.certificate);
        std::string error;
        auto settings = graph::TenantSettings::Make(
            {kTenantId, c.typedClient, Secret(std::string_view(c.secret))}, file, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(settings);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            if (!c.secret.empty()) {
                EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
            }
            continue;
        }
        ASSERT_TRUE(settings) << error;
        EXPECT_EQ(settings->Config().clientId, *c.configClient);
        if (c.secret.empty()) {
            EXPECT_EQ(settings->Config().certificateFile, m_dir / "app.pem");
            EXPECT_EQ(settings->Config().privateKeyFile, m_dir / "app.key");
        } else {
            EXPECT_TRUE(settings->Config().certificateFile.empty());
        }
    }
}

// The token goes with a next link only to where the listing started.
TEST(UsersNextLinkTest, OnlyTheSameHttpsOriginIsFollowed) {
    const std::string base = "https://graph.example:8443";
    struct Case {
        const char* link;
        bool followed;
    };
    for (const Case& c : {Case{"https://graph.example:8443/v1.0/users?$skiptoken=x", true},
                          Case{"https://GRAPH.example:8443/v1.0/users", true},
                          Case{"https://graph.example/v1.0/users", false},
                          Case{"https://graph.example:8444/v1.0/users", false},
                          Case{"http://graph.example:8443/v1.0/users", false},
                          Case{"https://elsewhere.example:8443/v1.0/users", false},
                          Case{"https://graph.example:8443@elsewhere.example/v1.0/users", false},
                          Case{"https://graph.example:8443.elsewhere.example/users", false},
                          Case{"https://graph.example:8443/v1.0/users?a b", false},
                          Case{"/v1.0/users?$skiptoken=x", false}}) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(graph::SameOrigin(base, c.link), c.followed);
    }
    EXPECT_TRUE(graph::SameOrigin("https://graph.microsoft.com",
                                  "https://graph.microsoft.com:443/v1.0/users?$skiptoken=x"));
}

}  // namespace
