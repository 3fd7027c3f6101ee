// The credential check end to end: the typed texts, a domain-controller lookup through the
// real resolver (records served by the resolver wrapper), and one bind against a real TLS
// directory server on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "scan/CredentialCheck.h"
#include "scan/StopFlag.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/resolver/SilentNameServer.h"
#include "tests/support/slapd/TestDirectory.h"
#include "tools/dirserver/DirServer.h"

namespace {

using velmoran::MessageIcon;
using velmoran::testing::CountingWaitCursor;
using velmoran::testing::FakeDns;

constexpr char16_t kInvalidCredentials[] = u"Invalid credentials.";
constexpr char16_t kInvalidDomain[] = u"Invalid domain name.";
constexpr const char* kPrefix = "_ldap._tcp.dc._msdcs.";
constexpr const char* kPassword = "Secret-1";
constexpr const char* kOtherPassword = "Other-2";

// The main window's three edit fields.
class EditFields : public CEditFieldReader {
public:
    EditFields(std::u16string server, std::u16string user, std::u16string password)
        : m_texts{{IDC_EDIT_SERVER, std::move(server)},
                  {IDC_EDIT_USER, std::move(user)},
                  {IDC_EDIT_PASSWORD, std::move(password)}} {}
    std::u16string GetDlgItemText(int id) override {
        m_read.insert(id);
        return m_texts.at(id);
    }
    const std::set<int>& Read() const { return m_read; }

private:
    std::map<int, std::u16string> m_texts;
    std::set<int> m_read;
};

// Stands in for the user dismissing each message box, and notes what was true while it was
// shown: the wait cursor's nesting and how many binds the server had received.
class ObservedMessages : public velmoran::MessageBoxService {
public:
    struct Seen {
        std::u16string text;
        MessageIcon icon;
        int cursorDepth;
        int binds;
        std::u16string detail;
    };
    ObservedMessages(const CountingWaitCursor& cursor, std::function<int()> binds)
        : m_cursor(cursor),
          m_binds(std::move(binds)),
          m_previous(velmoran::InstallMessageBoxService(this)) {}
    ~ObservedMessages() override { velmoran::InstallMessageBoxService(m_previous); }
    int Show(const std::u16string& text, MessageIcon icon, const std::u16string& detail) override {
        m_seen.push_back({text, icon, m_cursor.Depth(), m_binds(), detail});
        return IDOK;
    }
    const std::vector<Seen>& All() const { return m_seen; }

private:
    const CountingWaitCursor& m_cursor;
    std::function<int()> m_binds;
    std::vector<Seen> m_seen;
    velmoran::MessageBoxService* m_previous;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a port");
        }
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

class CredentialCheckTest : public velmoran::testing::ResolverTest {
protected:
    static void SetUpTestSuite() {
        namespace ds = velmoran::dirserver;
        ds::Options options;
        options.ldif = ds::LdifHeader(options.baseDn);
        // A controller's certificate names it as DNS names it: inside the domain it serves.
        options.dnsNames = {"dc1.example.test", "dc1.corp.example.test", "dc1.a.example.test",
                            "dc1.named.example.test", "dc1.inside.example.test"};
        ds::Recipient admin;
        admin.account = "admin";
        admin.sAMAccountName = "admin";
        admin.password = kPassword;
        // The directory client reads an account "B\\C" on a directory that is not Active
        // Directory as account C of domain B.
        ds::Recipient backslashed;
        backslashed.account = "c";
        backslashed.sAMAccountName = "C";
        backslashed.password = kOtherPassword;
        options.ldif += ds::LdifEntry(admin, options.baseDn);
        options.ldif += ds::LdifEntry(backslashed, options.baseDn);
        // The directory gives its domain the NetBIOS name EXAMPLE, as Active Directory
        // publishes it: a crossRef below the partitions container of its configuration.
        const std::string configuration = "cn=Configuration," + options.baseDn;
        options.rootDseLines.push_back("configurationNamingContext: " + configuration);
        options.ldif += "dn: " + configuration +
                        "\nobjectClass: organizationalRole\ncn: Configuration\n\n"
                        "dn: cn=Partitions," +
                        configuration +
                        "\nobjectClass: organizationalRole\ncn: Partitions\n\n"
                        "dn: cn=EXAMPLE,cn=Partitions," +
                        configuration +
                        "\nobjectClass: crossRef\ncn: EXAMPLE\nnCName: " + options.baseDn +
                        "\nnETBIOSName: EXAMPLE\n\n";
        // The server runs without the test's name-service wrappers. A failure to start is
        // reported by each test: one thrown from here would only mark them skipped.
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string savedPreload = preload ? preload : "";
        ::unsetenv("LD_PRELOAD");
        try {
            s_server = std::make_unique<ds::DirServer>(std::move(options));
        } catch (const std::exception& error) {
            s_startError = error.what();
        }
        if (!savedPreload.empty()) ::setenv("LD_PRELOAD", savedPreload.c_str(), 1);
        if (!s_server) return;
        // The directory client trusts the server's certificate through OpenLDAP's own setting.
        ::setenv("LDAPTLS_CACERT", s_server->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(s_server, nullptr) << "the directory server did not start: " << s_startError;
        const int port = s_server->LdapPort();
        m_dns.Srv(kPrefix + std::string("CORP.example.test"), "dc1.corp.example.test", port);
        m_dns.Srv(kPrefix + std::string("corp.example.test"), "dc1.corp.example.test", port);
        m_dns.Srv(kPrefix + std::string("A.example.test"), "dc1.a.example.test", port);
        m_dns.Srv(kPrefix + std::string("DOWN.example.test"), "127.0.0.1", m_refusing.Port());
        m_dns.Srv(kPrefix + std::string("BROKEN.example.test"), "127.0.0.1/x", port);
        // Both names lie inside their domains and lead to the server, whose certificate names
        // only the first.
        m_dns.Srv(kPrefix + std::string("NAMED.example.test"), "dc1.named.example.test", port);
        m_dns.Srv(kPrefix + std::string("IMPOSTOR.example.test"), "dc2.impostor.example.test",
                  port);
        m_dns.Srv(kPrefix + std::string("SILENT.example.test"), "127.0.0.1", m_silent.Port());
    }

    static int Binds() { return s_server->CountBinds(); }

    static std::unique_ptr<velmoran::dirserver::DirServer> s_server;
    static std::string s_startError;
    FakeDns m_dns;
    RefusingPort m_refusing;
    velmoran::testing::PlainListener m_silent{velmoran::testing::PlainListener::Answer::Silent};
};

std::unique_ptr<velmoran::dirserver::DirServer> CredentialCheckTest::s_server;
std::string CredentialCheckTest::s_startError;

TEST_F(CredentialCheckTest, ChecksTheTypedAccountAgainstTheDomainsController) {
    const std::u16string password = AnsiToWide(kPassword);
    const std::u16string withNul = password + u'\0' + u"x";
    enum Binding { NoBind, SomeBind, Either };
    struct Case {
        const char* description;
        std::u16string server;
        std::u16string user;
        std::u16string password;
        bool result;
        std::optional<std::u16string> message;  // shown with the error icon
        Binding binding;
        int cursorDepth;  // at the message, and the deepest the cursor went
    };
    const std::vector<Case> cases = {
        {"a NetBIOS domain through the search list", u"mail.example.test", u"CORP\\admin", password,
         true, std::nullopt, SomeBind, 2},
        {"a full domain name", u"mail.example.test", u"corp.example.test\\admin", password, true,
         std::nullopt, SomeBind, 2},
        {"the account is everything after the first backslash", u"mail.example.test", u"A\\B\\C",
         AnsiToWide(kOtherPassword), true, std::nullopt, SomeBind, 2},
        {"an empty server field plays no part", u"", u"CORP\\admin", password, true, std::nullopt,
         SomeBind, 2},
        {"a wrong server field plays no part", u"no such server", u"CORP\\admin", password, true,
         std::nullopt, SomeBind, 2},
        {"a wrong password", u"mail.example.test", u"CORP\\admin", u"wrong", false,
         kInvalidCredentials, SomeBind, 2},
        {"an unknown account", u"mail.example.test", u"CORP\\nobody", password, false,
         kInvalidCredentials, Either, 2},
        {"an empty account", u"mail.example.test", u"CORP\\", password, false, kInvalidCredentials,
         Either, 2},
        {"an empty password is no login", u"mail.example.test", u"CORP\\admin", u"", false,
         kInvalidCredentials, NoBind, 2},
        {"a password cut short by a NUL is not the typed one", u"mail.example.test", u"CORP\\admin",
         withNul, false, kInvalidCredentials, NoBind, 2},
        // Refused at the LDAP ping, before the bind's step begins.
        {"a controller that refuses the connection", u"mail.example.test", u"DOWN\\admin", password,
         false, kInvalidCredentials, NoBind, 1},
        {"an unknown domain", u"mail.example.test", u"NOWHERE\\admin", password, false,
         kInvalidDomain, NoBind, 1},
        {"an empty domain", u"mail.example.test", u"\\admin", password, false, kInvalidDomain,
         NoBind, 1},
        {"a domain whose answer is not a host", u"mail.example.test", u"BROKEN\\admin", password,
         false, kInvalidDomain, NoBind, 1},
        {"a domain text that is no DNS name", u"mail.example.test", u"CO..RP\\admin", password,
         false, kInvalidDomain, NoBind, 1},
        {"no backslash", u"mail.example.test", u"admin", password, false, kInvalidCredentials,
         NoBind, 0},
        {"an empty user", u"mail.example.test", u"", password, false, kInvalidCredentials, NoBind,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        CountingWaitCursor cursor;
        ObservedMessages messages(cursor, &CredentialCheckTest::Binds);
        EditFields fields(c.server, c.user, c.password);
        const int bindsBefore = Binds();

        EXPECT_EQ(VerifyCredentials(fields), c.result);

        const int binds = Binds() - bindsBefore;
        if (c.binding == NoBind) {
            EXPECT_EQ(binds, 0);
        } else if (c.binding == SomeBind) {
            EXPECT_GE(binds, 1);
        }
        EXPECT_EQ(fields.Read(),
                  (std::set<int>{IDC_EDIT_SERVER, IDC_EDIT_USER, IDC_EDIT_PASSWORD}));
        EXPECT_EQ(cursor.MaxDepth(), c.cursorDepth);
        EXPECT_EQ(cursor.Depth(), 0) << "the wait cursor outlived the check";
        if (!c.message) {
            EXPECT_TRUE(messages.All().empty());
            continue;
        }
        ASSERT_EQ(messages.All().size(), 1u);
        const auto& seen = messages.All().front();
        EXPECT_EQ(seen.text, *c.message);
        EXPECT_EQ(seen.icon, MessageIcon::Error);
        EXPECT_EQ(seen.cursorDepth, c.cursorDepth) << "the message shows under the wait cursor";
        // A failed bind is reported after it has been answered.
        EXPECT_EQ(seen.binds - bindsBefore, binds);
    }
}

TEST_F(CredentialCheckTest, BindsOnlyToAControllerWhoseCertificateNamesIt) {
    const std::string problem = velmoran::testing::HostsWrapperProblem();
    ASSERT_TRUE(problem.empty()) << "refusing to resolve host names: " << problem;
    struct Case {
        std::u16string user;
        bool result;
        int binds;
    };
    for (const Case& c : {Case{u"NAMED\\admin", true, 1}, Case{u"IMPOSTOR\\admin", false, 0}}) {
        SCOPED_TRACE(WideToAnsi(c.user));
        CountingWaitCursor cursor;
        ObservedMessages messages(cursor, &CredentialCheckTest::Binds);
        EditFields fields(u"mail.example.test", c.user, AnsiToWide(kPassword));
        const int bindsBefore = Binds();
        EXPECT_EQ(VerifyCredentials(fields), c.result);
        EXPECT_EQ(Binds() - bindsBefore, c.binds);
        EXPECT_EQ(messages.All().size(), c.result ? 0u : 1u);
        for (const auto& seen : messages.All()) {
            EXPECT_EQ(seen.text, kInvalidCredentials);
            EXPECT_NE(WideToAnsi(seen.detail).find("the server's certificate is not trusted: "),
                      std::string::npos)
                << WideToAnsi(seen.detail);
        }
    }
}

// Each failure keeps its text and shows its cause beneath it: the controller and the reason.
TEST_F(CredentialCheckTest, FailuresShowTheirCause) {
    const std::u16string password = AnsiToWide(kPassword);
    const std::string port = std::to_string(s_server->LdapPort());
    struct Case {
        std::u16string user;
        std::u16string password;
        std::u16string message;
        std::vector<std::string> causeHolds;
    };
    const Case cases[] = {
        {u"CORP\\admin",
         u"wrong",
         kInvalidCredentials,
         {"dc1.corp.example.test:" + port, "nvalid credentials"}},
        {u"CORP\\nobody",
         password,
         kInvalidCredentials,
         {"dc1.corp.example.test:" + port, "no such account"}},
        {u"DOWN\\admin", password, kInvalidCredentials, {"connection refused"}},
        {u"CORP\\admin", u"", kInvalidCredentials, {"No password"}},
        {u"NOWHERE\\admin", password, kInvalidDomain, {"No domain controller record for NOWHERE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.user));
        velmoran::testing::RecordingMessageBoxes boxes;
        EditFields fields(u"", c.user, c.password);
        EXPECT_FALSE(VerifyCredentials(fields));
        const auto shown = boxes.Messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown.front().text, c.message);
        for (const std::string& part : c.causeHolds) {
            EXPECT_NE(WideToAnsi(shown.front().detail).find(part), std::string::npos)
                << WideToAnsi(shown.front().detail);
        }
    }
}

// The machine's search list holds a domain whose own controllers are published: a NetBIOS
// name found only there counts once the directory gives it as its domain's NetBIOS name
// (EXAMPLE here), while a NetBIOS name answered as CORP.<search domain> works as before.
TEST_F(CredentialCheckTest, ANetBiosNameFoundAsTheSearchDomainNeedsTheDirectorysWord) {
    m_dns.Srv(kPrefix + std::string("example.test"), "dc1.example.test", s_server->LdapPort());
    const std::u16string password = AnsiToWide(kPassword);
    struct Case {
        std::u16string user;
        std::optional<std::u16string> message;
        const char* causeHolds;
    };
    const Case cases[] = {
        {u"CORP\\admin", std::nullopt, ""},
        {u"EXAMPLE\\admin", std::nullopt, ""},
        {u"example\\admin", std::nullopt, ""},
        {u"NOWHERE\\admin", kInvalidDomain, "names its domain EXAMPLE, not NOWHERE"},
        {u"EXAMPLE\\nobody", kInvalidCredentials, "no such account"},
        {u"example.test\\admin", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.user));
        velmoran::testing::RecordingMessageBoxes boxes;
        EditFields fields(u"", c.user, password);
        const int bindsBefore = Binds();
        EXPECT_EQ(VerifyCredentials(fields), !c.message);
        // The directory's word comes before any bind: a domain it does not name gets none (an
        // unknown account is refused at the account lookup, before any bind, too).
        if (!c.message) {
            EXPECT_GE(Binds() - bindsBefore, 1);
        } else {
            EXPECT_EQ(Binds() - bindsBefore, 0);
        }
        const auto shown = boxes.Messages();
        if (!c.message) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown.front().text, *c.message);
        EXPECT_NE(WideToAnsi(shown.front().detail).find(c.causeHolds), std::string::npos)
            << WideToAnsi(shown.front().detail);
    }
}

// DNS names the controller; a directory that is not Active Directory takes the password only
// under a name inside the typed domain that its certificate proves. One outside it (a name of
// the attacker's choosing with a certificate from a trusted CA, or an address) learns nothing
// but that a client read its root DSE: no StartTLS, no bind, no byte of the password, as the
// wire between client and server shows. Inside the domain the bind goes through TLS.
TEST_F(CredentialCheckTest, ADnsNamedDirectoryTakesThePasswordOnlyInsideTheTypedDomain) {
    const std::string problem = velmoran::testing::HostsWrapperProblem();
    ASSERT_TRUE(problem.empty()) << "refusing to resolve host names: " << problem;
    constexpr const char* kStartTlsOid = "1.3.6.1.4.1.1466.20037";
    struct Case {
        const char* description;
        std::u16string user;
        std::string domain;  // whose records name the relay
        std::string target;
        bool result;
        const char* causeHolds;
    };
    const Case cases[] = {
        {"a certificate for a host of another domain", u"OUTSIDE\\admin", "OUTSIDE.example.test",
         "dc1.example.test", false, "outside"},
        {"the same in the name's other form", u"admin@elsewhere.example.test",
         "elsewhere.example.test", "dc1.example.test", false, "outside"},
        {"an address", u"LITERAL\\admin", "LITERAL.example.test", "127.0.0.1", false, "outside"},
        {"a host inside the domain", u"INSIDE\\admin", "INSIDE.example.test",
         "dc1.inside.example.test", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        velmoran::testing::RecordingRelay relay(s_server->LdapPort());
        m_dns.Srv(kPrefix + c.domain, c.target, relay.Port());
        velmoran::testing::RecordingMessageBoxes boxes;
        EditFields fields(u"", c.user, AnsiToWide(kPassword));
        const int bindsBefore = Binds();

        EXPECT_EQ(VerifyCredentials(fields), c.result);

        EXPECT_GE(relay.Connections(), 1) << "the relay was not asked";
        const std::string wire = relay.Captured();
        EXPECT_EQ(wire.find(kPassword), std::string::npos) << "the password crossed the wire";
        if (c.result) {
            EXPECT_TRUE(boxes.Messages().empty());
            EXPECT_EQ(Binds() - bindsBefore, 1);
            EXPECT_NE(wire.find(kStartTlsOid), std::string::npos);
            continue;
        }
        EXPECT_EQ(Binds() - bindsBefore, 0);
        EXPECT_EQ(wire.find(kStartTlsOid), std::string::npos) << "StartTLS was asked for";
        ASSERT_EQ(boxes.Messages().size(), 1u);
        EXPECT_EQ(boxes.Messages().front().text, kInvalidDomain);
        const std::string detail = WideToAnsi(boxes.Messages().front().detail);
        EXPECT_NE(detail.find(c.causeHolds), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.target), std::string::npos) << detail;
    }
}

// A certificate that the trust anchors do not vouch for is named as such, whether the trust
// anchors are a CA file of the user's (LDAPTLS_CACERT) or the system's store, which holds no test
// CA; either way nothing is bound.
TEST_F(CredentialCheckTest, AnUntrustedCertificateIsNamedAsOne) {
    const velmoran::testing::TempDir dir;
    const std::string unrelated = velmoran::testing::MakeUnrelatedCa(dir.Path().string());
    const std::string trusted = s_server->CaFile();
    for (const bool systemStore : {false, true}) {
        SCOPED_TRACE(systemStore ? "the system store" : "another CA");
        if (systemStore) {
            ::unsetenv("LDAPTLS_CACERT");
        } else {
            ::setenv("LDAPTLS_CACERT", unrelated.c_str(), 1);
        }
        velmoran::testing::RecordingMessageBoxes boxes;
        EditFields fields(u"", u"CORP\\admin", AnsiToWide(kPassword));
        const int bindsBefore = Binds();
        EXPECT_FALSE(VerifyCredentials(fields));
        ::setenv("LDAPTLS_CACERT", trusted.c_str(), 1);
        EXPECT_EQ(Binds() - bindsBefore, 0);
        ASSERT_EQ(boxes.Messages().size(), 1u);
        EXPECT_EQ(boxes.Messages().front().text, kInvalidCredentials);
        const std::string detail = WideToAnsi(boxes.Messages().front().detail);
        EXPECT_NE(detail.find("the server's certificate is not trusted: "), std::string::npos)
            << detail;
        EXPECT_NE(detail.find("issuer is unknown"), std::string::npos) << detail;
        EXPECT_EQ(detail.find("offers no TLS"), std::string::npos) << detail;
    }
}

// A controller that accepts the connection and never answers: the check fails at the limit
// with its message and the cause, or gives up without a word when a stop is requested.
TEST_F(CredentialCheckTest, ASilentControllerEndsAtTheLimitOrAtAStop) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "limit");
        velmoran::testing::RecordingMessageBoxes boxes;
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(stop ? 0 : 1500));
        EditFields fields(u"", u"SILENT\\admin", AnsiToWide(kPassword));
        // The stop is raised while the check waits.
        EXPECT_FALSE(velmoran::testing::WithinWatchdog(
            [&] { return VerifyCredentials(fields); }, std::chrono::milliseconds(400),
            stop ? std::function<void()>(RequestStop) : nullptr));
        g_nStop.store(0);
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
        if (stop) {
            EXPECT_TRUE(boxes.Messages().empty());
        } else {
            // One wait, the LDAP ping's, and its real length; no credential was offered.
            ASSERT_EQ(boxes.Messages().size(), 1u);
            EXPECT_EQ(boxes.Messages().front().text, kInvalidCredentials);
            const std::string detail = WideToAnsi(boxes.Messages().front().detail);
            EXPECT_NE(detail.find("did not answer (LDAP ping: timed out after 1.5 s)"),
                      std::string::npos)
                << detail;
            EXPECT_NE(detail.find("no credential was checked"), std::string::npos) << detail;
            EXPECT_EQ(m_silent.Connections(), 1);
        }
    }
}

// A name server that does not answer is no missing record: the cause says which it was.
TEST_F(CredentialCheckTest, ASilentNameServerIsNamedAsSilent) {
    velmoran::testing::SilentNameServer server("127.0.0.154", 1);
    if (!server.Problem().empty()) GTEST_SKIP() << server.Problem();
    velmoran::testing::RecordingMessageBoxes boxes;
    EditFields fields(u"", u"corp.example.test\\admin", AnsiToWide(kPassword));
    EXPECT_FALSE(VerifyCredentials(fields));
    ASSERT_EQ(boxes.Messages().size(), 1u);
    EXPECT_EQ(boxes.Messages().front().text, kInvalidDomain);
    const std::string detail = WideToAnsi(boxes.Messages().front().detail);
    EXPECT_EQ(
        detail.rfind("The DNS server did not answer for _ldap._tcp.dc._msdcs.corp.example.test", 0),
        0u)
        << detail;
    EXPECT_EQ(detail.find("No domain controller record"), std::string::npos) << detail;
}

}  // namespace
