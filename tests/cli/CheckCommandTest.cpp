// velmoran-scan --check against a hybrid organisation laid out as real ones are: the domain
// controller (a real slapd) found through its DNS record, the Exchange server (the Exchange
// emulator over EWS) under another host name, and Microsoft 365 (the Graph emulator). Each case
// breaks one piece; its line names the cause and the fix while the other pieces still run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CheckCommand.h"
#include "cli/Console.h"
#include "cli/ScanCommand.h"
#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/graph/TenantTransport.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/GraphScanLab.h"
#include "tests/support/graph/TestGraph.h"
#include "tests/support/resolver/FakeDns.h"

namespace {

using namespace velmoran;
using namespace velmoran::testing;

constexpr const char* kCloudDomain = "cloud.test";
constexpr const char* kControllerHost = "dc1.example.test";
// The Exchange server's name: nss_wrapper gives it 127.0.0.1, where nothing answers LDAP.
constexpr const char* kExchangeHost = "exch01.example.test";
// Microsoft 365's sign-in and Graph, a third host name.
constexpr const char* kCloudHost = "m365.example.test";

enum class Broken {
    Nothing,
    NoSrvRecord,
    SilentController,
    NoImpersonationRight,
    NoSpn,
    NoSettingsFile,
    NoMailRead
};

struct Expected {
    std::string state;  // "ok", "FAILED" or "not needed"
    std::string part;   // a part of the line, its fix for a failure
};

struct Case {
    const char* name;
    Broken broken;
    int exitStatus;
    std::map<std::string, Expected> pieces;
};

const Expected kOk{"ok", ""};

std::filesystem::path WriteCloudDatabase(const TempDir& dir) {
    const std::filesystem::path file = dir / "cloud.sqlite";
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXO01", error);
    if (!b) throw std::runtime_error(error);
    const std::int64_t id = b->AddMailbox(LabDn("cost"), "cost", "cost");
    b->MarkIpmSubtree(b->AddFolder(id, b->RootFolder(id), "Top of Information Store", "OST-cost"));
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

class CheckCommandTest : public GraphScanLabTest {
protected:
    // The pieces' lines of one check, by piece.
    std::map<std::string, std::string> Check(
        const std::u16string& password, int& status, const std::string& server = kExchangeHost,
        const std::string& user = "example.test\\administrator") {
        const std::filesystem::path passwordFile = m_dir / "password";
        WriteFileBytes(passwordFile, WideToAnsi(password) + "\n");
        ::chmod(passwordFile.c_str(), 0600);
        cli::ScanOptions options;
        options.server = server;
        options.user = user;
        options.passwordFile = passwordFile.string();
        const std::filesystem::path outFile = m_dir / "out.txt";
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((m_dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        {
            cli::Console outConsole(out);
            cli::Console errConsole(err);
            status = cli::RunCheckCommand(options, outConsole, errConsole);
        }
        ::close(out);
        ::close(err);
        std::map<std::string, std::string> lines;
        std::istringstream text(ReadFileBytes(outFile));
        for (std::string line; std::getline(text, line);) {
            m_output += line + "\n";
            // A line written to a file starts with its time.
            if (!line.empty() && line[0] >= '0' && line[0] <= '9')
                line.erase(0, line.find(' ') + 1);
            lines[line.substr(0, line.find(':'))] = line;
        }
        return lines;
    }

    TempDir m_dir;
    std::string m_output;
};

TEST_F(CheckCommandTest, EachBrokenPieceNamesItsCauseAndFixWhileTheOthersRun) {
    const Expected impersonation{"FAILED", "ApplicationImpersonation"};
    const Case cases[] = {
        {"everything works",
         Broken::Nothing,
         0,
         {{"DNS", kOk},
          {"Domain controller", kOk},
          {"Directory", kOk},
          {"Exchange", kOk},
          {"Microsoft 365", kOk}}},
        {"no SRV record",
         Broken::NoSrvRecord,
         1,
         {{"DNS", {"FAILED", "/etc/resolv.conf"}},
          {"Domain controller", {"FAILED", "not tried"}},
          {"Directory", {"FAILED", "No domain controller record"}},
          {"Exchange", {"ok", "no mailbox was listed"}},
          {"Microsoft 365", {"not needed", ""}}}},
        {"domain controller silent",
         Broken::SilentController,
         1,
         {{"DNS", kOk},
          {"Domain controller", {"FAILED", "TCP 389"}},
          {"Directory", {"FAILED", "timed out"}},
          {"Exchange", {"ok", "no mailbox was listed"}},
          {"Microsoft 365", {"not needed", ""}}}},
        {"no impersonation right",
         Broken::NoImpersonationRight,
         1,
         {{"DNS", kOk},
          {"Domain controller", kOk},
          {"Directory", kOk},
          {"Exchange", impersonation},
          {"Microsoft 365", kOk}}},
        {"no SPN",
         Broken::NoSpn,
         1,
         {{"DNS", kOk},
          {"Domain controller", kOk},
          {"Directory", kOk},
          {"Exchange", {"FAILED", "HTTP/exch01.example.test"}},
          {"Microsoft 365", {"FAILED", "Exchange logon"}}}},
        {"no microsoft365.conf",
         Broken::NoSettingsFile,
         1,
         {{"DNS", kOk},
          {"Domain controller", kOk},
          {"Directory", kOk},
          {"Exchange", kOk},
          {"Microsoft 365",
           {"FAILED", "describe it in $XDG_CONFIG_HOME/velmoran/microsoft365.conf"}}}},
        {"Mail.Read missing",
         Broken::NoMailRead,
         1,
         {{"DNS", kOk},
          {"Domain controller", kOk},
          {"Directory", kOk},
          {"Exchange", kOk},
          {"Microsoft 365", {"FAILED", "application permission Mail.Read"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_output.clear();
        // The directory: one mailbox on the Exchange server, one in Exchange Online.
        dirserver::Options directoryOptions;
        directoryOptions.dnsNames = {kControllerHost};
        dirserver::Recipient alpha = Mailbox("alpha");
        alpha.mail = "alpha@velmoran.test";
        dirserver::Recipient cost = Mailbox("cost");
        cost.mail = std::string("cost@") + kCloudDomain;
        cost.recipientTypeDetails = "2147483648";
        // slapd runs without the test's name-service wrappers.
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string savedPreload = preload ? preload : "";
        ::unsetenv("LD_PRELOAD");
        std::optional<TestDirectory> directory;
        directory.emplace(std::vector<dirserver::Recipient>{alpha, cost}, directoryOptions);
        if (!savedPreload.empty()) ::setenv("LD_PRELOAD", savedPreload.c_str(), 1);

        FakeDns dns;
        PlainListener silent(PlainListener::Answer::Silent);
        if (c.broken == Broken::SilentController) {
            dns.Srv("_ldap._tcp.dc._msdcs.example.test", "127.0.0.1", silent.Port());
            directory::SetWaitLimit(std::chrono::milliseconds(1500));
        } else if (c.broken != Broken::NoSrvRecord) {
            dns.Srv("_ldap._tcp.dc._msdcs.example.test", kControllerHost,
                    directory->Server().LdapPort());
        }

        MessagingHome home;
        ExchangeOptions exchange;
        exchange.certificateNames = {kExchangeHost, "localhost"};
        exchange.serviceHost = kExchangeHost;
        exchange.netbiosDomain = "EXAMPLE";
        exchange.dnsDomain = "example.test";
        // An EWS virtual directory that offers Kerberos alone, while the account has no
        // ticket (its directory is no Active Directory): the HTTP/ service principal is wanted.
        if (c.broken == Broken::NoSpn) exchange.challengeHeaders = {"Negotiate"};
        LabServer server(home, Reach::Ews, kAdminPassword, exchange);
        WriteLabServer(server.File(),
                       {{"alpha",
                         c.broken == Broken::NoImpersonationRight ? Box::NoAdminRight : Box::Ost,
                         {}}});
        server.Serve();
        ::setenv("VELMORAN_EXCHANGE_URL",
                 ("https://" + std::string(kExchangeHost) + ":" +
                  std::to_string(server.Exchange()->Port()))
                     .c_str(),
                 1);

        TempDir cloudDir;
        GraphOptions graphOptions;
        graphOptions.database = WriteCloudDatabase(cloudDir);
        graphOptions.mailDomains = {kCloudDomain};
        graphOptions.noConsent = c.broken == Broken::NoMailRead;
        graphOptions.certificateNames = {kCloudHost};
        TestGraph graph(graphOptions);
        GraphEnvironment graphEnvironment(graph);
        const std::string cloudUrl =
            "https://" + std::string(kCloudHost) + ":" + std::to_string(graph.Port());
        ::setenv("VELMORAN_GRAPH_URL", cloudUrl.c_str(), 1);
        ::setenv("VELMORAN_M365_LOGIN_URL", cloudUrl.c_str(), 1);
        TrustBothEmulators(m_dir.Path(), *server.Exchange(), graph);
        M365ConfigHome config;
        if (c.broken != Broken::NoSettingsFile) config.WriteSecretConfig(graphOptions);

        int status = -1;
        const auto lines = Check(kAdminPasswordW, status);
        directory::SetWaitLimit(std::chrono::milliseconds(0));
        EXPECT_EQ(status, c.exitStatus) << m_output;
        EXPECT_EQ(lines.size(), c.pieces.size()) << m_output;
        for (const auto& [piece, expected] : c.pieces) {
            SCOPED_TRACE(piece);
            const auto line = lines.find(piece);
            ASSERT_NE(line, lines.end()) << m_output;
            EXPECT_EQ(line->second.rfind(piece + ": " + expected.state + ":", 0), 0u)
                << line->second;
            EXPECT_NE(line->second.find(expected.part), std::string::npos) << line->second;
            if (expected.state == "FAILED" && line->second.find("not tried") == std::string::npos) {
                EXPECT_NE(line->second.find(" Fix: "), std::string::npos) << line->second;
            }
        }
        // The check writes no report and leaves no profile behind.
        EXPECT_EQ(ProfileNames(), std::vector<std::string>{});
        ::unsetenv("VELMORAN_EXCHANGE_URL");
    }
}

// An organisation in Microsoft 365 alone: the tenant typed as the server, the application's id
// and secret; its pieces are the sign-in, the users listing and one mailbox.
TEST_F(CheckCommandTest, ATenantIsCheckedPieceByPieceOverGraph) {
    graph::RegisterTenantTransport();
    TempDir cloudDir;
    for (const bool consent : {true, false}) {
        SCOPED_TRACE(consent ? "consented" : "no consent");
        m_output.clear();
        GraphOptions options;
        options.database = WriteCloudDatabase(cloudDir);
        options.mailDomains = {kCloudDomain};
        options.usersJson =
            "{\"users\": [{\"id\": \"7a1c0000-0000-4000-8000-000000000001\", "
            "\"userPrincipalName\": \"cost@velmorantest.onmicrosoft.com\", \"displayName\": "
            "\"cost\", \"mail\": \"cost@cloud.test\", \"mailbox\": \"cost\", "
            "\"showInAddressList\": true, \"accountEnabled\": true, \"userType\": \"Member\"}]}";
        options.noConsent = !consent;
        options.certificateNames = {kCloudHost};
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        const std::string cloudUrl =
            "https://" + std::string(kCloudHost) + ":" + std::to_string(graph.Port());
        ::setenv("VELMORAN_GRAPH_URL", cloudUrl.c_str(), 1);
        ::setenv("VELMORAN_M365_LOGIN_URL", cloudUrl.c_str(), 1);
        M365ConfigHome config;
        config.WriteSecretConfig(options);

        int status = -1;
        const auto lines =
            Check(AnsiToWide(options.clientSecret), status, options.tenantName, options.clientId);
        EXPECT_EQ(status, consent ? 0 : 1) << m_output;
        const auto signIn = lines.find("Microsoft 365 sign-in");
        ASSERT_NE(signIn, lines.end()) << m_output;
        if (consent) {
            for (const char* piece :
                 {"Microsoft 365 sign-in", "Microsoft 365 users", "Microsoft 365 mailbox"}) {
                const auto line = lines.find(piece);
                ASSERT_NE(line, lines.end()) << m_output;
                EXPECT_EQ(line->second.rfind(std::string(piece) + ": ok:", 0), 0u) << m_output;
            }
        } else {
            EXPECT_EQ(signIn->second.rfind("Microsoft 365 sign-in: FAILED:", 0), 0u) << m_output;
            EXPECT_NE(
                signIn->second.find(" Fix: grant the application the Microsoft Graph application "
                                    "permission User.Read.All"),
                std::string::npos)
                << m_output;
            const auto mailbox = lines.find("Microsoft 365 mailbox");
            ASSERT_NE(mailbox, lines.end()) << m_output;
            EXPECT_EQ(mailbox->second.rfind("Microsoft 365 mailbox: FAILED: not tried", 0), 0u)
                << m_output;
        }
    }
}

}  // namespace
