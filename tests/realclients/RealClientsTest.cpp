// Debian's python3-exchangelib and python3-msal, run as the programs of someone else would run
// them, against the Exchange and Graph emulators: what they find and read is what an Exchange
// server and Microsoft 365 would give them. The scripts beside this file drive the libraries
// through their documented interfaces only.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"
#include "tests/support/TempDir.h"
#include "tests/support/exchange/TestExchange.h"
#include "tests/support/graph/TestGraph.h"
#include "tools/ldif/Ldif.h"
#include "tools/process/Spawn.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPassword = "Admin-Secret-7";
constexpr const char* kOstBytes = "\x01\x02\xff\x00ost";
// The lab's names: the Exchange server, its mail domain (where Autodiscover is first asked).
constexpr const char* kExchangeHost = "exch01.velmoran.test";
constexpr const char* kMailDomain = "velmoran.test";

std::string Dn(const std::string& account) {
    return "/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=" + account;
}

// administrator; alice, whose Top of Information Store holds an offline-store id; bob, whose
// does not.
void BuildServer(const fs::path& file) {
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXCH01", error);
    ASSERT_NE(b, nullptr) << error;
    const auto admin = b->AddMailbox(Dn("administrator"), "administrator", "Administrator");
    b->MarkIpmSubtree(b->AddFolder(admin, b->RootFolder(admin), "Top of Information Store"));
    const auto alice = b->AddMailbox(Dn("alice"), "alice", "Alice");
    const auto top = b->AddFolder(alice, b->RootFolder(alice), "Top of Information Store",
                                  std::string(kOstBytes, 7));
    ASSERT_TRUE(b->MarkIpmSubtree(top));
    b->AddFolder(alice, top, "Inbox");
    b->AddFolder(alice, b->RootFolder(alice), "Finder");
    const auto bob = b->AddMailbox(Dn("bob"), "bob", "Bob");
    b->MarkIpmSubtree(b->AddFolder(bob, b->RootFolder(bob), "Top of Information Store"));
    b->AddAdministrator("administrator");
    ASSERT_TRUE(b->Commit()) << b->Error();
}

std::string Script(const char* name) {
    const char* source = std::getenv("VELMORAN_SOURCE_DIR");
    return (fs::path(source ? source : ".") / "tests" / "realclients" / name).string();
}

struct ClientRun {
    int exit = -1;
    std::string output;
    // The lines that start with `tag`, the rest of each.
    std::vector<std::string> Lines(const std::string& tag) const {
        std::vector<std::string> out;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(tag + " ")) out.push_back(line.substr(tag.size() + 1));
        }
        return out;
    }
    std::string Line(const std::string& tag) const {
        const auto lines = Lines(tag);
        return lines.empty() ? "(none)" : lines.front();
    }
};

// Runs a client script in its own process: its home, caches and temporary files in `dir`, the
// test CA its only trust.
ClientRun RunClient(const fs::path& dir, const fs::path& ca, std::vector<std::string> args) {
    args.insert(args.begin(), kPython);
    const fs::path home = dir / "home";
    fs::create_directories(home);
    process::ChildSetup setup;
    setup.environment = process::EnvironmentWith(
        {"HOME=" + home.string(), "TMPDIR=" + home.string(), "REQUESTS_CA_BUNDLE=" + ca.string(),
         "SSL_CERT_FILE=" + ca.string(), "PYTHONDONTWRITEBYTECODE=1",
         "HTTPS_PROXY=", "https_proxy=", "HTTP_PROXY=", "http_proxy="});
    setup.log = dir / "client.out";
    fs::remove(setup.log);
    ClientRun run;
    run.exit = process::WaitForExit(process::Spawn(args, setup));
    run.output = ReadFileBytes(setup.log);
    return run;
}

class ExchangelibTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        BuildServer(m_dir / "exch01.sqlite");
        WriteFileBytes(m_dir / "password", kPassword);
        ExchangeOptions options;
        options.database = m_dir / "exch01.sqlite";
        options.auth = "default";  // Negotiate and NTLM, as an on-premises server offers them
        options.basicPasswords = {{"administrator", kPassword}};
        options.serviceHost = kExchangeHost;
        options.certificateNames = {kExchangeHost, kMailDomain,
                                    std::string("autodiscover.") + kMailDomain};
        options.externalUrl = std::string("https://") + kExchangeHost;
        m_exchange = std::make_unique<TestExchange>(options);
    }

    ClientRun Client(const std::string& mailbox) {
        return RunClient(m_dir.Path(), m_exchange->CaFile(),
                         {Script("exchangelib_client.py"), "--port",
                          std::to_string(m_exchange->Port()), "--user", "VELMORAN\\administrator",
                          "--password-file", (m_dir / "password").string(), "--mailbox", mailbox,
                          "--access", GetParam(), "--host", kMailDomain, "--host", kExchangeHost});
    }

    TempDir m_dir;
    std::unique_ptr<TestExchange> m_exchange;
};

// Autodiscover from the e-mail address alone, the version probe, NTLM, the root's children and
// the Top of Information Store's 0x7C04, with impersonation and as a delegate.
TEST_P(ExchangelibTest, FindsTheServerAndReadsTheMailboxsFoldersAndOfflineStoreId) {
    const std::string access = GetParam();
    const ClientRun alice = Client("alice@velmoran.test");
    ASSERT_EQ(alice.exit, 0) << alice.output << m_exchange->Output();
    EXPECT_EQ(alice.Line("EWS"), "https://exch01.velmoran.test/EWS/Exchange.asmx");
    EXPECT_EQ(alice.Line("VERSION"), "Exchange2016");
    EXPECT_EQ(alice.Lines("CHILD"),
              (std::vector<std::string>{"Top of Information Store", "Finder"}));
    EXPECT_EQ(alice.Line("OST"), ldif::Base64(std::string(kOstBytes, 7)));
    const ClientRun bob = Client("bob@velmoran.test");
    ASSERT_EQ(bob.exit, 0) << bob.output;
    EXPECT_EQ(bob.Line("OST"), "none");

    const auto log = m_exchange->RequestLog();
    const auto count = [&](const std::string& part) {
        return std::count_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    EXPECT_GT(count("Autodiscover auth=yes 200 mailbox=alice@velmoran.test scheme=ntlm"), 0);
    EXPECT_GT(count(" ConvertId "), 0);
    const std::string way = access == "impersonation" ? "impersonate" : "delegate";
    EXPECT_GT(
        count("FindFolder auth=no 200 mailbox=alice@velmoran.test access=" + way + " scheme=ntlm"),
        0)
        << ::testing::PrintToString(log);
    // The one fault: the version probe's first try, with a version this server does not have.
    EXPECT_EQ(count(" 500 "), count(" - auth=yes 500 ") + count(" - auth=no 500 "));
}

INSTANTIATE_TEST_SUITE_P(Access, ExchangelibTest, ::testing::Values("impersonation", "delegate"));

// 5 users (one without mail); their mailboxes are alice's and bob's.
std::string UsersJson() {
    std::string users;
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        const std::string upn = "user" + n + "@velmorantest.onmicrosoft.com";
        if (!users.empty()) users += ",";
        users += "{\"id\":\"00000000-0000-0000-0000-00000000000" + n +
                 "\",\"userPrincipalName\":\"" + upn + "\",\"displayName\":\"User " + n + "\"," +
                 (i == 3 ? std::string("\"mail\":null,\"mailbox\":null")
                         : "\"mail\":\"" + upn + "\",\"mailbox\":\"" + (i % 2 ? "alice" : "bob") +
                               "\"") +
                 "}";
    }
    return "{\"users\":[" + users + "]}";
}

class MsalTest : public ::testing::TestWithParam<const char*> {};

// A token by the application's secret and by its certificate; then /users paged, one folder
// read with its extended property expanded, and one $batch, all through requests.
TEST_P(MsalTest, SignsInAndReadsUsersAFolderAndABatch) {
    TempDir dir;
    BuildServer(dir / "cloud.sqlite");
    GraphOptions options;
    options.database = dir / "cloud.sqlite";
    options.mailDomains = {"velmorantest.onmicrosoft.com"};
    options.usersJson = UsersJson();
    TestGraph graph(options);
    const std::string how = GetParam();
    std::vector<std::string> args = {Script("msal_client.py"),
                                     "--base",
                                     graph.BaseUrl(),
                                     "--tenant",
                                     options.tenantName,
                                     "--client-id",
                                     options.clientId,
                                     "--mailbox",
                                     "user1@velmorantest.onmicrosoft.com"};
    if (how == "secret") {
        WriteFileBytes(dir / "secret", options.clientSecret);
        args.insert(args.end(), {"--secret-file", (dir / "secret").string()});
    } else {
        args.insert(args.end(), {"--key", graph.ClientKeyFile().string(), "--certificate",
                                 graph.ClientCertificateFile().string()});
    }
    const ClientRun run = RunClient(dir.Path(), graph.CaFile(), args);
    ASSERT_EQ(run.exit, 0) << run.output << graph.Output();
    EXPECT_TRUE(run.Line("TOKEN").starts_with("Bearer ")) << run.output;
    EXPECT_EQ(run.Line("USERS"), "5 3");
    EXPECT_EQ(run.Line("FOLDER"),
              "Top_of_Information_Store " + ldif::Base64(std::string(kOstBytes, 7)));
    EXPECT_EQ(run.Line("BATCH"), "1=200 2=404");
    const std::string log = graph.RequestLogText();
    EXPECT_NE(log.find("/oauth2/v2.0/token 200 credential=" + how), std::string::npos) << log;
    EXPECT_NE(log.find("/v2.0/.well-known/openid-configuration 200"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Credential, MsalTest, ::testing::Values("secret", "certificate"));

}  // namespace
}  // namespace velmoran::testing
