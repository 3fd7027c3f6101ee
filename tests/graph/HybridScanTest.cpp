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
#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphRemote.h"
#include "platform/graph/GraphRequests.h"
#include "platform/graph/M365Config.h"
#include "platform/messaging/Transport.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/EnvironmentVariables.h"
#include "tests/support/ProcessCounts.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/graph/GraphScanLab.h"
#include "tests/support/graph/TestGraph.h"

namespace {

using namespace velmoran;
using namespace velmoran::testing;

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

class HybridScanTest : public GraphScanLabTest {};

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
        dirserver::Recipient r = Mailbox(account);
        r.mail = account + "@velmoran.test";
        return r;
    };
    auto cloud = [](const CloudBox& c) {
        dirserver::Recipient r = Mailbox(c.account);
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

// The directory of `org` (a real slapd), the typed server holding its local mailboxes (read
// locally or served over EWS) and the emulator's database of its cloud ones.
struct HybridLab {
    HybridLab(const Organisation& org, Reach reach)
        : directory(org.recipients), server(home, reach, kAdminPassword) {
        WriteLabServer(server.File(), org.local);
        if (reach == Reach::Ews) server.Serve();
        cloudDb = WriteCloudDatabase(cloudDir, org.cloud);
    }
    TestDirectory directory;
    MessagingHome home;
    LabServer server;
    TempDir cloudDir;
    std::filesystem::path cloudDb;
};

// The lists of a scan of MakeOrganisation() whose cloud mailboxes could not be examined: the
// local ones filed as ever, every cloud one "-Login failed.".
void ExpectCloudMailboxesNotExamined(const LabWindow& window, const Organisation& org) {
    EXPECT_EQ(window.lists[0], ListRows({LabDn("alpha")}));
    EXPECT_EQ(window.lists[1],
              ListRows({LabDn("beta"), LabDn("gamma") + "  -Failed to open folder."}));
    std::vector<std::u16string> errors;
    for (const CloudBox& c : org.cloud)
        errors.push_back(AnsiToWide(LabDn(c.account) + kLoginFailed));
    EXPECT_EQ(window.lists[2], errors);
}

// Every outcome of a cloud mailbox, also when Graph throttles the first requests (429, then
// 503, with Retry-After): the same lists, in the directory's order, and no message.
TEST_F(HybridScanTest, LocalAndCloudMailboxesFiledInDirectoryOrder) {
    const Organisation org = MakeOrganisation();
    HybridLab lab(org, Reach::Local);

    struct Case {
        const char* what;
        int throttleFirst;
        int unavailable;
    };
    for (const Case& c : {Case{"answered at once", 0, 0}, Case{"throttled, then answered", 2, 0},
                          Case{"unavailable, then answered", 0, 2}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options;
        options.database = lab.cloudDb;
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
        ScanAsAdministrator(lab.directory.HostPort(), window);
        EXPECT_EQ(window.lists[0], ListRows({LabDn("alpha"), LabDn("cost"), LabDn("ordner")}));
        EXPECT_EQ(window.lists[1], ListRows({LabDn("cplain"), LabDn("beta"),
                                             LabDn("cnotop") + "  -Failed to open folder.",
                                             LabDn("gamma") + "  -Failed to open folder."}));
        EXPECT_EQ(window.lists[2],
                  ListRows({LabDn("crest") + kLoginFailed, LabDn("cdenied") + kLoginFailed,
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
    HybridLab lab(org, Reach::Local);
    M365ConfigHome config;

    LabWindow window;
    ScanAsAdministrator(lab.directory.HostPort(), window);
    ExpectCloudMailboxesNotExamined(window, org);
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
        // The service's doing first, after the mailbox's name.
        EXPECT_EQ(cause.find(CloudAddress("cost") + ": Graph throttled the requests: "), 0u)
            << cause;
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

// ---- many cloud mailboxes, in batches ----

// A cloud mailbox of each kind in turn.
Cloud KindOf(int i) {
    constexpr Cloud kinds[] = {Cloud::Ost,          Cloud::NonOst,     Cloud::Ost,
                               Cloud::NoIpmSubtree, Cloud::NotEnabled, Cloud::AccessDenied,
                               Cloud::Unknown};
    return kinds[i % 7];
}

// An organisation of `cloudCount` cloud mailboxes with a local one after every tenth, and the
// three lists it is to give, in the directory's order.
struct LargeOrganisation {
    Organisation org;
    std::vector<std::u16string> expected[3];
    std::vector<std::string> cloudAddresses;  // in the directory's order
};

LargeOrganisation MakeLargeOrganisation(int cloudCount) {
    LargeOrganisation large;
    Organisation& org = large.org;
    const auto file = [&](int list, const std::string& row) {
        large.expected[list].push_back(AnsiToWide(row));
    };
    for (int i = 0; i < cloudCount; ++i) {
        if (i % 10 == 0) {
            const std::string account = "local" + std::to_string(i);
            const Box box = i % 20 == 0 ? Box::Ost : Box::NonOst;
            org.local.push_back({account, box, {}});
            dirserver::Recipient r = Mailbox(account);
            r.mail = account + "@velmoran.test";
            org.recipients.push_back(r);
            file(box == Box::Ost ? 0 : 1, LabDn(account));
        }
        const CloudBox c{"cloud" + std::to_string(i), KindOf(i), i % 3 == 0};
        org.cloud.push_back(c);
        dirserver::Recipient r = Mailbox(c.account);
        r.mail = CloudAddress(c.account);
        if (c.byTargetAddress)
            r.targetAddress = "SMTP:" + c.account + "@velmorantest.mail.onmicrosoft.com";
        else
            r.recipientTypeDetails = kRemoteType;
        org.recipients.push_back(r);
        large.cloudAddresses.push_back(*r.mail);
        switch (c.kind) {
            case Cloud::Ost:
                file(0, LabDn(c.account));
                break;
            case Cloud::NonOst:
                file(1, LabDn(c.account));
                break;
            case Cloud::NoIpmSubtree:
                file(1, LabDn(c.account) + "  -Failed to open folder.");
                break;
            default:
                file(2, LabDn(c.account) + kLoginFailed);
        }
    }
    return large;
}

GraphOptions CloudOptions(const std::filesystem::path& database,
                          const std::vector<CloudBox>& boxes) {
    GraphOptions options;
    options.database = database;
    options.mailDomains = {kCloudDomain};
    for (const CloudBox& c : boxes) {
        if (c.kind == Cloud::NotEnabled) options.notEnabledFor.push_back(CloudAddress(c.account));
        if (c.kind == Cloud::AccessDenied)
            options.accessDeniedFor.push_back(CloudAddress(c.account));
    }
    return options;
}

// $VELMORAN_GRAPH_IN_FLIGHT for the object's life.
class InFlight {
public:
    explicit InFlight(int n) : m_saved(GetEnv("VELMORAN_GRAPH_IN_FLIGHT")) {
        ::setenv("VELMORAN_GRAPH_IN_FLIGHT", std::to_string(n).c_str(), 1);
    }
    ~InFlight() { RestoreEnv("VELMORAN_GRAPH_IN_FLIGHT", m_saved); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::optional<std::string> m_saved;
};

// The emulator's log: the $batch requests and the requests inside them, and any single GET.
struct LogCounts {
    int batches = 0;
    int insideBatches = 0;
    int singleGets = 0;
    int tokens = 0;
    int cut = 0;  // requests whose connection the emulator closed without an answer
};

LogCounts CountLog(const TestGraph& graph) {
    LogCounts counts;
    for (const std::string& line : graph.RequestLog()) {
        if (line.find(" batch:") != std::string::npos)
            ++counts.insideBatches;
        else if (line.find("POST /v1.0/$batch") != std::string::npos)
            ++counts.batches;
        else if (line.find("GET /v1.0/users/") != std::string::npos)
            ++counts.singleGets;
        else if (line.find("/oauth2/v2.0/token") != std::string::npos)
            ++counts.tokens;
        if (line.ends_with(" cut")) ++counts.cut;
    }
    return counts;
}

// Base64url runs as long as a token (the emulator's are 43 characters): none may be in what
// the program wrote or said.
bool HoldsTokenLikeText(const std::string& text) {
    int run = 0;
    for (const char c : text) {
        const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
        run = b64 ? run + 1 : 0;
        if (run >= 43) return true;
    }
    return false;
}

// Every file under `dir` but `except` holds neither the secret nor a token.
void ExpectNoSecretUnder(const std::filesystem::path& dir, const std::string& secret,
                         const std::filesystem::path& except = {}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path() == except) continue;
        const std::string bytes = ReadFileBytes(entry.path());
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("Bearer"), std::string::npos) << entry.path();
        EXPECT_FALSE(HoldsTokenLikeText(bytes)) << entry.path();
    }
}

// A hybrid organisation of 130 cloud mailboxes (7 batches) and 13 local ones, over EWS (the
// Exchange emulator) and Graph together: the exact lists in the directory's order whatever order
// Graph answers a batch in, however many batches are in flight, when requests inside batches
// or whole batches are throttled; no single GET, no message, the secret and the token in no
// file the scan wrote.
TEST_F(HybridScanTest, ManyCloudMailboxesAreFiledInDirectoryOrderOverSeveralBatches) {
    const LargeOrganisation large = MakeLargeOrganisation(130);
    HybridLab lab(large.org, Reach::Ews);

    struct Case {
        const char* what;
        int inFlight;
        bool reverse;
        int throttleEvery;  // requests inside batches answered 429
        int throttleBatches;
        int unavailableBatches;
    };
    for (const Case& c : {Case{"one batch at a time", 1, false, 0, 0, 0},
                          Case{"four in flight, answers reversed", 4, true, 0, 0, 0},
                          Case{"requests inside batches throttled", 3, false, 9, 0, 0},
                          Case{"whole batches throttled, then unavailable", 3, false, 0, 2, 2}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options = CloudOptions(lab.cloudDb, large.org.cloud);
        options.delayMs = 20;
        options.reverseBatch = c.reverse;
        options.throttleEvery = c.throttleEvery;
        options.throttleBatches = c.throttleBatches;
        options.unavailableBatches = c.unavailableBatches;
        options.retryAfterSeconds = 0;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        TrustBothEmulators(lab.cloudDir.Path(), *lab.server.Exchange(), graph);
        M365ConfigHome config;
        config.WriteSecretConfig(options);
        InFlight inFlight(c.inFlight);

        LabWindow window;
        ScanAsAdministrator(lab.directory.HostPort(), window);
        for (int list = 0; list < 3; ++list) EXPECT_EQ(window.lists[list], large.expected[list]);
        EXPECT_TRUE(m_boxes.Messages().empty());

        const LogCounts counts = CountLog(graph);
        EXPECT_EQ(counts.singleGets, 0);
        // Seven batches of at most 20, and again only the requests throttled.
        const int throttled = c.throttleEvery ? counts.insideBatches / c.throttleEvery : 0;
        EXPECT_GE(counts.batches, 7 + c.throttleBatches + c.unavailableBatches);
        EXPECT_LE(counts.insideBatches, 130 + 2 * throttled + 1);
        EXPECT_GE(counts.insideBatches, 130 + throttled);
        for (const std::string& line : graph.RequestLog())
            EXPECT_EQ(line.find("@velmoran.test"), std::string::npos) << line;
        ExpectNoSecretUnder(lab.home.Path(), options.clientSecret);
        ExpectNoSecretUnder(config.Path(), options.clientSecret, config.Path() / "velmoran/secret");
        for (const auto& m : m_boxes.Messages()) {
            EXPECT_EQ(WideToAnsi(m.text + m.detail).find(options.clientSecret), std::string::npos);
        }
    }
}

// Throttling past the bound, inside a batch and of a whole batch: every mailbox of the batch
// fails with the cause after that many answers; below the bound only the throttled requests
// are asked again. A batch whose connection was lost once is sent again.
TEST_F(HybridScanTest, ThrottlingOfBatchesIsBoundedAndAsksAgainOnlyTheThrottled) {
    TempDir cloudDir;
    std::vector<CloudBox> boxes;
    std::vector<messaging::MailboxName> names;
    for (int i = 0; i < 5; ++i) {
        boxes.push_back({"c" + std::to_string(i), Cloud::Ost});
        names.push_back({LabDn(boxes.back().account), CloudAddress(boxes.back().account), true});
    }
    const std::filesystem::path db = WriteCloudDatabase(cloudDir, boxes);
    struct Case {
        const char* what;
        int throttleFirst, unavailable, throttleBatches, unavailableBatches, cutBatch;
        HRESULT hr;
        const char* cause;
        int insideBatches;  // requests the emulator served inside batches
    };
    const Case cases[] = {
        {"two requests throttled, once", 2, 0, 0, 0, 0, S_OK, "", 5 + 2},
        {"requests always throttled", 1000, 0, 0, 0, 0, MAPI_E_NETWORK_ERROR, "429", 3 * 5},
        {"requests always unavailable", 0, 1000, 0, 0, 0, MAPI_E_NETWORK_ERROR, "503", 3 * 5},
        {"the batch throttled, once", 0, 0, 1, 0, 0, S_OK, "", 5},
        {"the batch always throttled", 0, 0, 1000, 0, 0, MAPI_E_NETWORK_ERROR, "429", 0},
        {"the batch always unavailable", 0, 0, 0, 1000, 0, MAPI_E_NETWORK_ERROR, "503", 0},
        // One lost connection is not Graph gone: the batch is sent again.
        {"the batch's connection lost once", 0, 0, 0, 0, 1, S_OK, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphOptions options = CloudOptions(db, boxes);
        options.throttleFirst = c.throttleFirst;
        options.unavailable = c.unavailable;
        options.throttleBatches = c.throttleBatches;
        options.unavailableBatches = c.unavailableBatches;
        options.cutBatch = c.cutBatch;
        options.retryAfterSeconds = 0;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        config.WriteSecretConfig(options);
        graph::GraphRetryPolicy policy;
        policy.attempts = 3;
        {
            graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath(), policy);
            remote.WorkAhead(names);
            for (const messaging::MailboxName& name : names) {
                std::shared_ptr<messaging::MailboxConnection> box;
                EXPECT_EQ(remote.OpenMailbox(name, box), c.hr) << name.smtpAddress;
                const std::string cause = messaging::LastTransportError();
                EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
                if (FAILED(c.hr)) {
                    EXPECT_NE(cause.find("3 times in a row"), std::string::npos);
                }
            }
        }
        EXPECT_EQ(CountLog(graph).insideBatches, c.insideBatches);
        EXPECT_EQ(CountLog(graph).cut, c.cutBatch ? 1 : 0);
    }
}

// A token that ends while batches are out: every mailbox is read, the token renewed, and a
// batch refused with the old one asked again with the new one.
TEST_F(HybridScanTest, ATokenThatEndsMidScanIsRenewed) {
    TempDir cloudDir;
    std::vector<CloudBox> boxes;
    std::vector<messaging::MailboxName> names;
    for (int i = 0; i < 60; ++i) {
        boxes.push_back({"t" + std::to_string(i), i % 2 ? Cloud::Ost : Cloud::NonOst});
        names.push_back({LabDn(boxes.back().account), CloudAddress(boxes.back().account), true});
    }
    // The sign-in holds a stated lifetime to a minute at least; this test cannot wait that long.
    graph::SetShortestTokenLifetime(std::chrono::seconds(1));
    struct Restore {
        ~Restore() { graph::SetShortestTokenLifetime(std::chrono::seconds(0)); }
    } restore;
    // Also with every second token request answered 503 (Retry-After 1 s) in the middle of the
    // scan: no mailbox is misfiled.
    for (const int unavailableEvery : {0, 2}) {
        SCOPED_TRACE(unavailableEvery);
        GraphOptions options = CloudOptions(WriteCloudDatabase(cloudDir, boxes), boxes);
        // Each request held longer than half the token's life: batches go out with a token
        // that has ended by the time the emulator looks at it.
        options.tokenLifetimeSeconds = 1;
        options.delayMs = 600;
        options.unavailableTokenEvery = unavailableEvery;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        config.WriteSecretConfig(options);
        InFlight inFlight(1);
        graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath());
        remote.WorkAhead(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::shared_ptr<messaging::MailboxConnection> box;
            ASSERT_EQ(remote.OpenMailbox(names[i], box), S_OK) << messaging::LastTransportError();
            std::string root;
            std::vector<messaging::FolderEntry> children;
            ASSERT_EQ(box->RootFolder(root), S_OK);
            ASSERT_EQ(box->Subfolders(root, children), S_OK);
            ASSERT_EQ(children.size(), 1u);
            EXPECT_EQ(children[0].ostId.has_value(), i % 2 == 1) << names[i].smtpAddress;
        }
        EXPECT_GE(CountLog(graph).tokens, 2);
    }
}

// The application refused (wrong secret, expired certificate, wrong tenant) or without an
// administrator's consent (403 from Graph): each cloud mailbox is "-Login failed." with the
// cause saying what to fix, none is filed as examined, the local ones are filed as ever.
TEST_F(HybridScanTest, ARefusedApplicationFilesNoCloudMailboxAsExamined) {
    const Organisation org = MakeOrganisation();
    HybridLab lab(org, Reach::Local);

    enum class Fault { WrongSecret, ExpiredCertificate, WrongTenant, NoConsent };
    struct Case {
        const char* what;
        Fault fault;
        const char* cause;
    };
    for (const Case& c : {Case{"wrong secret", Fault::WrongSecret, "7000215"},
                          Case{"expired certificate", Fault::ExpiredCertificate, "certificate"},
                          Case{"wrong tenant", Fault::WrongTenant, "tenant"},
                          Case{"no consent", Fault::NoConsent, "Mail.Read"}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options = CloudOptions(lab.cloudDb, org.cloud);
        options.noConsent = c.fault == Fault::NoConsent;
        if (c.fault == Fault::ExpiredCertificate) options.clientCertificateDays = 0;
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        switch (c.fault) {
            case Fault::WrongSecret:
                config.WriteSecretConfig(options.tenantId, options.clientId, "not-the-secret");
                break;
            case Fault::ExpiredCertificate:
                config.WriteCertificateConfig(graph);
                break;
            case Fault::WrongTenant:
                config.WriteSecretConfig("0b9e6f41-3c2d-4a8e-b5f7-9d1c2e3a4b5c", options.clientId,
                                         options.clientSecret);
                break;
            case Fault::NoConsent:
                config.WriteSecretConfig(options);
                break;
        }
        {
            graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath());
            std::shared_ptr<messaging::MailboxConnection> box;
            const messaging::MailboxName cost{LabDn("cost"), CloudAddress("cost"), true};
            remote.WorkAhead({cost});
            EXPECT_TRUE(FAILED(remote.OpenMailbox(cost, box)));
            EXPECT_FALSE(box);
            const std::string cause = messaging::LastTransportError();
            EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
            EXPECT_EQ(cause.find(options.clientSecret), std::string::npos) << cause;
            EXPECT_FALSE(HoldsTokenLikeText(cause)) << cause;
        }

        LabWindow window;
        ScanAsAdministrator(lab.directory.HostPort(), window);
        ExpectCloudMailboxesNotExamined(window, org);
        for (const auto& m : m_boxes.Messages())
            EXPECT_EQ(WideToAnsi(m.text + m.detail).find(options.clientSecret), std::string::npos);
        ExpectNoSecretUnder(lab.home.Path(), options.clientSecret);
    }
}

// Graph gone in the middle of a scan (every connection closed without an answer after the
// first batch): the run ends with what it examined, says so, and does not hang.
TEST_F(HybridScanTest, AVanishedGraphEndsTheScanWithWhatItExamined) {
    const LargeOrganisation large = MakeLargeOrganisation(60);
    HybridLab lab(large.org, Reach::Local);
    GraphOptions options = CloudOptions(lab.cloudDb, large.org.cloud);
    options.vanishAfter = 2;  // the token, then one batch
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    config.WriteSecretConfig(options);
    InFlight inFlight(1);

    LabWindow window;
    WithinWatchdog([&] {
        window.server = lab.directory.HostPort();
        window.user = kAdminUser;
        window.password = kAdminPasswordW;
        return ScanThreadProc(&window);
    });
    // In the directory's order: the cloud mailboxes of the one batch answered (cloud0..19) and
    // every on-premises one, whose server still answers; no cloud mailbox after.
    const auto kept = [](const std::u16string& entry) {
        const std::string name = WideToAnsi(entry.substr(0, entry.find(u"  -")));
        const std::string cn = name.substr(name.rfind("cn=") + 3);
        return cn.rfind("local", 0) == 0 || std::stoi(cn.substr(5)) < 20;
    };
    std::vector<std::u16string> examined[3];
    for (int list = 0; list < 3; ++list) {
        for (const std::u16string& entry : large.expected[list])
            if (kept(entry)) examined[list].push_back(entry);
    }
    for (int list = 0; list < 3; ++list) EXPECT_EQ(window.lists[list], examined[list]);
    const auto messages = m_boxes.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(WideToAnsi(messages[0].text).find("stopped answering"), std::string::npos)
        << WideToAnsi(messages[0].text);
    EXPECT_NE(WideToAnsi(messages[0].detail).find("Microsoft Graph"), std::string::npos)
        << WideToAnsi(messages[0].detail);
}

// Graph gone in the middle of a batch: its first five requests throttled, the other fifteen
// answered, and the connection closed for good before the five are asked again. The fifteen
// answered are filed all the same, in the directory's order; the end names the first of the
// five, which was never answered.
TEST_F(HybridScanTest, GraphGoneMidBatchKeepsTheAnsweredMailboxes) {
    const LargeOrganisation large = MakeLargeOrganisation(40);
    HybridLab lab(large.org, Reach::Local);
    GraphOptions options = CloudOptions(lab.cloudDb, large.org.cloud);
    options.throttleFirst = 5;
    options.vanishAfter = 2;  // the token, then the first batch
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    config.WriteSecretConfig(options);
    InFlight inFlight(1);

    LabWindow window;
    WithinWatchdog([&] {
        window.server = lab.directory.HostPort();
        window.user = kAdminUser;
        window.password = kAdminPasswordW;
        return ScanThreadProc(&window);
    });
    const auto kept = [](const std::u16string& entry) {
        const std::string name = WideToAnsi(entry.substr(0, entry.find(u"  -")));
        const std::string cn = name.substr(name.rfind("cn=") + 3);
        if (cn.rfind("local", 0) == 0) return true;
        const int i = std::stoi(cn.substr(5));
        return i >= 5 && i < 20;
    };
    for (int list = 0; list < 3; ++list) {
        std::vector<std::u16string> examined;
        for (const std::u16string& entry : large.expected[list])
            if (kept(entry)) examined.push_back(entry);
        EXPECT_EQ(window.lists[list], examined) << "list " << list;
    }
    const auto messages = m_boxes.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string text = WideToAnsi(messages[0].text);
    EXPECT_NE(text.find("(the first: " + LabDn("cloud0") + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("25 of"), std::string::npos) << text;
}

// A mailbox throttled twice in each of two lifetimes of a 5-second token (Retry-After 3 s):
// each send carries the token valid as it goes out, the one refused at its end is renewed
// again, and the mailbox is classified.
TEST_F(HybridScanTest, AMailboxThrottledPastItsTokensEndIsClassified) {
    TempDir cloudDir;
    const std::vector<CloudBox> boxes = {{"tlong", Cloud::Ost}};
    GraphOptions options = CloudOptions(WriteCloudDatabase(cloudDir, boxes), boxes);
    options.tokenLifetimeSeconds = 5;
    options.throttleFirst = 4;
    options.retryAfterSeconds = 3;
    graph::SetShortestTokenLifetime(std::chrono::seconds(1));
    struct Restore {
        ~Restore() { graph::SetShortestTokenLifetime(std::chrono::seconds(0)); }
    } restore;
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    config.WriteSecretConfig(options);
    graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath());
    const messaging::MailboxName name{LabDn("tlong"), CloudAddress("tlong"), true};
    remote.WorkAhead({name});
    std::shared_ptr<messaging::MailboxConnection> box;
    ASSERT_EQ(remote.OpenMailbox(name, box), S_OK) << messaging::LastTransportError();
    std::string root;
    std::vector<messaging::FolderEntry> children;
    ASSERT_EQ(box->RootFolder(root), S_OK);
    ASSERT_EQ(box->Subfolders(root, children), S_OK);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(children[0].ostId.has_value());
    // Nothing went out with a token that had ended.
    for (const std::string& line : graph.RequestLog())
        EXPECT_EQ(line.find(" 401"), std::string::npos) << line;
}

// A stop before the first batch (the token still asked for), while a batch is in flight, and
// while a throttled batch waits for its Retry-After: the open returns at the stop, and once
// the mailboxes go no thread or connection of theirs is left.
TEST_F(HybridScanTest, AStopAtEveryPointReturnsAtOnceAndLeavesNothingBehind) {
    TempDir cloudDir;
    const std::vector<CloudBox> boxes = {{"cost", Cloud::Ost}, {"cplain", Cloud::NonOst}};
    const std::filesystem::path db = WriteCloudDatabase(cloudDir, boxes);
    const std::vector<messaging::MailboxName> names = {
        {LabDn("cost"), CloudAddress("cost"), true},
        {LabDn("cplain"), CloudAddress("cplain"), true}};
    enum class Point { BeforeTheFirstBatch, BatchInFlight, RetryAfterWait };
    for (const Point point :
         {Point::BeforeTheFirstBatch, Point::BatchInFlight, Point::RetryAfterWait}) {
        SCOPED_TRACE(static_cast<int>(point));
        GraphOptions options = CloudOptions(db, boxes);
        // Before the first batch: the token request is what waits.
        options.delayMs = point == Point::BeforeTheFirstBatch ? 60000
                          : point == Point::BatchInFlight     ? 3000
                                                              : 0;
        if (point == Point::RetryAfterWait) {
            options.throttleBatches = 1000;
            options.retryAfterSeconds = 3600;
        }
        TestGraph graph(options);
        GraphEnvironment environment(graph);
        M365ConfigHome config;
        config.WriteSecretConfig(options);
        // The sign-in's shared engine keeps its connection to the token endpoint; it is made
        // before the count, so that only this object's are counted.
        if (point != Point::BeforeTheFirstBatch)
            graph::PostForm(graph.TokenUrl(), Secret(std::string_view("grant_type=none")),
                            std::chrono::seconds(30), {});
        graph::SharedHttpEngine();
        const std::size_t threads = ThreadCount();
        const std::size_t sockets = SocketCount();
        std::atomic<bool> stop{false};
        const messaging::AbandonCheck previous =
            messaging::SetCallAbandonCheck([&stop] { return stop.load(); });
        {
            graph::GraphRetryPolicy policy;
            policy.longestWait = std::chrono::hours(1);
            graph::GraphRemoteMailboxes remote(graph::DefaultM365ConfigPath(), policy);
            const auto open = [&] {
                std::shared_ptr<messaging::MailboxConnection> box;
                return remote.OpenMailbox(names[0], box);
            };
            const auto raise = [&stop] { stop = true; };
            const std::chrono::milliseconds soon(300);
            if (point == Point::BeforeTheFirstBatch) {
                EXPECT_EQ(WithinWatchdog(
                              [&] {
                                  remote.WorkAhead(names);
                                  return open();
                              },
                              soon, raise),
                          MAPI_E_USER_CANCEL);
            } else {
                // The token is in (the emulator held it `delayMs`); the batch is out.
                remote.WorkAhead(names);
                EXPECT_EQ(WithinWatchdog(open, soon, raise), MAPI_E_USER_CANCEL);
            }
        }
        messaging::SetCallAbandonCheck(previous);
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_LE(SocketCount(), sockets);
    }
}

}  // namespace
