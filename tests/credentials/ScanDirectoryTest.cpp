// Which directory the scan's mailbox search asks, against a real slapd found as the domain's
// controller through the real resolver (records served by the resolver wrapper): the typed
// host when it is a directory, as before; the account's domain controller when the typed host
// is the Exchange server, which answers no LDAP.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "scan/MailboxDirectory.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/slapd/TestDirectory.h"

namespace {

using velmoran::testing::FakeDns;
using velmoran::testing::PlainListener;
using velmoran::testing::TestDirectory;

// The Exchange server: nss_wrapper names it 127.0.0.1, where nothing listens on 389.
constexpr char16_t kExchangeHost[] = u"exch01.example.test";
// This name appears in the server's dnsNames, in the target of the SRV record and in the expected
// messages, so a change here also needs the literal text of the wrong password case changed.
constexpr const char* kControllerHost = "dc1.example.test";

// Keeps the order of the list, so comparing the result with an expected vector also checks the
// order of the rows.
std::vector<std::string> Names(const std::vector<std::u16string>& list) {
    std::vector<std::string> out;
    for (const auto& name : list) out.push_back(WideToAnsi(name));
    return out;
}

// One directory server is shared by the whole suite, while the DNS records and the message
// recorder are members and so are built anew for each test.
class ScanDirectoryTest : public velmoran::testing::ResolverTest {
protected:
    // An exception is kept as text instead of leaving this function, so that SetUp can fail each
    // test with the reason the server did not start.
    static void SetUpTestSuite() {
        // The server runs without the test's name-service wrappers.
        const char* preload = std::getenv("LD_PRELOAD");
        // Copied before unsetenv, because getenv's pointer refers to the environment itself. An
        // unset variable becomes the empty string, which the restore below takes as nothing to put
        // back.
        const std::string savedPreload = preload ? preload : "";
        ::unsetenv("LD_PRELOAD");
        try {
            velmoran::dirserver::Options options;
            options.dnsNames = {kControllerHost};
            auto hidden = velmoran::testing::Mailbox("mbx3");
            // The third mailbox exists to be left out: the expected rows name mbx1 and mbx2, so a
            // scan that ignored the hidden mark would return one row too many.
            hidden.hidden = true;
            s_directory = std::make_unique<TestDirectory>(
                std::vector<velmoran::dirserver::Recipient>{
                    velmoran::testing::Mailbox("mbx1"), velmoran::testing::Mailbox("mbx2"), hidden},
                options);
        } catch (const std::exception& error) {
            s_startError = error.what();
        }
        // Reached after a failed start as well, since the catch above ends normally. The dynamic
        // loader reads the variable when a program starts, so this matters for processes started
        // later.
        if (!savedPreload.empty()) ::setenv("LD_PRELOAD", savedPreload.c_str(), 1);
    }
    // Destroyed here and not during static destruction, when other statics it may use could
    // already be gone.
    static void TearDownTestSuite() { s_directory.reset(); }

    void SetUp() override {
        ResolverTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the set-up would carry on with a broken resolver.
        if (HasFatalFailure()) return;
        // Must come before the SRV record is made below, because Port() dereferences the pointer.
        ASSERT_NE(s_directory, nullptr) << "the directory server did not start: " << s_startError;
        ASSERT_EQ(velmoran::testing::HostsWrapperProblem(), "");
        // The stop flag is global, so a value left by an earlier test would otherwise carry over
        // into this test's scans.
        g_nStop.store(0);
        // The record carries the port slapd really listens on, which is how the lookup can reach a
        // controller that is not on 389.
        m_dns.Srv("_ldap._tcp.dc._msdcs.example.test", kControllerHost, Port());
    }

    static int Port() { return s_directory->Server().LdapPort(); }
    static std::u16string ControllerHostPort() {
        return AnsiToWide(std::string(kControllerHost) + ":" + std::to_string(Port()));
    }
    // The scan's directory step with `server` and `user`: the rows it kept, or the message's
    // detail when it failed.
    std::vector<std::string> Scan(const std::u16string& server, const std::u16string& user,
                                  std::u16string* directory = nullptr) {
        // A new scan for each call, so neither rows nor a chosen directory remain from the case
        // before.
        CMailboxScan scan;
        scan.SetCredentials(server, user, velmoran::testing::kAdminPasswordW);
        const bool ok = scan.EnumerateMailboxes();
        // Handed out before the result is checked, so a caller sees which directory was chosen
        // even when the search failed.
        if (directory) *directory = scan.m_strDirectory;
        // One word can't equal the two expected names, so a failed scan shows up as a mismatch in
        // the caller's comparison.
        if (!ok) return {"failed"};
        return Names(scan.m_arrMailboxes);
    }

    static std::unique_ptr<TestDirectory> s_directory;
    static std::string s_startError;
    FakeDns m_dns;
    velmoran::testing::RecordingMessageBoxes m_boxes;
};

std::unique_ptr<TestDirectory> ScanDirectoryTest::s_directory;
std::string ScanDirectoryTest::s_startError;

TEST_F(ScanDirectoryTest, TheSearchGoesToTheTypedDirectoryOrToTheAccountsDomainController) {
    PlainListener silent(PlainListener::Answer::Silent);
    const std::u16string silentHost = u"127.0.0.1:" + AnsiToWide(std::to_string(silent.Port()));
    // The text a scan records when it fell back to the account's domain; a directory that was
    // typed is described without a domain.
    const std::u16string controller =
        u"the domain controller " + ControllerHostPort() + u" of example.test";
    struct Case {
        const char* name;
        std::u16string server;
        std::u16string user;
        std::u16string directory;
    };
    const Case cases[] = {
        // As every scan did before: the typed host is a directory and takes the name as typed.
        {"typed directory", ControllerHostPort(), u"administrator",
         u"the directory " + ControllerHostPort()},
        {"typed directory, domain account", ControllerHostPort(), u"example.test\\administrator",
         u"the directory " + ControllerHostPort()},
        {"Exchange server, dns.domain\\user", kExchangeHost, u"example.test\\administrator",
         controller},
        {"Exchange server, user@dns.domain", kExchangeHost, u"administrator@example.test",
         controller},
        // Answers no root DSE within the probe's limit.
        {"silent server", silentHost, u"administrator@example.test", controller},
    };
    const std::vector<std::string> visible = {
        velmoran::testing::Mailbox("mbx1").legacyExchangeDN.value(),
        velmoran::testing::Mailbox("mbx2").legacyExchangeDN.value()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string directory;
        // The streamed text is evaluated when the comparison fails, and a mismatch may come
        // without any message box, hence the check for an empty list before the first entry is
        // read.
        EXPECT_EQ(Scan(c.server, c.user, &directory), visible)
            << (m_boxes.Messages().empty() ? std::string()
                                           : WideToAnsi(m_boxes.Messages()[0].detail));
        EXPECT_EQ(directory, c.directory);
        // Falling back from the typed host to the controller is no error for the user, so no box
        // may appear.
        EXPECT_TRUE(m_boxes.Messages().empty());
        m_boxes.Clear();
    }
}

TEST_F(ScanDirectoryTest, WithoutADirectoryToAskTheScanSaysWhatItTriedAndWhy) {
    // A domain whose record exists but whose controller is down: nothing is expected to listen on
    // port 1, so the connection is refused at once instead of timing out.
    m_dns.Srv("_ldap._tcp.dc._msdcs.down.example.test", "127.0.0.1", 1);
    struct Case {
        const char* name;
        std::u16string user;
        std::u16string password;
        const char* cause;
    };
    // The typed host is the Exchange server throughout, and each row breaks the fallback one step
    // later: no domain to look up, no record, no answer from the controller, and last a controller
    // that answers but refuses the password.
    const Case cases[] = {
        {"no domain in the user name", u"administrator", velmoran::testing::kAdminPasswordW,
         "exch01.example.test is not a directory (exch01.example.test:389: connection refused), "
         "and the user name names no domain whose domain controller could be searched instead "
         "(type DOMAIN\\user)."},
        {"no controller record", u"nosuch.example.test\\administrator",
         velmoran::testing::kAdminPasswordW,
         "exch01.example.test is not a directory (exch01.example.test:389: connection refused), "
         "and No domain controller record for nosuch.example.test "
         "(_ldap._tcp.dc._msdcs.nosuch.example.test)."},
        {"controller down", u"down.example.test\\administrator", velmoran::testing::kAdminPasswordW,
         "and The domain controller 127.0.0.1:1 of down.example.test did not answer (LDAP ping: "
         "connection refused); no credential was checked."},
        {"wrong password", u"example.test\\administrator", u"wrong",
         "The mailbox search asked the domain controller dc1.example.test:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMailboxScan scan;
        scan.SetCredentials(kExchangeHost, c.user, c.password);
        EXPECT_FALSE(scan.EnumerateMailboxes());
        const auto shown = m_boxes.Messages();
        // Exactly one box for each failed scan. It is an ASSERT because the lines below read the
        // first entry.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, u"Login failed.");
        EXPECT_NE(WideToAnsi(shown[0].detail).find(c.cause), std::string::npos)
            << WideToAnsi(shown[0].detail);
        m_boxes.Clear();
    }
}

TEST(MailboxDirectoryNames, ABaseDnIsMadeOfHostNameLabelsOnly) {
    EXPECT_EQ(DnOfDnsName("corp.example.test"), u"DC=corp,DC=example,DC=test");
    EXPECT_EQ(DnOfDnsName("single"), u"DC=single");
    // Empty labels, a trailing dot and characters that mean something in a DN all give an empty
    // result. Nothing is escaped: "a,b.c" must not turn into a DN with a component of its own
    // after the comma.
    for (const char* bad : {"", ".", "a..b", "a.", "a,b.c", "a=b", "a/b", "a b", "a+b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(DnOfDnsName(bad), u"");
    }
}

}  // namespace
