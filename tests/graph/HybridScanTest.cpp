// A hybrid organisation scanned as the window runs it: the directory (a real slapd) lists
// mailboxes of the typed server and cloud mailboxes (RemoteUserMailbox, or forwarding to a
// tenant's mail.onmicrosoft.com address); the first are read from the emulated server, the
// others over HTTPS from the real Graph emulator with the application's secret.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/graph/GraphRemote.h"
#include "platform/graph/M365Config.h"
#include "platform/messaging/Transport.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/TestGraph.h"

namespace {

using namespace velmoran;
using velmoran::testing::Box;
using velmoran::testing::GraphEnvironment;
using velmoran::testing::GraphOptions;
using velmoran::testing::LabDn;
using velmoran::testing::LabMailbox;
using velmoran::testing::LabServer;
using velmoran::testing::LabWindow;
using velmoran::testing::M365ConfigHome;
using velmoran::testing::MessagingHome;
using velmoran::testing::Reach;
using velmoran::testing::TempDir;
using velmoran::testing::TestDirectory;
using velmoran::testing::TestGraph;

constexpr const char* kCloudDomain = "cloud.test";
constexpr const char* kRemoteType = "2147483648";

// What a cloud mailbox is in the emulator's server database.
enum class Cloud { Ost, NonOst, NoIpmSubtree, NotEnabled, AccessDenied, Unknown };

struct CloudBox {
    std::string account;
    Cloud kind;
    bool byTargetAddress = false;  // marked remote by targetAddress rather than its type
};

std::string CloudAddress(const std::string& account) {
    return account + "@" + kCloudDomain;
}

// The emulator's server database: each cloud mailbox but the unknown one, its msgfolderroot
// the marked IPM subtree (with the identifier for Ost); "Ordner" is the mailbox of another
// language.
std::filesystem::path WriteCloudDatabase(const TempDir& dir, const std::vector<CloudBox>& boxes) {
    const std::filesystem::path file = dir / "cloud.sqlite";
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXO01", error);
    if (!b) throw std::runtime_error(error);
    for (const CloudBox& c : boxes) {
        if (c.kind == Cloud::Unknown) continue;
        const std::int64_t id = b->AddMailbox(LabDn(c.account), c.account, c.account);
        const std::int64_t root = b->RootFolder(id);
        if (c.kind == Cloud::NoIpmSubtree) {
            b->AddFolder(id, root, "Inbox", "OST-" + c.account);
            continue;
        }
        const std::string name = c.account == "ordner" ? "Oberste Ebene des Informationsspeichers"
                                                       : "Top of Information Store";
        const std::optional<std::string> ostId =
            c.kind == Cloud::NonOst ? std::nullopt : std::optional<std::string>("OST-" + c.account);
        b->MarkIpmSubtree(b->AddFolder(id, root, name, ostId));
    }
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

class HybridScanTest : public velmoran::testing::ScanLabTest {
protected:
    void SetUp() override {
        ScanLabTest::SetUp();
        graph::RegisterGraphRemoteMailboxes();
    }
    void TearDown() override {
        messaging::RegisterRemoteMailboxes({});
        ScanLabTest::TearDown();
    }
};

// The directory: local and cloud mailboxes interleaved, in this order.
struct Organisation {
    std::vector<LabMailbox> local;
    std::vector<CloudBox> cloud;
    std::vector<dirserver::Recipient> recipients;
};

Organisation MakeOrganisation() {
    Organisation org;
    org.local = {{"alpha", Box::Ost, {}}, {"beta", Box::NonOst, {}}, {"gamma", Box::NoTop, {}}};
    org.cloud = {{"cost", Cloud::Ost},           {"cplain", Cloud::NonOst, true},
                 {"ordner", Cloud::Ost},         {"cnotop", Cloud::NoIpmSubtree},
                 {"crest", Cloud::NotEnabled},   {"cdenied", Cloud::AccessDenied},
                 {"cgone", Cloud::Unknown, true}};
    auto local = [](const std::string& account) {
        dirserver::Recipient r = velmoran::testing::Mailbox(account);
        r.mail = account + "@velmoran.test";
        return r;
    };
    auto cloud = [](const CloudBox& c) {
        dirserver::Recipient r = velmoran::testing::Mailbox(c.account);
        r.mail = CloudAddress(c.account);
        if (c.byTargetAddress)
            r.targetAddress = "SMTP:" + c.account + "@velmorantest.mail.onmicrosoft.com";
        else
            r.recipientTypeDetails = kRemoteType;
        return r;
    };
    org.recipients = {local("alpha"),      cloud(org.cloud[0]), cloud(org.cloud[1]), local("beta"),
                      cloud(org.cloud[2]), cloud(org.cloud[3]), cloud(org.cloud[4]), local("gamma"),
                      cloud(org.cloud[5]), cloud(org.cloud[6])};
    return org;
}

std::vector<std::u16string> Rows(std::initializer_list<std::string> rows) {
    std::vector<std::u16string> out;
    for (const std::string& r : rows) out.push_back(AnsiToWide(r));
    return out;
}

// The whole scan over the window's routine; returns the three lists.
void Scan(TestDirectory& dir, LabWindow& window) {
    window.server = dir.HostPort();
    window.user = velmoran::testing::kAdminUser;
    window.password = velmoran::testing::kAdminPasswordW;
    EXPECT_EQ(ScanThreadProc(&window), 0u);
    EXPECT_EQ(g_nStop.load(), 0);
}

const std::string kLoginFailed = "  -Login failed.";

// Every outcome of a cloud mailbox, also when Graph throttles the first requests (429, then
// 503, with Retry-After): the same lists, in the directory's order, and no message.
TEST_F(HybridScanTest, LocalAndCloudMailboxesFiledInDirectoryOrder) {
    const Organisation org = MakeOrganisation();
    TestDirectory dir(org.recipients);
    MessagingHome home;
    LabServer server(home, Reach::Local, velmoran::testing::kAdminPassword);
    velmoran::testing::WriteLabServer(server.File(), org.local);
    TempDir cloudDir;
    const std::filesystem::path cloudDb = WriteCloudDatabase(cloudDir, org.cloud);

    struct Case {
        const char* what;
        int throttleFirst;
        int unavailable;
    };
    for (const Case& c : {Case{"answered at once", 0, 0}, Case{"throttled, then answered", 2, 0},
                          Case{"unavailable, then answered", 0, 2}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options;
        options.database = cloudDb;
        options.mailDomains = {kCloudDomain};
        options.notEnabledFor = {CloudAddress("crest")};
        options.accessDeniedFor = {CloudAddress("cdenied")};
        options.throttleFirst = c.throttleFirst;
        options.unavailable = c.unavailable;
        options.retryAfterSeconds = 1;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        config.WriteSecretConfig(options);

        LabWindow window;
        Scan(dir, window);
        EXPECT_EQ(window.lists[0], Rows({LabDn("alpha"), LabDn("cost"), LabDn("ordner")}));
        EXPECT_EQ(window.lists[1], Rows({LabDn("cplain"), LabDn("beta"),
                                         LabDn("cnotop") + "  -Failed to open folder.",
                                         LabDn("gamma") + "  -Failed to open folder."}));
        EXPECT_EQ(window.lists[2],
                  Rows({LabDn("crest") + kLoginFailed, LabDn("cdenied") + kLoginFailed,
                        LabDn("cgone") + kLoginFailed}));
        EXPECT_TRUE(m_boxes.Messages().empty());
        // One GET per cloud mailbox, one more per refusal; the local mailboxes never went to
        // Graph.
        int gets = 0;
        for (const std::string& line : graph.RequestLog()) {
            EXPECT_EQ(line.find("@velmoran.test"), std::string::npos) << line;
            if (line.find("/mailFolders/msgfolderroot") != std::string::npos) ++gets;
        }
        EXPECT_EQ(gets, static_cast<int>(org.cloud.size()) + c.throttleFirst + c.unavailable);
    }
}

// Without the settings file the cloud mailboxes cannot be examined: each is "-Login failed.",
// the local ones are filed as ever.
TEST_F(HybridScanTest, WithoutSettingsCloudMailboxesFailToLogIn) {
    const Organisation org = MakeOrganisation();
    TestDirectory dir(org.recipients);
    MessagingHome home;
    LabServer server(home, Reach::Local, velmoran::testing::kAdminPassword);
    velmoran::testing::WriteLabServer(server.File(), org.local);
    M365ConfigHome config;

    LabWindow window;
    Scan(dir, window);
    EXPECT_EQ(window.lists[0], Rows({LabDn("alpha")}));
    EXPECT_EQ(window.lists[1], Rows({LabDn("beta"), LabDn("gamma") + "  -Failed to open folder."}));
    std::vector<std::u16string> errors;
    for (const CloudBox& c : org.cloud)
        errors.push_back(AnsiToWide(LabDn(c.account) + kLoginFailed));
    EXPECT_EQ(window.lists[2], errors);
}

// The open of one cloud mailbox and its cause, for each answer; the cause names what to fix
// and never carries the secret or the token.
TEST_F(HybridScanTest, EachCloudAnswerOpensOrFailsWithItsCause) {
    TempDir cloudDir;
    const std::vector<CloudBox> boxes = {{"cost", Cloud::Ost},
                                         {"cplain", Cloud::NonOst},
                                         {"cnotop", Cloud::NoIpmSubtree},
                                         {"crest", Cloud::NotEnabled},
                                         {"cdenied", Cloud::AccessDenied},
                                         {"cgone", Cloud::Unknown}};
    GraphOptions options;
    options.database = WriteCloudDatabase(cloudDir, boxes);
    options.mailDomains = {kCloudDomain};
    options.notEnabledFor = {CloudAddress("crest")};
    options.accessDeniedFor = {CloudAddress("cdenied")};
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    config.WriteSecretConfig(options);
    graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath());

    struct Case {
        std::string account;
        HRESULT hr;
        std::optional<std::optional<std::string>> ipmOst;  // none: no IPM subtree
        std::string cause;                                 // a part of LastTransportError
    };
    const Case cases[] = {
        {"cost", S_OK, std::optional<std::string>("OST-cost"), ""},
        {"cplain", S_OK, std::optional<std::string>(), ""},
        {"cnotop", S_OK, std::nullopt, ""},
        {"crest", MAPI_E_NOT_FOUND, std::nullopt, "MailboxNotEnabledForRESTAPI"},
        {"cdenied", MAPI_E_NO_ACCESS, std::nullopt, "Mail.Read"},
        {"cgone", MAPI_E_NOT_FOUND, std::nullopt, "ErrorInvalidUser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        std::shared_ptr<messaging::MailboxConnection> box;
        const HRESULT hr =
            remote.OpenMailbox({LabDn(c.account), CloudAddress(c.account), true}, box);
        EXPECT_EQ(hr, c.hr);
        const std::string cause = messaging::LastTransportError();
        EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
        EXPECT_EQ(cause.find(options.clientSecret), std::string::npos);
        EXPECT_EQ(cause.find("Bearer"), std::string::npos);
        EXPECT_EQ(cause.find("eyJ"), std::string::npos);
        if (FAILED(hr)) {
            EXPECT_FALSE(box);
            continue;
        }
        ASSERT_TRUE(box);
        EXPECT_EQ(box->Entry().legacyDn, LabDn(c.account));
        std::string root, ipm;
        ASSERT_EQ(box->RootFolder(root), S_OK);
        std::vector<messaging::FolderEntry> children;
        ASSERT_EQ(box->Subfolders(root, children), S_OK);
        if (!c.ipmOst) {
            EXPECT_TRUE(children.empty());
            EXPECT_EQ(box->IpmSubtree(ipm), MAPI_E_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].displayName, "Top of Information Store");
        EXPECT_EQ(children[0].ostId, *c.ipmOst);
        ASSERT_EQ(box->IpmSubtree(ipm), S_OK);
        EXPECT_EQ(ipm, children[0].id);
    }
    // The token and the secret went to the emulator only.
    EXPECT_EQ(graph.Output().find(options.clientSecret), std::string::npos);
}

// Throttling past the bound ends the open with the cause; a wait for Retry-After is given up
// as soon as the caller's abandon check says so.
TEST_F(HybridScanTest, ThrottlingIsBoundedAndItsWaitAbandoned) {
    TempDir cloudDir;
    GraphOptions options;
    options.database = WriteCloudDatabase(cloudDir, {{"cost", Cloud::Ost}});
    options.mailDomains = {kCloudDomain};
    options.throttleFirst = 1000;
    options.retryAfterSeconds = 1;
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    config.WriteSecretConfig(options);
    const messaging::MailboxName name{LabDn("cost"), CloudAddress("cost"), true};
    {
        graph::GraphRetryPolicy policy;
        policy.attempts = 3;
        graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath(), policy);
        std::shared_ptr<messaging::MailboxConnection> box;
        EXPECT_EQ(remote.OpenMailbox(name, box), MAPI_E_NETWORK_ERROR);
        EXPECT_FALSE(box);
        const std::string cause = messaging::LastTransportError();
        EXPECT_NE(cause.find("429"), std::string::npos) << cause;
        EXPECT_NE(cause.find("3 times"), std::string::npos) << cause;
    }
    {
        // A Retry-After far longer than the test may take: only the abandon check ends it.
        graph::GraphRetryPolicy policy;
        policy.longestWait = std::chrono::hours(1);
        TestGraph slow([&] {
            GraphOptions o = options;
            o.retryAfterSeconds = 3600;
            return o;
        }());
        GraphEnvironment slowEnvironment(slow);
        graph::GraphRemoteMailboxes slowRemote(graph::DefaultM365ConfigPath(), policy);
        std::atomic<int> asked{0};
        const messaging::AbandonCheck previous =
            messaging::SetCallAbandonCheck([&asked] { return ++asked > 5; });
        std::shared_ptr<messaging::MailboxConnection> box;
        EXPECT_EQ(slowRemote.OpenMailbox(name, box), MAPI_E_USER_CANCEL);
        messaging::SetCallAbandonCheck(previous);
        EXPECT_FALSE(box);
    }
}

// No settings file: the open fails as a refused logon and the cause names the file to create.
TEST_F(HybridScanTest, WithoutSettingsTheCauseNamesTheFile) {
    M365ConfigHome config;
    const std::filesystem::path file = graph::DefaultM365ConfigPath();
    graph::GraphRemoteMailboxes remote(file);
    std::shared_ptr<messaging::MailboxConnection> box;
    EXPECT_EQ(remote.OpenMailbox({LabDn("cost"), CloudAddress("cost"), true}, box),
              MAPI_E_LOGON_FAILED);
    EXPECT_FALSE(box);
    const std::string cause = messaging::LastTransportError();
    EXPECT_NE(cause.find(file.string()), std::string::npos) << cause;
    EXPECT_NE(cause.find("client_secret_file"), std::string::npos) << cause;
}

}  // namespace
