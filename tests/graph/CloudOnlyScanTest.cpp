// An organisation that lives in Microsoft 365 alone, scanned as the window runs it: the server
// field names the tenant, the user name the application id, the password its secret (or
// nothing, for the certificate of microsoft365.conf). The real Graph emulator pages the
// tenant's users and serves their mailboxes from its server database over HTTPS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/graph/TenantTransport.h"
#include "platform/messaging/Transport.h"
#include "scan/CredentialCheck.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/MemoryProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/graph/TestGraph.h"
#include "tools/process/Spawn.h"

namespace {

using namespace velmoran;
using namespace velmoran::testing;

constexpr const char* kMailDomain = "cloud.test";

// What a user of the tenant is.
enum class User {
    Ost,          // a mailbox whose Top of Information Store has the identifier
    NonOst,       // one without it
    NoTop,        // a mailbox without a Top of Information Store
    Hidden,       // Ost, hidden from the address lists (showInAddressList false)
    Disabled,     // NonOst, the account disabled (as a shared mailbox's is)
    NoMailbox,    // no mailbox and no address: not a mailbox at all
    AddressOnly,  // an address but no mailbox (an unlicensed user)
    Guest,        // a guest: an address outside the tenant, no mailbox in it
};

struct TenantUser {
    std::string account;
    User kind;
};

std::string Address(const std::string& account) {
    return account + "@" + kMailDomain;
}

// Twelve users, in userPrincipalName order; three to a page, so four pages.
const std::vector<TenantUser> kUsers = {
    {"adele", User::Ost},         {"alex", User::NonOst},  {"bianca", User::Hidden},
    {"carl", User::NoMailbox},    {"diego", User::NoTop},  {"emma", User::Disabled},
    {"felix", User::AddressOnly}, {"grace", User::Ost},    {"henry", User::NonOst},
    {"irene", User::Ost},         {"jonas", User::NonOst}, {"kim", User::Guest}};
constexpr int kPageSize = 3;

bool HasMailbox(User kind) {
    return kind != User::NoMailbox && kind != User::AddressOnly && kind != User::Guest;
}

// The emulator's server database: a mailbox per user that has one.
std::filesystem::path WriteDatabase(const TempDir& dir) {
    const std::filesystem::path file = dir / "tenant.sqlite";
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXO01", error);
    if (!b) throw std::runtime_error(error);
    for (const TenantUser& u : kUsers) {
        if (!HasMailbox(u.kind)) continue;
        const std::int64_t id = b->AddMailbox("/o=Cloud/cn=" + u.account, u.account, u.account);
        const std::int64_t root = b->RootFolder(id);
        if (u.kind == User::NoTop) {
            b->AddFolder(id, root, "Inbox", std::nullopt);
            continue;
        }
        const bool ost = u.kind == User::Ost || u.kind == User::Hidden;
        b->MarkIpmSubtree(
            b->AddFolder(id, root, "Top of Information Store",
                         ost ? std::optional<std::string>("OST-" + u.account) : std::nullopt));
    }
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

// The tenant's users file (tools/graphemulator/Tenant.h).
std::string UsersJson() {
    std::string json = "{\"users\": [";
    int n = 0;
    for (const TenantUser& u : kUsers) {
        char id[48];
        std::snprintf(id, sizeof id, "7a1c0000-0000-4000-8000-%012d", ++n);
        json +=
            std::string(n > 1 ? "," : "") + "{\"id\": \"" + id + "\", \"userPrincipalName\": \"" +
            u.account + "@velmorantest.onmicrosoft.com\", \"displayName\": \"" + u.account +
            "\", \"mail\": " +
            (u.kind == User::NoMailbox ? std::string("null") : "\"" + Address(u.account) + "\"") +
            ", \"mailbox\": " +
            (HasMailbox(u.kind) ? "\"" + u.account + "\"" : std::string("null")) +
            ", \"showInAddressList\": " + (u.kind == User::Hidden ? "false" : "true") +
            ", \"accountEnabled\": " + (u.kind == User::Disabled ? "false" : "true") +
            ", \"userType\": " + (u.kind == User::Guest ? "\"Guest\"" : "\"Member\"") + "}";
    }
    return json + "]}";
}

class CloudOnlyScanTest : public ScanLabTest {
protected:
    void SetUp() override {
        ScanLabTest::SetUp();
        graph::RegisterTenantTransport();
    }

    GraphOptions Options() const {
        GraphOptions o;
        o.database = m_database;
        o.usersJson = UsersJson();
        o.usersPageSize = kPageSize;
        o.retryAfterSeconds = 0;
        return o;
    }

    // The window's fields for the emulator's tenant and application.
    static void Type(LabWindow& window, const TestGraph& graph, std::string secret) {
        window.server = AnsiToWide(graph.Options().tenantName);
        window.user = AnsiToWide(graph.Options().clientId);
        window.password = AnsiToWide(secret);
    }

    static void Scan(LabWindow& window) {
        EXPECT_EQ(ScanThreadProc(&window), 0u);
        EXPECT_EQ(g_nStop.load(), 0);
    }

    TempDir m_dir;
    std::filesystem::path m_database = WriteDatabase(m_dir);
    MessagingHome m_home;
};

std::vector<std::u16string> Rows(std::initializer_list<std::string> accounts,
                                 const std::string& suffix = "") {
    std::vector<std::u16string> out;
    for (const std::string& a : accounts) out.push_back(AnsiToWide(Address(a) + suffix));
    return out;
}

int UsersPages(const TestGraph& graph) {
    int pages = 0;
    for (const std::string& line : graph.RequestLog())
        if (line.find(" /v1.0/users ") != std::string::npos) ++pages;
    return pages;
}

// The whole organisation over four pages of users, with the secret typed and with the
// certificate of the settings file (and its application id, the user name left empty): each
// mailbox filed as its kind says, in the order Graph lists the users; the user without a mailbox
// and the guest are not listed, the one with an address but no mailbox cannot be logged on to,
// the hidden and the disabled ones are examined (Graph cannot tell the first). No message; the
// temporary profile is gone afterwards.
TEST_F(CloudOnlyScanTest, CloudOnlyOrganisationFillsTheThreeLists) {
    for (const bool certificate : {false, true}) {
        SCOPED_TRACE(certificate ? "certificate" : "secret");
        TestGraph graph(Options());
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        if (certificate) config.WriteCertificateConfig(graph);
        const std::string before = ProfileStoreText();

        LabWindow window;
        Type(window, graph, certificate ? "" : graph.Options().clientSecret);
        // With the certificate, the settings file names the application too.
        if (certificate) window.user.clear();
        EXPECT_TRUE(VerifyCredentials(window));
        Scan(window);

        EXPECT_EQ(window.lists[0], Rows({"adele", "bianca", "grace", "irene"}));
        std::vector<std::u16string> nonOst = Rows({"alex"});
        nonOst.push_back(AnsiToWide(Address("diego") + "  -Failed to open folder."));
        for (const auto& r : Rows({"emma", "henry", "jonas"})) nonOst.push_back(r);
        EXPECT_EQ(window.lists[1], nonOst);
        EXPECT_EQ(window.lists[2], Rows({"felix"}, "  -Login failed."));
        EXPECT_TRUE(m_boxes.Messages().empty());
        EXPECT_EQ(ProfileStoreText(), before);
        EXPECT_GE(UsersPages(graph), 4);
        // The secret went to the token endpoint only, and into no profile.
        EXPECT_EQ(ProfileStoreText().find(graph.Options().clientSecret), std::string::npos);
        EXPECT_EQ(graph.RequestLogText().find(graph.Options().clientSecret), std::string::npos);
    }
}

// Verify for a tenant: the typed application and its secret or certificate against the
// identity platform, then Graph's users list for the permission.
TEST_F(CloudOnlyScanTest, VerifyAnswersWithTheMessageAndItsCause) {
    struct Case {
        const char* what;
        std::string tenant;  // empty: the emulator's name
        std::string user;    // empty: the emulator's application id
        std::string secret;  // "=": the right one
        bool certificateConfig = false;
        bool noConsent = false;
        std::optional<ShownMessage> shown;  // none: verified
        std::string cause;
    };
    const std::optional<ShownMessage> invalid =
        ShownMessage{u"Invalid credentials.", MessageIcon::Error};
    const Case cases[] = {
        {"right secret", "", "", "=", false, false, std::nullopt, ""},
        {"the certificate, no secret typed", "", "", "", true, false, std::nullopt, ""},
        {"the tenant by its id", "5d1f8a3c-2b7e-4f60-9c14-8a2e6b0d3f71", "", "=", false, false,
         std::nullopt, ""},
        {"wrong secret", "", "", "not-the-secret", false, false, invalid, "AADSTS7000215"},
        {"unknown tenant", "nosuch.onmicrosoft.com", "", "=", false, false,
         ShownMessage{u"Invalid domain name.", MessageIcon::Error}, "AADSTS90002"},
        {"no consent", "", "", "=", false, true, invalid, "User.Read.All"},
        {"unknown application", "", "0b9f4c2e-1d3a-4e5f-8a7b-6c5d4e3f2a10", "=", false, false,
         invalid, "client_id"},
        {"user name not an application id", "", "CLOUD\\admin", "=", false, false, invalid,
         "application (client) id"},
        {"no secret, no certificate configured", "", "", "", false, false, invalid,
         "No client secret was typed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphOptions options = Options();
        options.noConsent = c.noConsent;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        if (c.certificateConfig) config.WriteCertificateConfig(graph);
        m_boxes.Clear();

        LabWindow window;
        window.server = AnsiToWide(c.tenant.empty() ? graph.Options().tenantName : c.tenant);
        window.user = AnsiToWide(c.user.empty() ? graph.Options().clientId : c.user);
        window.password = AnsiToWide(c.secret == "=" ? graph.Options().clientSecret : c.secret);
        EXPECT_EQ(VerifyCredentials(window), !c.shown);
        const std::vector<ShownMessage> shown = m_boxes.Messages();
        if (!c.shown) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], *c.shown);
        const std::string detail = WideToAnsi(shown[0].detail);
        EXPECT_NE(detail.find(c.cause), std::string::npos) << detail;
        EXPECT_EQ(detail.find(graph.Options().clientSecret), std::string::npos) << detail;
    }
}

// The identity platform busy for a moment (a 503 with Retry-After, or the connection cut) at
// Verify and at the start of the scan: waited out, the organisation listed and filed as ever,
// no message. Busy for good, or Graph throttling Verify's one request for good: the heading the
// check always shows, the cause saying first that the service is at fault.
TEST_F(CloudOnlyScanTest, ServiceFaultsAtTheStartAreWaitedOutOrNamedFirst) {
    struct Case {
        const char* what;
        int unavailableTokens;
        int cutTokens;
        int throttleFirst;
        bool verified;
        std::string causeStart;
    };
    const Case cases[] = {
        {"one 503 from the token endpoint", 1, 0, 0, true, ""},
        {"one token request cut", 0, 1, 0, true, ""},
        {"the token endpoint unavailable for good", 1000, 0, 0, false,
         "the identity platform is unavailable (503)"},
        {"Graph throttling for good", 0, 0, 1000, false, "Graph throttled the requests"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphOptions options = Options();
        options.unavailableTokens = c.unavailableTokens;
        options.cutTokens = c.cutTokens;
        options.throttleFirst = c.throttleFirst;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        m_boxes.Clear();

        LabWindow window;
        Type(window, graph, graph.Options().clientSecret);
        EXPECT_EQ(VerifyCredentials(window), c.verified);
        std::vector<ShownMessage> shown = m_boxes.Messages();
        if (!c.verified) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], (ShownMessage{u"Invalid credentials.", MessageIcon::Error}));
            const std::string detail = WideToAnsi(shown[0].detail);
            EXPECT_EQ(detail.rfind(c.causeStart, 0), 0u) << detail;
            continue;
        }
        EXPECT_TRUE(shown.empty());
        // The scan's own sign-in meets the fault again at its start.
        TestGraph again(options);
        GraphEnvironment againEnvironment(again);
        Scan(window);
        EXPECT_TRUE(m_boxes.Messages().empty());
        EXPECT_EQ(window.lists[0], Rows({"adele", "bianca", "grace", "irene"}));
        EXPECT_EQ(window.lists[2], Rows({"felix"}, "  -Login failed."));
    }
}

// A users page whose next link leaves Graph's origin, or leads back to a page already read,
// fails the listing on whatever page it comes: nothing is examined, and the cause says why.
TEST_F(CloudOnlyScanTest, ANextLinkElsewhereOrBackFailsTheListing) {
    struct Case {
        const char* mode;
        const char* cause;
    };
    for (const Case& c : {Case{"elsewhere", "another host"}, Case{"back", "lead back"}}) {
        SCOPED_TRACE(c.mode);
        GraphOptions options = Options();
        options.badNextLinkPage = 3;
        options.badNextLinkMode = c.mode;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        m_boxes.Clear();

        LabWindow window;
        Type(window, graph, graph.Options().clientSecret);
        Scan(window);
        const std::vector<ShownMessage> shown = m_boxes.Messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], (ShownMessage{u"The directory search for mailboxes failed.",
                                          MessageIcon::Error}));
        const std::string detail = WideToAnsi(shown[0].detail);
        EXPECT_NE(detail.find(c.cause), std::string::npos) << detail;
        for (const auto& list : window.lists) EXPECT_TRUE(list.empty());
        // Nothing was asked of the other host, and no page twice.
        EXPECT_EQ(UsersPages(graph), 3);
    }
}

// The users' pages fail on page 3 (an answer of 503 each time, or the connection cut): the
// mailboxes of the first two pages are examined and the end says the lists are incomplete, as
// after a cut-short directory search; on page 1 the search fails and nothing is examined.
TEST_F(CloudOnlyScanTest, UsersPagingCutShortEndsHonestly) {
    struct Case {
        const char* what;
        int page;
        std::string mode;
    };
    for (const Case& c : {Case{"page 3 unavailable", 3, "503"}, Case{"page 3 cut off", 3, "cut"},
                          Case{"page 1 unavailable", 1, "503"}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options = Options();
        options.failUsersPage = c.page;
        options.failUsersPageMode = c.mode;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        m_boxes.Clear();

        LabWindow window;
        Type(window, graph, graph.Options().clientSecret);
        Scan(window);
        const std::vector<ShownMessage> shown = m_boxes.Messages();
        ASSERT_EQ(shown.size(), 1u);
        if (c.page == 1) {
            EXPECT_EQ(shown[0], (ShownMessage{u"The directory search for mailboxes failed.",
                                              MessageIcon::Error}));
            for (const auto& list : window.lists) EXPECT_TRUE(list.empty());
            continue;
        }
        // Six users on the first two pages, five of them with a mailbox.
        EXPECT_EQ(shown[0],
                  (ShownMessage{u"The directory search ended early after 5 mailboxes, so the "
                                u"lists are incomplete.",
                                MessageIcon::Error}));
        EXPECT_NE(WideToAnsi(shown[0].detail).find("users"), std::string::npos)
            << WideToAnsi(shown[0].detail);
        EXPECT_EQ(window.lists[0], Rows({"adele", "bianca"}));
        std::vector<std::u16string> nonOst = Rows({"alex"});
        nonOst.push_back(AnsiToWide(Address("diego") + "  -Failed to open folder."));
        nonOst.push_back(AnsiToWide(Address("emma")));
        EXPECT_EQ(window.lists[1], nonOst);
        EXPECT_TRUE(window.lists[2].empty());
    }
}

// A stop while the users are being listed (every request answered slowly): the scan ends
// promptly, the lists keep what they showed, and nothing is left waiting.
TEST_F(CloudOnlyScanTest, StopDuringTheListingEndsPromptly) {
    GraphOptions options = Options();
    options.usersPageSize = 1;
    options.delayMs = 300;
    TestGraph graph(options);
    GraphEnvironment environment(graph);

    LabWindow window;
    Type(window, graph, graph.Options().clientSecret);
    window.lists[0] = {u"shown before"};
    const DWORD result =
        WithinWatchdog([&] { return ScanThreadProc(&window); }, std::chrono::milliseconds(1500),
                       [] { RequestStop(); }, std::chrono::seconds(30));
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_EQ(window.lists[0], std::vector<std::u16string>{u"shown before"});
    EXPECT_TRUE(m_boxes.Messages().empty());
    // Fewer pages than the users' were asked for.
    EXPECT_LT(UsersPages(graph), static_cast<int>(kUsers.size()));
}

// A stop while Verify waits for a slow identity platform (the window closing), and one while it
// waits for Graph's answer to its one-user read: the check gives up at once, says nothing and
// answers false.
TEST_F(CloudOnlyScanTest, StopDuringVerifyGivesTheCheckUp) {
    struct Case {
        const char* what;
        int delayMs;
        std::chrono::milliseconds stopAfter;
    };
    for (const Case& c : {Case{"the token request", 20000, std::chrono::milliseconds(500)},
                          Case{"the users read", 1000, std::chrono::milliseconds(1500)}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options = Options();
        options.delayMs = c.delayMs;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        m_boxes.Clear();

        LabWindow window;
        Type(window, graph, graph.Options().clientSecret);
        const bool verified = WithinWatchdog([&] { return VerifyCredentials(window); }, c.stopAfter,
                                             [] { RequestStop(); }, std::chrono::seconds(15));
        EXPECT_FALSE(verified);
        EXPECT_TRUE(m_boxes.Messages().empty());
        g_nStop.store(0);
    }
}

// SIGTERM to velmoran-scan while the cloud check waits, for the identity platform and then for
// Graph's one-user read: the run ends within seconds as stopped, whatever the wait.
TEST_F(CloudOnlyScanTest, SigtermEndsEveryWaitOfTheCloudCheck) {
    struct Case {
        const char* what;
        int delayMs;
        std::chrono::milliseconds signalAfter;
    };
    for (const Case& c : {Case{"the token request", 20000, std::chrono::milliseconds(500)},
                          Case{"the users read", 1500, std::chrono::milliseconds(2200)}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options = Options();
        options.delayMs = c.delayMs;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        const std::filesystem::path secret = m_dir / "sigterm-secret";
        WriteFileBytes(secret, graph.Options().clientSecret + "\n");
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        velmoran::process::ChildSetup setup;
        setup.log = m_dir / "sigterm.log";
        setup.dieWithParent = true;
        const pid_t pid = velmoran::process::Spawn(
            {std::string(std::getenv("VELMORAN_BINARY_DIR")) + "/bin/velmoran-scan", "--server",
             graph.Options().tenantName, "--user", graph.Options().clientId, "--password-file",
             secret.string(), "--output", (m_dir / "sigterm-out").string()},
            setup);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(c.signalAfter);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        const auto signalled = std::chrono::steady_clock::now();
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "velmoran-scan outlived SIGTERM by 10 s\n"
                   << ReadFileBytes(m_dir / "sigterm.log");
        }
        ASSERT_TRUE(WIFEXITED(status)) << ReadFileBytes(m_dir / "sigterm.log");
        EXPECT_EQ(WEXITSTATUS(status), 3) << ReadFileBytes(m_dir / "sigterm.log");
    }
}

// A mistyped secret of a letter or two that also occurs in the marker that hides it in the
// identity platform's answer: refused at once with the platform's cause, the secret hidden.
TEST_F(CloudOnlyScanTest, AShortMistypedSecretIsRefusedPromptlyWithItsCause) {
    TestGraph graph(Options());
    GraphEnvironment environment(graph);
    for (const char* secret : {"e", "d", "hi", "(hidden)"}) {
        SCOPED_TRACE(secret);
        m_boxes.Clear();
        LabWindow window;
        Type(window, graph, secret);
        const bool verified = WithinWatchdog([&] { return VerifyCredentials(window); }, {}, nullptr,
                                             std::chrono::seconds(20));
        EXPECT_FALSE(verified);
        const std::vector<ShownMessage> shown = m_boxes.Messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], (ShownMessage{u"Invalid credentials.", MessageIcon::Error}));
        EXPECT_NE(WideToAnsi(shown[0].detail).find("client secret"), std::string::npos)
            << WideToAnsi(shown[0].detail);
    }
}

// velmoran-scan as a child process for the tenant, with the secret in a password file and
// with no password (the certificate of the settings file that --config names, which names the
// application too): the same three lists in its reports, and exit status 4 (every mailbox
// examined, the tenant's refusals on Errors).
TEST_F(CloudOnlyScanTest, CommandLineScansTheTenant) {
    for (const bool certificate : {false, true}) {
        SCOPED_TRACE(certificate ? "certificate" : "secret file");
        TestGraph graph(Options());
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        if (certificate) config.WriteCertificateConfig(graph);
        const std::filesystem::path out = m_dir / (certificate ? "out-cert" : "out-secret");
        // With the certificate the settings name the application, so no --user is needed.
        std::vector<std::string> args = {
            std::string(std::getenv("VELMORAN_BINARY_DIR")) + "/bin/velmoran-scan",
            "--verbose",
            "--server",
            graph.Options().tenantName,
            "--output",
            out.string()};
        if (!certificate) args.insert(args.end(), {"--user", graph.Options().clientId});
        if (certificate) {
            // Named by --config from a folder of its own; none is left where it is searched.
            const std::filesystem::path named = m_dir / "named-settings";
            std::filesystem::rename(config.Path() / "velmoran", named);
            args.insert(args.end(), {"--config", (named / "microsoft365.conf").string()});
        }
        if (!certificate) {
            const std::filesystem::path secret = m_dir / "secret";
            WriteFileBytes(secret, graph.Options().clientSecret + "\n");
            ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
            args.insert(args.end(), {"--password-file", secret.string()});
        }
        velmoran::process::ChildSetup setup;
        setup.log = m_dir / "cli.log";
        setup.dieWithParent = true;
        const int status = velmoran::process::WaitForExit(velmoran::process::Spawn(args, setup));
        const std::string log = ReadFileBytes(m_dir / "cli.log");
        ASSERT_EQ(status, 4) << log;
        EXPECT_EQ(log.find(graph.Options().clientSecret), std::string::npos);
        // The trace tells every request with its status and time, and never a credential: no
        // token or signed assertion (JSON web tokens start "eyJ"), no header that carries one.
        for (const std::string& request :
             {"POST " + graph.BaseUrl() + "/" + graph.Options().tenantName +
                  "/oauth2/v2.0/token 200 (",
              "GET " + graph.BaseUrl() + "/v1.0/users?",
              "POST " + graph.BaseUrl() + "/v1.0/$batch 200 ("}) {
            EXPECT_NE(log.find(request), std::string::npos) << request << "\n" << log;
        }
        EXPECT_NE(log.find("velmoran-scan: step: Examining mailboxes (the step before took "),
                  std::string::npos)
            << log;
        for (const char* credential : {"eyJ", "Bearer", "Authorization", "client_assertion"})
            EXPECT_EQ(log.find(credential), std::string::npos) << credential << "\n" << log;
        // Each report holds its rows in the order the window shows them.
        const auto inOrder = [&](const char* report, std::vector<std::string> rows) {
            const std::string text = ReadFileBytes(out / report);
            std::size_t at = 0;
            for (const std::string& row : rows) {
                at = text.find(row, at);
                EXPECT_NE(at, std::string::npos) << report << ": " << row << "\n" << text;
                if (at == std::string::npos) return;
            }
        };
        inOrder("ost-users.csv",
                {Address("adele"), Address("bianca"), Address("grace"), Address("irene")});
        inOrder("non-ost-users.csv",
                {Address("alex"), Address("diego") + "  -Failed to open folder.", Address("emma"),
                 Address("henry"), Address("jonas")});
        inOrder("errors.csv", {Address("felix") + "  -Login failed."});
        EXPECT_EQ(ReadFileBytes(out / "ost-users.csv").find("carl"), std::string::npos);
    }
}

// What a tenant's run leaves in memory: velmoran-scan as built with a probe that, once the run
// is over, reads its own writable mappings (/proc/self/maps, /proc/self/mem) for the client
// secret (as typed, in UTF-16, form-encoded) and for the bearer tokens the identity platform
// handed out (the start of their payload, which names the application; the test never sees a
// token itself).
TEST_F(CloudOnlyScanTest, NoSecretOrTokenIsLeftInMemoryAfterARun) {
    if (!velmoran::testing::kProbeApplies)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks";
    GraphOptions options = Options();
    options.clientSecret = "Cl1ent~Secret.Value+/=";
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    const std::filesystem::path secret = m_dir / "probe-secret";
    WriteFileBytes(secret, options.clientSecret + "\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // nlohmann writes the payload's keys in order: "appid" comes first.
    const std::string payload = R"({"appid":")" + options.clientId + R"(","appidacr":"1")";
    const std::string tokenStart = velmoran::testing::Base64UrlPrefix(payload);
    const std::filesystem::path needles = m_dir / "needles";
    velmoran::testing::WriteProbeNeedles(
        needles, {{"client-secret", options.clientSecret},
                  {"client-secret-utf16", velmoran::testing::Utf16Le(options.clientSecret)},
                  {"client-secret-form", "Cl1ent~Secret.Value%2B%2F%3D"},
                  {"bearer-token", tokenStart}});
    const std::filesystem::path out = m_dir / "probe-out";
    velmoran::process::ChildSetup setup;
    setup.log = m_dir / "probe.log";
    setup.dieWithParent = true;
    setup.environment =
        velmoran::process::EnvironmentWith({"VELMORAN_MEMORY_PROBE=" + needles.string()});
    const int status = velmoran::process::WaitForExit(velmoran::process::Spawn(
        {std::string(std::getenv("VELMORAN_BINARY_DIR")) + "/bin/velmoran-scan-memory-probe",
         "--server", options.tenantName, "--user", options.clientId, "--password-file",
         secret.string(), "--output", out.string()},
        setup));
    const std::string log = ReadFileBytes(m_dir / "probe.log");
    ASSERT_EQ(status, 4) << log;  // a mailbox of the tenant is on Errors
    const velmoran::testing::ProbeResult probe = velmoran::testing::ReadProbeOutput(log);
    ASSERT_TRUE(probe.probed) << log;
    EXPECT_EQ(probe.found, std::vector<std::string>{}) << log;
}

}  // namespace
