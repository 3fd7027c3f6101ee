// Whole scans, directory to the three lists, against a real slapd and a real server database:
// a generated organisation with every outcome, hand-made mailboxes for the row rules, the
// default store and the provider that refuses MDB_ONLINE.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include "mapi/MailboxStore.h"
#include "platform/com/WideString.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "platform/messaging/StoreCallHook.h"
#include "scan/CountText.h"
#include "scan/MailboxScan.h"
#include "scan/ScanProgress.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"
#include "tools/orggen/OrgGen.h"

namespace {

using namespace velmoran::testing;
using velmoran::MessageIcon;
namespace setting = velmoran::messaging::setting;

std::vector<std::u16string> Wide(const std::vector<std::string>& list) {
    std::vector<std::u16string> out;
    for (const auto& s : list) out.push_back(AnsiToWide(s));
    return out;
}

// The default store's display name, to tell which store the scan opened.
std::string StoreName(IMsgStore* store) {
    if (!store) return "<none>";
    SizedSPropTagArray(1, tags) = {1, {PR_DISPLAY_NAME_A}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    std::string name =
        values && values[0].ulPropTag == PR_DISPLAY_NAME_A ? values[0].Value.lpszA : "<error>";
    MAPIFreeBuffer(values);
    return name;
}

class ScanOutcomesTest : public ScanLabTest {};

// The outcome cases run twice: with the server database in the messaging data directory, and
// with the Exchange emulator serving it over EWS.
class ScanOutcomesReachTest : public ScanLabTest, public ::testing::WithParamInterface<Reach> {};

std::string ReachName(const ::testing::TestParamInfo<Reach>& reach) {
    return reach.param == Reach::Local ? "Local" : "Ews";
}

// Rewrites the lab's server so that its provider answers `onlineError` to MDB_ONLINE, logs the
// scan on as the administrator and opens its own store as its default store without MDB_ONLINE,
// so that the mailbox openings alone meet that answer.
void LogOnWithOwnStore(Lab& lab, const std::vector<LabMailbox>& boxes, HRESULT onlineError,
                       CMailboxScan& scan) {
    lab.RewriteServer(boxes, {{setting::kMdbOnlineError, SettingOf(onlineError)}});
    scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
    ASSERT_TRUE(scan.LogonToExchange());
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(scan.m_pSession->GetMsgStoresTable(0, &table), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
    EXPECT_EQ(scan.m_pSession->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                            MAPI_BEST_ACCESS, &scan.m_pDefaultStore),
              S_OK);
    FreeProws(rows);
    table->Release();
}

// The organisation `options` generate, scanned by the worker routine as the main window runs
// it (once for each MDB_ONLINE answer given): exactly the generator's three lists, in directory
// order, no message, the profile store as it was.
void ScanGeneratedOrganisation(const velmoran::orggen::Options& options, Reach reach,
                               const std::vector<std::string>& onlineErrors,
                               const RecordingMessageBoxes& boxes) {
    const auto org = velmoran::orggen::Build(options);
    const auto expected = velmoran::orggen::Expected(org);
    // The mix reaches every outcome and names beyond Latin-1.
    ASSERT_FALSE(expected.ost.empty());
    ASSERT_FALSE(expected.nonOst.empty());
    ASSERT_FALSE(expected.errors.empty());
    std::ostringstream ldif;
    velmoran::orggen::WriteLdif(org, options, ldif);
    velmoran::dirserver::Options dirOptions;
    dirOptions.ldif = ldif.str();
    TestDirectory dir({}, dirOptions);
    MessagingHome home;
    LabServer server(home, reach, options.adminPassword);

    std::string error;
    ASSERT_TRUE(velmoran::orggen::WriteServerDatabase(org, server.File(), error)) << error;
    MakeProfile("Someone else's");
    for (const std::string& onlineError : onlineErrors) {
        SCOPED_TRACE(onlineError);
        SetServerSetting(server.File(), setting::kMdbOnlineError, onlineError);
        server.Serve();
        const std::string storeBefore = ProfileStoreText();

        LabWindow window;
        window.server = dir.HostPort();
        window.user = u"VELMORAN\\administrator";
        window.password = AnsiToWide(options.adminPassword);
        window.lists[0] = {u"stale"};
        EXPECT_EQ(ScanThreadProc(&window), 0u);
        EXPECT_EQ(window.lists[0], Wide(expected.ost));
        EXPECT_EQ(window.lists[1], Wide(expected.nonOst));
        EXPECT_EQ(window.lists[2], Wide(expected.errors));
        EXPECT_TRUE(boxes.Messages().empty());
        EXPECT_EQ(ProfileStoreText(), storeBefore);
        EXPECT_EQ(g_nStop.load(), 0);
        EXPECT_EQ(window.closes, 1);
    }
}

// A generated organisation with every kind of recipient: also when the provider refuses
// MDB_ONLINE as an unknown flag (both store openings are retried).
TEST_P(ScanOutcomesReachTest, GeneratedOrganisationGivesTheExpectedListsInDirectoryOrder) {
    velmoran::orggen::Options options;
    options.seed = 20261216;
    options.size = 360;
    options.server = kLabHost;
    // MDB_ONLINE is a flag of the emulated provider; EWS has no counterpart.
    std::vector<std::string> onlineErrors = {"0"};
    if (GetParam() == Reach::Local) onlineErrors.push_back(SettingOf(MAPI_E_UNKNOWN_FLAGS));
    ScanGeneratedOrganisation(options, GetParam(), onlineErrors, m_boxes);
}

// Mailboxes made in German, French and Russian name their Top of Information Store in their
// own language: each is filed by its real state (found as the store's IPM subtree), the
// English ones as always, locally and over EWS (msgfolderroot).
TEST_P(ScanOutcomesReachTest, LocalizedMailboxesAreFiledByTheirRealState) {
    velmoran::orggen::Options options;
    options.seed = 20261217;
    options.size = 150;
    options.server = kLabHost;
    options.localizedShare = 0.5;
    // Every language, with and without the offline-store identifier.
    const auto org = velmoran::orggen::Build(options);
    for (const char* top : velmoran::orggen::kLocalizedTops) {
        SCOPED_TRACE(top);
        std::set<bool> states;
        for (const auto& box : org.mailboxes) {
            if (box.localizedTop == top) states.insert(box.kind == velmoran::orggen::Kind::Ost);
        }
        EXPECT_EQ(states.size(), 2u);
    }
    ScanGeneratedOrganisation(options, GetParam(), {"0"}, m_boxes);
}

// Hand-made mailboxes for the rules of the row test, scanned by Run: each mailbox gives one
// entry in one list, in directory order, and the scan goes on after every failure.
TEST_P(ScanOutcomesReachTest, EachMailboxIsFiledByItsTopOfInformationStoreRow) {
    const std::string wideDn = WideToAnsi(
        u"/o=Velmoran/cn=\u65e5\u672c\u8a9e\U0001F600 & <\u0411\u043e\u0440\u0438\u0441>");
    const std::vector<LabMailbox> boxes = {
        {"ost", Box::Ost, {}},
        {"nonost", Box::NonOst, {}},
        {"later", Box::TopLater, {}},
        {"notop", Box::NoTop, {}},
        {"cased", Box::CasedTop, {}},
        {"blank", Box::BlankTop, {}},
        {"noadmin", Box::NoAdminRight, {}},
        {"rootfails", Box::RootFails, {}},
        {"hierfails", Box::HierarchyFails, {}},
        {"missing", Box::NoSuchMailbox, {}},
        {"wide", Box::Ost, wideDn},
        {"dupa", Box::NonOst, LabDn("shared")},
        {"dupb", Box::NoSuchMailbox, LabDn("shared")},
        {"last", Box::Ost, {}},
    };
    Lab lab(boxes, {}, GetParam());
    const std::string before = ProfileStoreText();
    {
        CMailboxScan scan;
        scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
        scan.Run();
        const std::u16string wide = AnsiToWide(wideDn);
        EXPECT_EQ(scan.m_arrOst, (std::vector<std::u16string>{LabDnW("ost"), LabDnW("later"), wide,
                                                              LabDnW("last")}));
        EXPECT_EQ(scan.m_arrNonOst, (std::vector<std::u16string>{
                                        LabDnW("nonost"),
                                        LabDnW("notop") + u"  -Failed to open folder.",
                                        LabDnW("cased") + u"  -Failed to open folder.",
                                        LabDnW("blank") + u"  -Failed to open folder.",
                                        LabDnW("shared"),
                                        LabDnW("shared"),
                                    }));
        EXPECT_EQ(scan.m_arrErrors, (std::vector<std::u16string>{
                                        LabDnW("noadmin") + u"  -Login failed.",
                                        LabDnW("rootfails") + u"  -Failed to get Root Container",
                                        LabDnW("hierfails") + u"  -Failed to get Hierarchy Table",
                                        LabDnW("missing") + u"  -Login failed.",
                                    }));
        EXPECT_EQ(ProfileNames(), std::vector<std::string>{"TempAdmin1"});
        // Over EWS the store is named after the account: no answer names its mailbox.
        const std::string storeName = StoreName(scan.m_pDefaultStore);
        EXPECT_TRUE(GetParam() == Reach::Local
                        ? storeName == "Mailbox - Administrator"
                        : EqualsIgnoreCase(AnsiToWide(storeName), u"Mailbox - Administrator"))
            << storeName;
    }
    if (lab.Exchange()) {
        const auto log = lab.Exchange()->RequestLog();
        EXPECT_GE(log.size(), boxes.size()) << "the scan did not go through the emulator";
        // The directory's addresses spare a lookup per mailbox: Autodiscover only for the two
        // whose address finds no mailbox (missing, dupb).
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& l) {
                                    return l.find(" Autodiscover ") != std::string::npos;
                                }),
                  2)
            << ::testing::PrintToString(log);
    }
    if (HasFailure() && lab.Exchange()) {
        for (const auto& line : lab.Exchange()->RequestLog()) ADD_FAILURE() << line;
        ADD_FAILURE() << lab.Exchange()->Output();
    }
    EXPECT_TRUE(m_boxes.Messages().empty());
    EXPECT_EQ(ProfileStoreText(), before);
}

// The default store: the first row marked as default is opened with MDB_ONLINE, and once more
// without it only when the provider calls the flag unknown. Every ending leaves the profile
// store as it was.
TEST_F(ScanOutcomesTest, DefaultStoreRowsAndTheRetryWithoutOnline) {
    const std::vector<LabMailbox> boxes = {{"alpha", Box::Ost, {}},
                                           {"denied", Box::NoAdminRight, {}}};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        bool opened;
        std::string storeName;
        std::vector<velmoran::testing::ShownMessage> messages;
    };
    const std::string failed = "Failed to open default message store.";
    const Case cases[] = {
        {"own store", {}, true, "Mailbox - Administrator", {}},
        {"two default rows: the first counts",
         {{setting::kSecondDefaultStore, LabDn("alpha")}},
         true,
         "Mailbox - Administrator",
         {}},
        {"another mailbox's row first",
         {{setting::kDefaultStore, "none"}, {setting::kSecondDefaultStore, LabDn("alpha")}},
         true,
         "Mailbox - alpha",
         {}},
        {"no default row: said",
         {{setting::kDefaultStore, "none"}},
         false,
         "<none>",
         {{AnsiToWide(failed), MessageIcon::Error}}},
        {"MDB_ONLINE unknown: retried",
         {{setting::kMdbOnlineError, SettingOf(MAPI_E_UNKNOWN_FLAGS)}},
         true,
         "Mailbox - Administrator",
         {}},
        {"MDB_ONLINE refused otherwise: no retry, said",
         {{setting::kMdbOnlineError, SettingOf(MAPI_E_NO_SUPPORT)}},
         false,
         "<none>",
         {{AnsiToWide(failed), MessageIcon::Error}}},
        {"first opening fails with another code: said",
         {{setting::kDefaultStore, "none"}, {setting::kSecondDefaultStore, LabDn("denied")}},
         false,
         "<none>",
         {{AnsiToWide(failed), MessageIcon::Error}}},
        {"the retry fails too",
         {{setting::kDefaultStore, "none"},
          {setting::kSecondDefaultStore, LabDn("denied")},
          {setting::kMdbOnlineError, SettingOf(MAPI_E_UNKNOWN_FLAGS)}},
         false,
         "<none>",
         {{AnsiToWide(failed), MessageIcon::Error}}},
    };
    Lab lab(boxes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lab.RewriteServer(boxes, c.settings);
        m_boxes.Clear();
        const std::string before = ProfileStoreText();
        {
            CMailboxScan scan;
            scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
            ASSERT_TRUE(scan.EnumerateMailboxes());
            ASSERT_TRUE(scan.LogonToExchange());
            EXPECT_EQ(scan.OpenDefaultStore(), c.opened);
            EXPECT_EQ(StoreName(scan.m_pDefaultStore), c.storeName);
            EXPECT_EQ(m_boxes.Messages(), c.messages);
        }
        EXPECT_EQ(ProfileStoreText(), before);
        // A whole run ends the same way: empty lists when the store did not open.
        CMailboxScan scan;
        scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
        scan.Run();
        EXPECT_EQ(scan.m_arrOst.size() + scan.m_arrNonOst.size() + scan.m_arrErrors.size(),
                  c.opened ? 2u : 0u);
    }
}

// A mailbox store opening refused with MAPI_E_UNKNOWN_FLAGS is retried without MDB_ONLINE and
// files the mailbox; refused with another code it is not retried and the entry is
// "  -Login failed.". The default store is opened here without MDB_ONLINE, so that the session
// reaches the mailbox step whatever the provider says of the flag.
TEST_F(ScanOutcomesTest, MailboxOpeningRetriesOnlyOnUnknownFlags) {
    const std::vector<LabMailbox> boxes = {{"alpha", Box::Ost, {}}, {"beta", Box::NonOst, {}}};
    struct Case {
        HRESULT onlineError;
        std::vector<std::u16string> ost, nonOst, errors;
    };
    const Case cases[] = {
        {MAPI_E_UNKNOWN_FLAGS, {LabDnW("alpha")}, {LabDnW("beta")}, {}},
        {MAPI_E_NO_SUPPORT,
         {},
         {},
         {LabDnW("alpha") + u"  -Login failed.", LabDnW("beta") + u"  -Login failed."}},
        {MAPI_E_NETWORK_ERROR,
         {},
         {},
         {LabDnW("alpha") + u"  -Login failed.", LabDnW("beta") + u"  -Login failed."}},
    };
    Lab lab(boxes);
    for (const Case& c : cases) {
        SCOPED_TRACE(SettingOf(c.onlineError));
        CMailboxScan scan;
        ASSERT_NO_FATAL_FAILURE(LogOnWithOwnStore(lab, boxes, c.onlineError, scan));
        for (const auto& box : boxes)
            EXPECT_EQ(scan.CheckMailbox(LabDnW(box.account)), c.errors.empty());
        EXPECT_EQ(scan.m_arrOst, c.ost);
        EXPECT_EQ(scan.m_arrNonOst, c.nonOst);
        EXPECT_EQ(scan.m_arrErrors, c.errors);
    }
}

// A stop raised at each test of the flag that examining one mailbox makes: before the store is
// opened and after it, no entry; inside the row loop, the mailbox counts as not found; at the
// end, the entry already made stays. Every such call answers false.
TEST_F(ScanOutcomesTest, CheckingAMailboxStopsAtEachOfItsTests) {
    Lab lab({{"later", Box::TopLater, {}}});
    CMailboxScan scan;
    scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
    ASSERT_TRUE(scan.LogonToExchange());
    ASSERT_TRUE(scan.OpenDefaultStore());

    long tests = 0;
    SetStopTestHook([&](long test) { tests = test; });
    ASSERT_TRUE(scan.CheckMailbox(LabDnW("later")));
    ASSERT_EQ(scan.m_arrOst, std::vector<std::u16string>{LabDnW("later")});
    // The store opening, the row loop's first test, one after each row before the right one,
    // and the last.
    ASSERT_GE(tests, 5);

    const std::vector<std::u16string> none;
    const std::vector<std::u16string> notFound = {LabDnW("later") + u"  -Failed to open folder."};
    const std::vector<std::u16string> found = {LabDnW("later")};
    for (long stopAt = 1; stopAt <= tests; ++stopAt) {
        SCOPED_TRACE(stopAt);
        scan.m_arrOst.clear();
        scan.m_arrNonOst.clear();
        scan.m_arrErrors.clear();
        SetStopTestHook([&](long test) {
            if (test == stopAt) g_nStop.store(1);
        });
        EXPECT_FALSE(scan.CheckMailbox(LabDnW("later")));
        SetStopTestHook({});
        g_nStop.store(0);
        EXPECT_EQ(scan.m_arrOst, stopAt == tests ? found : none);
        EXPECT_EQ(scan.m_arrNonOst, stopAt <= 2 || stopAt == tests ? none : notFound);
        EXPECT_EQ(scan.m_arrErrors, none);
    }
}

// The store calls that examining one mailbox makes: the opening with flags 0x1B1 and the
// administrative entry flags, once more with 0xB1 only when the provider calls MDB_ONLINE
// unknown, and a StoreLogoff without waiting on the two early failure paths only.
TEST_F(ScanOutcomesTest, StoreCallsOfEachOutcome) {
    const std::vector<LabMailbox> boxes = {{"ost", Box::Ost, {}},
                                           {"noadmin", Box::NoAdminRight, {}},
                                           {"rootfails", Box::RootFails, {}},
                                           {"hierfails", Box::HierarchyFails, {}},
                                           {"notop", Box::NoTop, {}}};
    const auto open = [](ULONG flags, const std::string& account) {
        char text[64];
        std::snprintf(
            text, sizeof text, "open %#lx %#lx ", static_cast<unsigned long>(flags),
            static_cast<unsigned long>(OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP));
        return text + LabDn(account);
    };
    const auto logoff = [](const std::string& account) { return "logoff 0x1 " + LabDn(account); };
    struct Case {
        HRESULT onlineError;
        std::function<std::vector<std::string>(const std::string&)> calls;
    };
    const Case cases[] = {
        {0,
         [&](const std::string& a) {
             std::vector<std::string> calls{open(0x1B1, a)};
             if (a == "rootfails" || a == "hierfails") calls.push_back(logoff(a));
             return calls;
         }},
        {MAPI_E_UNKNOWN_FLAGS,
         [&](const std::string& a) {
             std::vector<std::string> calls{open(0x1B1, a), open(0xB1, a)};
             if (a == "rootfails" || a == "hierfails") calls.push_back(logoff(a));
             return calls;
         }},
        {MAPI_E_NO_SUPPORT, [&](const std::string& a) { return std::vector{open(0x1B1, a)}; }},
    };
    Lab lab(boxes);
    for (const Case& c : cases) {
        SCOPED_TRACE(SettingOf(c.onlineError));
        CMailboxScan scan;
        ASSERT_NO_FATAL_FAILURE(LogOnWithOwnStore(lab, boxes, c.onlineError, scan));
        std::vector<std::string> calls;
        velmoran::messaging::testing::SetStoreCallObserver(
            [&](const velmoran::messaging::StoreCall& call) {
                char text[64];
                const auto flags = static_cast<unsigned long>(call.flags);
                if (call.kind == velmoran::messaging::StoreCall::Kind::Open) {
                    std::snprintf(text, sizeof text, "open %#lx %#lx ", flags,
                                  static_cast<unsigned long>(call.entryIdFlags));
                } else {
                    std::snprintf(text, sizeof text, "logoff %#lx ", flags);
                }
                calls.push_back(text + call.mailboxDn);
            });
        for (const LabMailbox& box : boxes) {
            SCOPED_TRACE(box.account);
            calls.clear();
            scan.CheckMailbox(LabDnW(box.account));
            EXPECT_EQ(calls, c.calls(box.account));
        }
        velmoran::messaging::testing::SetStoreCallObserver({});
    }
}

// Without a session, a default store or a name, or with a default store that has no management
// interface, the mailbox is a login failure and the scan goes on.
TEST_F(ScanOutcomesTest, MissingPiecesMakeLoginFailedEntries) {
    Lab lab({{"alpha", Box::Ost, {}}});
    CMailboxScan scan;
    scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
    EXPECT_FALSE(scan.CheckMailbox(LabDnW("alpha")));  // no session, no default store yet
    ASSERT_TRUE(scan.LogonToExchange());
    EXPECT_FALSE(scan.CheckMailbox(LabDnW("alpha")));  // no default store yet
    ASSERT_TRUE(scan.OpenDefaultStore());
    EXPECT_FALSE(scan.CheckMailbox(u""));
    EXPECT_TRUE(scan.CheckMailbox(LabDnW("alpha")));
    EXPECT_EQ(scan.m_arrErrors, (std::vector<std::u16string>{LabDnW("alpha") + u"  -Login failed.",
                                                             LabDnW("alpha") + u"  -Login failed.",
                                                             u"  -Login failed."}));
    EXPECT_EQ(scan.m_arrOst, std::vector<std::u16string>{LabDnW("alpha")});

    IMsgStore* store = nullptr;
    EXPECT_EQ(OpenMailboxStore(scan.m_pSession, scan.m_strServer, LabDnW("alpha"), nullptr, &store),
              E_INVALIDARG);
    EXPECT_EQ(
        OpenMailboxStore(nullptr, scan.m_strServer, LabDnW("alpha"), scan.m_pDefaultStore, &store),
        E_INVALIDARG);
    EXPECT_EQ(store, nullptr);
    EXPECT_TRUE(HasManageStore(scan.m_pDefaultStore));
    EXPECT_FALSE(HasManageStore(nullptr));
    // The server name goes into the server's distinguished name as typed; another server's
    // name finds no mailbox there.
    EXPECT_EQ(
        OpenMailboxStore(scan.m_pSession, u"exch99", LabDnW("alpha"), scan.m_pDefaultStore, &store),
        MAPI_E_NOT_FOUND);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(OpenMailboxStore(scan.m_pSession, scan.m_strServer, LabDnW("alpha"),
                               scan.m_pDefaultStore, &store),
              S_OK);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(StoreName(store), "Mailbox - alpha");
    store->Release();
}

// The logon fails without a session: a server database that does not know the account, or no
// database for the host. The message is shown, and the profile made for it is deleted.
// The logon is judged by the session alone: one that comes with a warning or even a failure code
// carries the scan on as usual.
TEST_F(ScanOutcomesTest, LogonWithASessionGoesOnWhateverItsResult) {
    const std::vector<LabMailbox> boxes = {{"alpha", Box::Ost, {}}, {"beta", Box::NonOst, {}}};
    Lab lab(boxes);
    for (const HRESULT result : {MAPI_W_ERRORS_RETURNED, MAPI_E_CALL_FAILED}) {
        SCOPED_TRACE(SettingOf(result));
        lab.RewriteServer(boxes, {{setting::kLogonResult, SettingOf(result)}});
        m_boxes.Clear();
        CMailboxScan scan;
        scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
        scan.Run();
        EXPECT_EQ(scan.m_arrOst, std::vector<std::u16string>{LabDnW("alpha")});
        EXPECT_EQ(scan.m_arrNonOst, std::vector<std::u16string>{LabDnW("beta")});
        EXPECT_TRUE(scan.m_arrErrors.empty());
        EXPECT_TRUE(m_boxes.Messages().empty());
    }
}

TEST_P(ScanOutcomesReachTest, LogonWithoutASessionSaysExchangeLoginFailed) {
    Lab lab({{"alpha", Box::Ost, {}}}, {}, GetParam());
    const std::string before = ProfileStoreText();
    struct Case {
        const char* what;
        std::u16string user;
    };
    for (const Case& c :
         {Case{"account without a mailbox", u"VELMORAN\\nobody"}, Case{"no server", u""}}) {
        SCOPED_TRACE(c.what);
        // Over EWS every host is the emulator's address (VELMORAN_EXCHANGE_URL).
        if (c.user.empty() && GetParam() == Reach::Ews) continue;
        m_boxes.Clear();
        {
            CMailboxScan scan;
            scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
            if (!c.user.empty()) {
                scan.SetCredentials(lab.Server(), c.user, kAdminPasswordW);
            } else {
                scan.m_strServer = u"127.0.0.2";
            }
            EXPECT_FALSE(scan.LogonToExchange());
            EXPECT_EQ(scan.m_pSession, nullptr);
            EXPECT_TRUE(scan.m_bProfileCreated);
            EXPECT_EQ(ProfileNames(), std::vector<std::string>{"TempAdmin1"});
        }
        EXPECT_EQ(m_boxes.Messages(), (std::vector<velmoran::testing::ShownMessage>{
                                          {u"Exchange login failed.", MessageIcon::Error}}));
        EXPECT_EQ(ProfileStoreText(), before);
    }
}

// The directory dies between two pages of the search: the scan examines the mailboxes that
// came, shows their results, and says that the search ended early after that many.
TEST_F(ScanOutcomesTest, ASearchCutBetweenPagesShowsWhatCameAndSaysHowMany) {
    std::vector<LabMailbox> boxes;
    for (int i = 0; i < 1100; ++i) boxes.push_back({"m" + std::to_string(i), Box::Ost, {}});
    Lab lab(boxes);
    // The first page holds at most 1,000 rows; the server is gone before the second is asked.
    velmoran::testing::SetStopTestHook([&](long count) {
        if (count == 20) lab.Directory().Server().Stop();
    });
    LabWindow window;
    window.server = lab.Server();
    window.user = kAdminUser;
    window.password = kAdminPasswordW;
    window.lists[0] = {u"stale"};
    EXPECT_EQ(ScanThreadProc(&window), 0u);
    velmoran::testing::SetStopTestHook({});
    const std::size_t read = window.lists[0].size();
    EXPECT_GE(read, 17u);
    EXPECT_LT(read, 1100u);
    EXPECT_TRUE(window.lists[1].empty());
    EXPECT_TRUE(window.lists[2].empty());
    const std::u16string text = u"The directory search ended early after " + CountText(read) +
                                u" mailboxes, so the lists are incomplete.";
    ASSERT_EQ(m_boxes.Messages(), (std::vector<ShownMessage>{{text, MessageIcon::Error}}));
    EXPECT_NE(WideToAnsi(m_boxes.Messages().front().detail).find("127.0.0.1:"), std::string::npos)
        << WideToAnsi(m_boxes.Messages().front().detail);
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_EQ(window.closes, 1);
}

// A stop anywhere in the mailbox loop: the mailboxes counted as examined are those filed in a
// list, never one the stop cut short before its entry.
TEST_F(ScanOutcomesTest, AStopCountsOnlyTheMailboxesFiled) {
    std::vector<LabMailbox> boxes;
    for (int i = 0; i < 6; ++i) boxes.push_back({"m" + std::to_string(i), Box::Ost, {}});
    boxes.push_back({"noadmin", Box::NoAdminRight, {}});
    boxes.push_back({"later", Box::TopLater, {}});
    Lab lab(boxes);
    long tests = 0;
    {
        SetStopTestHook([&](long test) { tests = test; });
        CMailboxScan scan;
        scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
        scan.Run();
        SetStopTestHook({});
        ASSERT_EQ(ScanProgressRead().done, boxes.size());
    }
    for (long stopAt = 1; stopAt <= tests; ++stopAt) {
        SCOPED_TRACE(stopAt);
        ScanProgressReset();
        SetStopTestHook([&](long test) {
            if (test == stopAt) g_nStop.store(1);
        });
        CMailboxScan scan;
        scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
        scan.Run();
        SetStopTestHook({});
        g_nStop.store(0);
        EXPECT_EQ(ScanProgressRead().done,
                  scan.m_arrOst.size() + scan.m_arrNonOst.size() + scan.m_arrErrors.size());
    }
}

// The Exchange server goes away during the scan, or refuses every connection once the logon
// is done: every mailbox whose answer had come is still filed, in directory order, also those
// after the first one left unanswered; the message says how many were not examined and names
// the first; the run ends in the mailbox step (the status line says the scan failed), and no
// mailbox is filed as refusing the login.
TEST_F(ScanOutcomesTest, AnExchangeServerGoneKeepsEveryAnsweredMailbox) {
    std::vector<LabMailbox> boxes;
    for (int i = 0; i < 40; ++i) boxes.push_back({"m" + std::to_string(i), Box::Ost, {}});
    struct Case {
        const char* what;
        const char* inFlight;
        int vanishAfter;  // requests the emulator answers; the logon takes two
        bool firstSlow;   // m0's answer held until the server is gone
        std::vector<int> kept;
    };
    std::vector<int> first12;
    for (int i = 0; i < 12; ++i) first12.push_back(i);
    // Two in flight, m0 held: the other lane answers m1 to m10 one after the other, then the
    // server goes, with m0 never answered.
    std::vector<int> after0;
    for (int i = 1; i <= 10; ++i) after0.push_back(i);
    const std::vector<Case> cases = {
        {"gone mid-scan, one at a time", "1", 14, false, first12},
        {"gone behind an unanswered first mailbox", "2", 13, true, after0},
        {"gone from the start", "1", 2, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("VELMORAN_EWS_IN_FLIGHT", c.inFlight, 1);
        ExchangeOptions exchange;
        exchange.vanishAfter = c.vanishAfter;
        if (c.firstSlow) {
            exchange.slowFor = {"m0@velmoran.test"};
            exchange.slowMs = 20000;
        }
        Lab lab(boxes, {}, Reach::Ews, exchange);
        LabWindow window;
        window.server = lab.Server();
        window.user = kAdminUser;
        window.password = kAdminPasswordW;
        EXPECT_EQ(ScanThreadProc(&window), 0u);
        EXPECT_EQ(ScanProgressRead().step, ScanStep::Mailboxes);
        EXPECT_EQ(ScanProgressRead().done, c.kept.size());
        std::vector<std::u16string> kept;
        for (int i : c.kept) kept.push_back(LabDnW(boxes[static_cast<std::size_t>(i)].account));
        EXPECT_EQ(window.lists[0], kept);
        EXPECT_TRUE(window.lists[1].empty());
        EXPECT_TRUE(window.lists[2].empty());
        std::size_t firstMissing = 0;
        while (std::find(c.kept.begin(), c.kept.end(), firstMissing) != c.kept.end())
            ++firstMissing;
        const std::u16string text =
            u"The Exchange server stopped answering; " + CountText(boxes.size() - c.kept.size()) +
            u" of 40 mailboxes were " + u"not examined (the first: " +
            LabDnW(boxes[firstMissing].account) + u"), so the lists are incomplete.";
        ASSERT_EQ(m_boxes.Messages(), (std::vector<ShownMessage>{{text, MessageIcon::Error}}));
        // The cause names the Exchange server's address, not the directory's.
        const std::string detail = WideToAnsi(m_boxes.Messages().front().detail);
        EXPECT_EQ(detail.rfind(lab.Exchange()->BaseUrl() + "/", 0), 0u) << detail;
        EXPECT_EQ(g_nStop.load(), 0);
        EXPECT_EQ(window.closes, 1);
        m_boxes.Clear();
    }
    unsetenv("VELMORAN_EWS_IN_FLIGHT");
}

INSTANTIATE_TEST_SUITE_P(Reach, ScanOutcomesReachTest, ::testing::Values(Reach::Local, Reach::Ews),
                         ReachName);

}  // namespace
