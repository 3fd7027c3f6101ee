// The scan object and its directory step against a real slapd.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "scan/CountText.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"
#include "scan/StopFlagTestHook.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/Watchdog.h"
#include "tests/support/slapd/TestDirectory.h"

namespace {

using velmoran::MessageIcon;
using velmoran::dirserver::Recipient;
using velmoran::testing::kAdminPasswordW;
using velmoran::testing::kAdminUser;
using velmoran::testing::Mailbox;
using velmoran::testing::RecordingMessageBoxes;
using velmoran::testing::ShownMessage;
using velmoran::testing::TestDirectory;

// Gives the legacy DN that the scan is expected to list for an entry made by Mailbox(account),
// already wide so that it compares directly with m_arrMailboxes.
std::u16string Dn(const std::string& account) {
    return AnsiToWide("/o=Velmoran/ou=First Administrative Group/cn=Recipients/cn=" + account);
}

// Resets the stop flag and the hook around each test.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override { g_nStop.store(0); }
    // The hook goes before the flag is reset, since a hook left in place could raise the flag
    // again or run in the next test.
    void TearDown() override {
        velmoran::testing::SetStopTestHook({});
        g_nStop.store(0);
    }
    // Records the messages of the whole test. A test that expects messages more than once has to
    // call Clear() in between, or the earlier ones would be compared again.
    RecordingMessageBoxes m_boxes;
};

TEST(MailboxScanObjectTest, StartsWithItsDefaultsAndTheMainWindow) {
    int window = 0;
    SetMainWindowHandle(&window);
    {
        // The parent window is fixed when the object is built: this scan has &window, and the one
        // built after the handle is cleared has null.
        CMailboxScan scan;
        EXPECT_EQ(scan.m_strProfileName, u"TempAdmin1");
        EXPECT_EQ(scan.m_strAccount, u"Administrator");
        EXPECT_TRUE(scan.m_strUser.empty() && scan.m_strPassword.empty() &&
                    scan.m_strServer.empty());
        EXPECT_TRUE(scan.m_arrOst.empty() && scan.m_arrNonOst.empty() && scan.m_arrErrors.empty() &&
                    scan.m_arrMailboxes.empty());
        EXPECT_EQ(scan.m_pSession, nullptr);
        EXPECT_EQ(scan.m_pProfAdmin, nullptr);
        EXPECT_EQ(scan.m_pDefaultStore, nullptr);
        EXPECT_EQ(scan.m_hWndParent, &window);
        EXPECT_FALSE(scan.m_bProfileCreated);
    }
    // The handle points to a local variable, so it must not stay set after the test.
    SetMainWindowHandle(nullptr);
    CMailboxScan scan;
    EXPECT_EQ(scan.m_hWndParent, nullptr);
}

TEST(MailboxScanObjectTest, SetCredentialsKeepsTextsAndDerivesTheAccount) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"CORP\\admin", u"admin"},
        {u"admin", u"admin"},
        {u"CORP\\", u""},
        {u"A\\B\\C", u"B\\C"},
        {u"", u""},
        {u"\\lead", u"lead"},
        {u" CORP\\ x ", u" x "},
        {u"\u00c9T\u00c9\\\u7ba1\u7406", u"\u7ba1\u7406"},
    };
    for (const auto& [user, account] : cases) {
        CMailboxScan scan;
        scan.SetCredentials(u" srv ", user, u" pw ");
        EXPECT_EQ(scan.m_strServer, u" srv ");
        EXPECT_EQ(scan.m_strUser, user);
        EXPECT_EQ(scan.m_strPassword.view(), u" pw ");
        EXPECT_EQ(scan.m_strAccount, account) << WideToAnsi(user);
    }
}

// Eleven entries go in and six come out. Dropped are the one hidden by TRUE, the one without a cn,
// the one without a legacy DN, the group and the one that is not mail-enabled. A missing hide
// attribute counts as visible, just like FALSE.
TEST_F(ScanTest, RowRulesKeepVisibleMailboxesInDirectoryOrder) {
    std::vector<Recipient> entries;
    entries.push_back(Mailbox("plain"));  // no hide attribute
    Recipient hiddenTrue = Mailbox("hiddentrue");
    hiddenTrue.hidden = true;
    entries.push_back(hiddenTrue);
    Recipient hiddenFalse = Mailbox("hiddenfalse");
    hiddenFalse.hidden = false;
    entries.push_back(hiddenFalse);
    Recipient noCn = Mailbox("nocn");
    noCn.cn.reset();
    entries.push_back(noCn);
    Recipient noDn = Mailbox("nodn");
    noDn.legacyExchangeDN.reset();
    entries.push_back(noDn);
    // dupa and dupb share one legacy DN, with other entries between them. Both rows are kept, so
    // equal names can stand in m_arrMailboxes and code that uses the list must not take them for
    // unique.
    Recipient dupA = Mailbox("dupa");
    dupA.legacyExchangeDN = WideToAnsi(Dn("shared"));
    entries.push_back(dupA);
    Recipient group = Mailbox("group");
    group.objectCategory = "group";
    entries.push_back(group);
    Recipient notMail = Mailbox("notmail");
    notMail.mailEnabled = false;
    entries.push_back(notMail);
    Recipient dupB = Mailbox("dupb");
    dupB.legacyExchangeDN = WideToAnsi(Dn("shared"));
    entries.push_back(dupB);
    // The last character of this DN lies outside the Basic Multilingual Plane and takes two
    // char16_t units, so the way into the directory and back must keep surrogate pairs whole.
    Recipient wide = Mailbox("wide");
    wide.legacyExchangeDN = WideToAnsi(
        u"/o=\u0412\u0435\u043b\u043c\u043e\u0440\u0430\u043d/cn=\u65e5\u672c\U0001F600");
    entries.push_back(wide);
    entries.push_back(Mailbox("zlast"));
    const std::vector<std::u16string> expected = {
        Dn("plain"),
        Dn("hiddenfalse"),
        Dn("shared"),
        Dn("shared"),
        u"/o=\u0412\u0435\u043b\u043c\u043e\u0440\u0430\u043d/cn=\u65e5\u672c\U0001F600",
        Dn("zlast")};

    // The hide flag is a boolean whether or not the directory lets its users read the schema.
    for (const bool schemaReadable : {true, false}) {
        SCOPED_TRACE(schemaReadable ? "schema readable" : "schema closed");
        velmoran::dirserver::Options options;
        options.schemaReadable = schemaReadable;
        TestDirectory dir(entries, options);
        CMailboxScan scan;
        scan.SetCredentials(dir.HostPort(), kAdminUser, kAdminPasswordW);
        EXPECT_TRUE(scan.EnumerateMailboxes());
        EXPECT_EQ(scan.m_arrMailboxes, expected);
        EXPECT_TRUE(m_boxes.Messages().empty());
        // Enumerating puts nothing into the three result lists; they must still be empty when it
        // returns.
        EXPECT_TRUE(scan.m_arrOst.empty() && scan.m_arrNonOst.empty() && scan.m_arrErrors.empty());
    }
}

TEST_F(ScanTest, EveryVisibleMailboxArrivesPastTheServerSizeLimit) {
    std::vector<Recipient> entries;
    for (int i = 0; i < 2600; ++i) {
        Recipient r = Mailbox("m" + std::to_string(i));
        if (i % 26 == 25) r.hidden = true;  // 100 hidden
        entries.push_back(r);
    }
    TestDirectory dir(entries);
    CMailboxScan scan;
    scan.SetCredentials(dir.HostPort(), kAdminUser, kAdminPasswordW);
    ASSERT_TRUE(scan.EnumerateMailboxes());
    ASSERT_EQ(scan.m_arrMailboxes.size(), 2500u);
    EXPECT_EQ(scan.m_arrMailboxes.front(), Dn("m0"));
    // Entry 2599 is hidden, because 2599 % 26 is 25, so m2598 is the last visible one. The 2600
    // entries less 100 hidden ones give the 2500 above.
    EXPECT_EQ(scan.m_arrMailboxes.back(), Dn("m2598"));
}

TEST_F(ScanTest, BindFailuresSayLoginFailed) {
    TestDirectory dir({Mailbox("a")});
    velmoran::dirserver::Options plainOptions;
    plainOptions.tls = false;
    velmoran::dirserver::DirServer plain(plainOptions);
    // Started only to obtain a port and stopped again, so that the "nothing listening" case has an
    // address where no server answers.
    velmoran::dirserver::DirServer stopped{velmoran::dirserver::Options{}};
    const int deadPort = stopped.LdapPort();
    stopped.Stop();
    struct Case {
        const char* what;
        std::u16string server;
        std::u16string user;
        std::u16string password;
        // The binds that the server of dir must count for the case. Only the wrong password gets
        // as far as a bind there. An empty password must send none: LDAP treats a simple bind with
        // a name and no password as unauthenticated, and a server may accept it without having
        // checked anything.
        int binds;
    };
    const Case cases[] = {
        {"wrong password", dir.HostPort(), kAdminUser, u"wrong", 1},
        {"empty password", dir.HostPort(), kAdminUser, u"", 0},
        {"unknown account", dir.HostPort(), u"VELMORAN\\nobody", kAdminPasswordW, 0},
        {"no TLS", AnsiToWide(plain.HostPort()), kAdminUser, kAdminPasswordW, 0},
        {"nothing listening", u"127.0.0.1:" + AnsiToWide(std::to_string(deadPort)), kAdminUser,
         kAdminPasswordW, 0},
        {"empty server", u"", kAdminUser, kAdminPasswordW, 0},
        {"injected server", u"127.0.0.1)(uid=*", kAdminUser, kAdminPasswordW, 0},
        {"path in server", AnsiToWide(dir.Server().HostPort()) + u"/../x", kAdminUser,
         kAdminPasswordW, 0},
        {"search base in server",
         AnsiToWide(dir.Server().HostPort()) + u"/ou=People," + AnsiToWide(dir.Server().BaseDn()),
         kAdminUser, kAdminPasswordW, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_boxes.Clear();
        // The cases share one server whose count keeps growing, so each case compares the
        // difference.
        const int before = dir.Server().CountBinds();
        CMailboxScan scan;
        scan.SetCredentials(c.server, c.user, c.password);
        EXPECT_FALSE(scan.EnumerateMailboxes());
        EXPECT_TRUE(scan.m_arrMailboxes.empty());
        EXPECT_EQ(m_boxes.Messages(),
                  (std::vector<ShownMessage>{{u"Login failed.", MessageIcon::Error}}));
        EXPECT_EQ(dir.Server().CountBinds() - before, c.binds);
    }
    // A bind counted here would mean that a logon was attempted over a connection without TLS.
    EXPECT_EQ(plain.CountBinds(), 0);
}

// An empty list has two meanings, told apart by the return value. A search without rows returns
// false and shows a message; rows that are all hidden return true in silence. Code that calls the
// step must therefore not treat an empty m_arrMailboxes as a failure.
TEST_F(ScanTest, NoRowSaysNoMailboxesFoundAllHiddenSaysNothing) {
    {
        TestDirectory empty;
        CMailboxScan scan;
        scan.SetCredentials(empty.HostPort(), kAdminUser, kAdminPasswordW);
        EXPECT_FALSE(scan.EnumerateMailboxes());
        EXPECT_EQ(m_boxes.Messages(),
                  (std::vector<ShownMessage>{{u"No mailboxes found.", MessageIcon::Information}}));
    }
    m_boxes.Clear();
    Recipient hidden1 = Mailbox("h1");
    hidden1.hidden = true;
    Recipient hidden2 = Mailbox("h2");
    hidden2.hidden = true;
    TestDirectory allHidden({hidden1, hidden2});
    CMailboxScan scan;
    scan.SetCredentials(allHidden.HostPort(), kAdminUser, kAdminPasswordW);
    EXPECT_TRUE(scan.EnumerateMailboxes());
    EXPECT_TRUE(scan.m_arrMailboxes.empty());
    EXPECT_TRUE(m_boxes.Messages().empty());
}

// The directory step tests the stop flag before the bind (1), after it (2), after the search
// has started (3) and before each row (4, 5, ...).
TEST_F(ScanTest, StopAtEachTestEndsTheStepThere) {
    TestDirectory dir({Mailbox("r1"), Mailbox("r2"), Mailbox("r3")});
    struct Case {
        long stopAt;
        bool result;
        std::vector<std::u16string> mailboxes;
        int binds;
    };
    // Before the rows begin, a stop makes the step fail: tests 1 to 3 return false with no
    // mailbox. From test 4 on it returns true with the rows read so far. A stop at 6, for example,
    // comes before r3 and leaves r1 and r2. The bind count changes from 0 to 1 between tests 1 and
    // 2.
    const Case cases[] = {
        {1, false, {}, 0},
        {2, false, {}, 1},
        {3, false, {}, 1},
        {4, true, {}, 1},
        {5, true, {Dn("r1")}, 1},
        {6, true, {Dn("r1"), Dn("r2")}, 1},
        {0, true, {Dn("r1"), Dn("r2"), Dn("r3")}, 1},  // no stop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopAt);
        // The case before may have left the flag raised, which would end this scan at its first
        // test.
        g_nStop.store(0);
        m_boxes.Clear();
        const int before = dir.Server().CountBinds();
        // The hook receives the number of the current test of the flag, counted from 1 for each
        // case. A stopAt of 0 matches no test, so that scan runs to its end.
        velmoran::testing::SetStopTestHook([stopAt = c.stopAt](long test) {
            if (test == stopAt) RequestStop();
        });
        CMailboxScan scan;
        scan.SetCredentials(dir.HostPort(), kAdminUser, kAdminPasswordW);
        EXPECT_EQ(scan.EnumerateMailboxes(), c.result);
        EXPECT_EQ(scan.m_arrMailboxes, c.mailboxes);
        EXPECT_TRUE(m_boxes.Messages().empty());
        EXPECT_EQ(dir.Server().CountBinds() - before, c.binds);
        velmoran::testing::SetStopTestHook({});
    }
}

}  // namespace

namespace {

// A directory that hides its schema types a cn of TRUE or FALSE by its values, as a boolean:
// the scan reads cn only as a text, so such a row counts as having no cn and is skipped, never
// read through the wrong member. With the schema readable every cn is a text.
TEST_F(ScanTest, ValuesOfAnotherTypeCountAsAbsent) {
    // The value 123 shows that digits remain a text even when the schema is closed; only TRUE and
    // FALSE change their type there.
    std::vector<Recipient> entries;
    for (const char* cn : {"TRUE", "FALSE", "123", "plain"}) {
        Recipient r = Mailbox(std::string("u") + cn);
        // Only the cn is replaced. The legacy DN still comes from the account name, such as uTRUE,
        // so the expected lists show which rows survived.
        r.cn = cn;
        entries.push_back(r);
    }
    for (const bool schemaReadable : {true, false}) {
        SCOPED_TRACE(schemaReadable ? "schema readable" : "schema closed");
        velmoran::dirserver::Options options;
        options.schemaReadable = schemaReadable;
        TestDirectory dir(entries, options);
        CMailboxScan scan;
        scan.SetCredentials(dir.HostPort(), kAdminUser, kAdminPasswordW);
        EXPECT_TRUE(scan.EnumerateMailboxes());
        const std::vector<std::u16string> expected =
            schemaReadable
                ? std::vector<std::u16string>{Dn("uTRUE"), Dn("uFALSE"), Dn("u123"), Dn("uplain")}
                : std::vector<std::u16string>{Dn("u123"), Dn("uplain")};
        EXPECT_EQ(scan.m_arrMailboxes, expected);
        EXPECT_TRUE(m_boxes.Messages().empty());
        // Skipped rows are no cut search: the counter stays 0 even when the closed schema costs
        // two of the four rows.
        EXPECT_EQ(scan.m_nSearchCutAfter, 0u);
    }
}

// A hybrid's cloud mailbox is told by its recipient type (RemoteUserMailbox) or by a
// targetAddress in a tenant's routing domain, "SMTP:" before it as the directory keeps it or
// not, in any case; any other forwarding address leaves the mailbox with the typed server.
TEST_F(ScanTest, RemoteMailboxesAreToldByTypeOrRoutingAddress) {
    struct Case {
        const char* account;
        // The number 2147483648 is one more than the largest signed 32-bit integer, so code that
        // narrows the value would miss the remote type.
        std::optional<std::string> type;
        std::optional<std::string> target;
        bool remote;
    };
    // One sign is enough: type 1 with a routing address is still remote. The domain must end in
    // mail.onmicrosoft.com with a tenant label before it, and the address needs a local part. So
    // eu.contoso.mail.onmicrosoft.com counts, while contoso.onmicrosoft.com, the bare
    // mail.onmicrosoft.com and a longer domain that only contains the suffix do not.
    const Case cases[] = {
        {"plain", std::nullopt, std::nullopt, false},
        {"typeremote", "2147483648", std::nullopt, true},
        {"typeuser", "1", std::nullopt, false},
        {"smtp", std::nullopt, "SMTP:ann@contoso.mail.onmicrosoft.com", true},
        {"lowerprefix", std::nullopt, "smtp:ann@contoso.mail.onmicrosoft.com", true},
        {"anycase", std::nullopt, "SMTP:ann@Contoso.MAIL.OnMicrosoft.COM", true},
        {"noprefix", std::nullopt, "ann@contoso.mail.onmicrosoft.com", true},
        {"region", std::nullopt, "SMTP:ann@eu.contoso.mail.onmicrosoft.com", true},
        {"typeandtarget", "1", "SMTP:ann@contoso.mail.onmicrosoft.com", true},
        {"tenantdomain", std::nullopt, "SMTP:ann@contoso.onmicrosoft.com", false},
        {"partner", std::nullopt, "SMTP:ann@partner.example", false},
        {"lookalike", std::nullopt, "SMTP:ann@contoso.mail.onmicrosoft.com.evil.example", false},
        {"notenant", std::nullopt, "SMTP:ann@mail.onmicrosoft.com", false},
        {"x500", std::nullopt, "X500:/o=Contoso/ou=Exchange/cn=Recipients/cn=ann", false},
        // Not an address at all.
        {"nolocalpart", std::nullopt, "SMTP:@contoso.mail.onmicrosoft.com", false},
        {"domainonly", std::nullopt, "SMTP:contoso.mail.onmicrosoft.com", false},
    };
    std::vector<Recipient> entries;
    std::vector<std::u16string> names;
    std::vector<bool> remote;
    for (const Case& c : cases) {
        Recipient r = Mailbox(c.account);
        r.recipientTypeDetails = c.type;
        r.targetAddress = c.target;
        entries.push_back(r);
        names.push_back(Dn(c.account));
        remote.push_back(c.remote);
    }
    for (const bool schemaReadable : {true, false}) {
        SCOPED_TRACE(schemaReadable ? "schema readable" : "schema closed");
        velmoran::dirserver::Options options;
        options.schemaReadable = schemaReadable;
        TestDirectory dir(entries, options);
        CMailboxScan scan;
        scan.SetCredentials(dir.HostPort(), kAdminUser, kAdminPasswordW);
        EXPECT_TRUE(scan.EnumerateMailboxes());
        // m_arrRemote runs parallel to m_arrMailboxes by index. The names are asserted first,
        // because a missing or moved row would make the loop compare the wrong flags or read past
        // the end.
        ASSERT_EQ(scan.m_arrMailboxes, names);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(scan.m_arrRemote[i], remote[i]) << cases[i].account;
    }
}

// The server dies while the rows are read: the step keeps the rows that came, goes on, and
// records how many came and why the rest did not.
TEST_F(ScanTest, ASearchCutShortKeepsWhatCameAndSaysHowMany) {
    std::vector<Recipient> entries;
    for (int i = 0; i < 2600; ++i) entries.push_back(Mailbox("m" + std::to_string(i)));
    TestDirectory dir(entries);
    velmoran::directory::SetWaitLimit(std::chrono::milliseconds(2000));
    // Tests 1 to 3 come before the rows, so test 13 comes before the tenth row, with nine kept.
    // Rows already on their way may still be read, which is why the test checks bounds and not an
    // exact number.
    velmoran::testing::SetStopTestHook([&](long count) {
        if (count == 13) dir.Server().Stop();
    });
    CMailboxScan scan;
    scan.SetCredentials(dir.HostPort(), kAdminUser, kAdminPasswordW);
    // True does not mean complete here. The cut shows only in m_nSearchCutAfter, which stays 0
    // after a whole search, and in the cause beside it.
    EXPECT_TRUE(scan.EnumerateMailboxes());
    // The hook holds dir by reference, so it is removed while dir still exists; TearDown would run
    // only after dir is gone.
    velmoran::testing::SetStopTestHook({});
    velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
    EXPECT_GE(scan.m_arrMailboxes.size(), 10u);
    EXPECT_LT(scan.m_arrMailboxes.size(), 2600u);
    // None of these entries is hidden or lacks a name, so the rows that came and the mailboxes
    // kept are equal in number.
    EXPECT_EQ(scan.m_nSearchCutAfter, scan.m_arrMailboxes.size());
    EXPECT_NE(WideToAnsi(scan.m_strSearchCutCause).find(WideToAnsi(dir.HostPort())),
              std::string::npos)
        << WideToAnsi(scan.m_strSearchCutCause);
    EXPECT_TRUE(m_boxes.Messages().empty()) << "the message comes when the run ends";
}

}  // namespace

namespace {

// A server that accepts and never answers: the bind ends at the limit with "Login failed." and
// its cause, or, when a stop comes while it waits, at once and without a message.
TEST_F(ScanTest, ASilentServerEndsTheBindAtTheLimitOrAtAStop) {
    velmoran::testing::PlainListener silent(velmoran::testing::PlainListener::Answer::Silent);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "limit");
        m_boxes.Clear();
        // Only the first pass gets a short limit of 1500 ms; the second has to end through the
        // stop.
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(stop ? 0 : 1500));
        CMailboxScan scan;
        scan.SetCredentials(u"127.0.0.1:" + AnsiToWide(std::to_string(silent.Port())), kAdminUser,
                            kAdminPasswordW);
        // The stop is raised while the bind waits.
        EXPECT_FALSE(velmoran::testing::WithinWatchdog(
            [&] { return scan.EnumerateMailboxes(); }, std::chrono::milliseconds(400),
            stop ? std::function<void()>(RequestStop) : nullptr));
        g_nStop.store(0);
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
        if (stop) {
            EXPECT_TRUE(m_boxes.Messages().empty());
        } else {
            const auto shown = m_boxes.Messages();
            // Asserted and not just expected, because front() on an empty list is undefined.
            ASSERT_EQ(shown.size(), 1u);
            // Equality of ShownMessage leaves the detail out: the message equals one built without
            // a detail, although its own holds the cause checked next.
            EXPECT_EQ(shown.front(), (ShownMessage{u"Login failed.", MessageIcon::Error}));
            EXPECT_NE(WideToAnsi(shown.front().detail).find("timed out"), std::string::npos);
        }
        EXPECT_TRUE(scan.m_arrMailboxes.empty());
    }
}

// Counts in messages are grouped as the window's counts are ("after 4,038 mailboxes").
TEST(CountText, GroupsDigitsByThreesAsTheWindowDoes) {
    const char* const previous = std::getenv("LC_ALL");
    // The text is copied because setenv may change or free what getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("LC_ALL", "C", 1);
    // The C locale has no thousands separator, so the commas cannot come from it. The cases stand
    // on both sides of the first comma, 999 and 1000, and go on to 1234567, which needs two.
    const std::pair<std::size_t, std::u16string> cases[] = {
        {0, u"0"},        {7, u"7"},          {999, u"999"},        {1000, u"1,000"},
        {4038, u"4,038"}, {99999, u"99,999"}, {100000, u"100,000"}, {1234567, u"1,234,567"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(CountText(count), text) << count;
    // The old pointer is only compared with null here, not read. It tells a variable that was
    // unset from one that was empty, which the saved text alone cannot.
    if (previous != nullptr) {
        ::setenv("LC_ALL", saved.c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

}  // namespace
