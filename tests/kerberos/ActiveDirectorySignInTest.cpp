// Signing in to a directory that says it is Active Directory: the directory client, the
// credential check and the scan's bind against a real slapd that takes SASL GSSAPI binds only
// as Kerberos tickets of a real KDC, which the client obtains itself from the typed password.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/kdc/TestKdc.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/slapd/TestDirectory.h"

namespace {

using velmoran::testing::CredentialCacheFilesInTmp;
using velmoran::testing::SilentKdc;
using velmoran::testing::TestKdc;

constexpr const char* kBaseDn = "dc=example,dc=test";
constexpr const char* kDcPrefix = "_ldap._tcp.dc._msdcs.";

class EditFields : public CEditFieldReader {
public:
    EditFields(std::u16string server, std::u16string user, std::u16string password)
        : m_texts{{IDC_EDIT_SERVER, std::move(server)},
                  {IDC_EDIT_USER, std::move(user)},
                  {IDC_EDIT_PASSWORD, std::move(password)}} {}
    std::u16string GetDlgItemText(int id) override { return m_texts.at(id); }

private:
    std::map<int, std::u16string> m_texts;
};

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ActiveDirectorySignInTest : public velmoran::testing::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(velmoran::testing::HostsWrapperProblem(), "");
        g_nStop.store(0);
        m_cachesBefore = CredentialCacheFilesInTmp();
        // As the program does at its start.
        velmoran::kerberos::KerberosProfile::ApplyToProcess();
        m_kdc = std::make_unique<TestKdc>();
        velmoran::dirserver::Options options;
        options.baseDn = kBaseDn;
        options.dnsNames = {m_kdc->ServiceHost()};
        options.rootDseLines = {"supportedCapabilities: 1.2.840.113556.1.4.800"};
        options.gssapi = velmoran::dirserver::GssapiOptions{
            m_kdc->LdapKeytab(), m_kdc->ClientProfile(), m_kdc->ServiceHost(), m_kdc->Realm()};
        m_directory = std::make_unique<velmoran::testing::TestDirectory>(
            std::vector<velmoran::dirserver::Recipient>{velmoran::testing::Mailbox("m1")}, options);
        m_server = AnsiToWide(m_kdc->ServiceHost() + ":" +
                              std::to_string(m_directory->Server().LdapPort()));
        // NetBIOS names are looked for under the search list's "test".
        m_dns.SetSearchList({"test"});
        for (const char* domain : {"EXAMPLE.test", "example.test", "Example.test", "EXAMPLE.TEST"})
            m_dns.Srv(kDcPrefix + std::string(domain), m_kdc->ServiceHost(),
                      m_directory->Server().LdapPort());
    }

    void TearDown() override {
        g_nStop.store(0);
        // Tickets lived in memory only: no cache file, neither the default one nor in /tmp.
        const char* cache = std::getenv("KRB5CCNAME");
        ASSERT_NE(cache, nullptr);
        EXPECT_FALSE(std::filesystem::exists(std::string(cache).substr(5))) << cache;
        EXPECT_EQ(CredentialCacheFilesInTmp(), m_cachesBefore);
    }

    void AddKdcRecords(int port = 0) {
        if (port == 0) port = m_kdc->Port();
        m_dns.Srv("_kerberos._udp." + m_kdc->Realm(), m_kdc->ServiceHost(), port);
        m_dns.Srv("_kerberos._tcp." + m_kdc->Realm(), m_kdc->ServiceHost(), port);
    }

    std::u16string Path() const { return u"LDAP://" + m_server; }

    HRESULT Open(const std::u16string& user, const std::u16string& password) {
        IDirectorySearch* search = nullptr;
        const HRESULT hr =
            ADsOpenObject(Path().c_str(), user.c_str(), password.c_str(), ADS_SECURE_AUTHENTICATION,
                          IID_IDirectorySearch, reinterpret_cast<void**>(&search));
        if (search) search->Release();
        return hr;
    }

    int AsRequests() const { return Count(m_kdc->ReadLog(), "AS_REQ"); }

    velmoran::testing::FakeDns m_dns;
    std::unique_ptr<TestKdc> m_kdc;
    std::unique_ptr<velmoran::testing::TestDirectory> m_directory;
    std::u16string m_server;
    std::set<std::string> m_cachesBefore;
    velmoran::testing::RecordingMessageBoxes m_boxes;
};

const std::u16string kPassword = AnsiToWide(TestKdc::kPassword);

TEST_F(ActiveDirectorySignInTest, RightPasswordBindsWithGssapiAndNeverSendsThePassword) {
    AddKdcRecords();
    ASSERT_EQ(Open(u"EXAMPLE\\administrator", kPassword), S_OK)
        << WideToAnsi(velmoran::directory::LastErrorText()) << m_kdc->ReadLog();
    const auto& server = m_directory->Server();
    EXPECT_EQ(server.CountSaslBinds("GSSAPI"), 1) << server.ReadLog();
    EXPECT_EQ(server.CountSimpleBinds(), 0);
    EXPECT_EQ(server.ReadLog().find(TestKdc::kPassword), std::string::npos);
    // The service ticket was for the host connected to, as typed.
    EXPECT_NE(m_kdc->ReadLog().find("for ldap/" + m_kdc->ServiceHost() + "@"), std::string::npos)
        << m_kdc->ReadLog();

    // The bound connection searches as the principal's entry.
    CMailboxScan scan;
    scan.SetCredentials(m_server, u"EXAMPLE\\administrator", kPassword);
    EXPECT_TRUE(scan.EnumerateMailboxes());
    EXPECT_EQ(scan.m_arrMailboxes.size(), 1u);
    EXPECT_TRUE(m_boxes.Messages().empty());
}

TEST_F(ActiveDirectorySignInTest, KerberosFailuresAreBindFailuresWithTheirCause) {
    AddKdcRecords();
    struct Case {
        const char* description;
        std::u16string user;
        std::u16string password;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"wrong password", u"EXAMPLE\\administrator", u"wrong",
         "administrator@EXAMPLE.TEST: password incorrect"},
        {"unknown account", u"EXAMPLE\\nobody", kPassword, "nobody@EXAMPLE.TEST: no such account"},
        {"disabled account", u"EXAMPLE\\disabled", kPassword,
         "disabled@EXAMPLE.TEST: account disabled"},
        {"expired password", u"EXAMPLE\\expired", kPassword,
         "expired@EXAMPLE.TEST: password expired"},
        // A DN names no principal on Active Directory: it is never sent as a simple bind.
        {"a DN", u"uid=administrator,ou=People,dc=example,dc=test", kPassword, "no such account"},
        {"an account that is principal syntax", u"EXAMPLE\\admin/istrator", kPassword,
         "no Kerberos principal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const HRESULT hr = Open(c.user, c.password);
        EXPECT_EQ(hr, HRESULT_LOGON_FAILURE);
        const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        EXPECT_EQ(text.find(TestKdc::kPassword), std::string::npos) << text;
    }
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), 0);
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);

    // An empty password asks nothing of the KDC.
    const int before = AsRequests();
    EXPECT_EQ(Open(u"EXAMPLE\\administrator", u""), HRESULT_LOGON_FAILURE);
    EXPECT_EQ(AsRequests(), before);

    // The check and the scan show their own messages, the cause as the detail.
    EditFields fields(m_server, u"EXAMPLE\\administrator", u"wrong");
    EXPECT_FALSE(VerifyCredentials(fields));
    CMailboxScan scan;
    scan.SetCredentials(m_server, u"EXAMPLE\\administrator", u"wrong");
    EXPECT_FALSE(scan.EnumerateMailboxes());
    const auto shown = m_boxes.Messages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, u"Invalid credentials.");
    EXPECT_EQ(shown[1].text, u"Login failed.");
    for (const auto& message : shown) {
        EXPECT_NE(WideToAnsi(message.detail).find("password incorrect"), std::string::npos)
            << WideToAnsi(message.detail);
    }
}

TEST_F(ActiveDirectorySignInTest, NoKdcToAskIsABindFailureWithoutAHang) {
    struct Case {
        const char* description;
        bool records;
        std::string cause;
    };
    // The first case runs with no service record of the realm, the second with the KDC gone.
    const Case cases[] = {{"no KDC record", false, "no KDC known for the realm"},
                          {"KDC down", true, "KDC unreachable"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        if (c.records) {
            AddKdcRecords();
            m_kdc->Stop();
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Open(u"EXAMPLE\\administrator", kPassword), HRESULT_LOGON_FAILURE);
        // A generous watchdog: the directory's own wait limit is 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
        const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    }
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);
}

TEST_F(ActiveDirectorySignInTest, ASilentKdcEndsTheBindAtTheWaitLimitOrAtTheAbandonCheck) {
    SilentKdc silent;
    AddKdcRecords(silent.Port());
    const int before = velmoran::kerberos::KerberosIdentity::AbandonedExchanges();
    const auto previousLimit = velmoran::directory::WaitLimit();
    velmoran::directory::SetWaitLimit(std::chrono::seconds(3));
    EXPECT_EQ(Open(u"EXAMPLE\\administrator", kPassword), HRESULT_LOGON_FAILURE);
    const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
    EXPECT_NE(text.find("KDC unreachable"), std::string::npos) << text;
    velmoran::directory::SetWaitLimit(previousLimit);

    // Abandoned as soon as the KDC has the request: a stop, not a failed sign-in.
    const auto previousCheck =
        velmoran::directory::SetAbandonCheck([&silent] { return silent.Asked(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(u"EXAMPLE\\administrator", kPassword), HRESULT_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    velmoran::directory::SetAbandonCheck(previousCheck);
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), 0);
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);

    // The exchanges left behind end once the KDC is gone.
    silent.Close();
    for (int i = 0; i < 600 && velmoran::kerberos::KerberosIdentity::AbandonedExchanges() > before;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(velmoran::kerberos::KerberosIdentity::AbandonedExchanges(), before);
}

TEST_F(ActiveDirectorySignInTest, TheCheckAndTheScanAgreeOnEveryUserNameForm) {
    AddKdcRecords();
    struct Case {
        std::u16string user;
        bool signsIn;
    };
    const Case cases[] = {
        {u"EXAMPLE\\administrator", true},      {u"example\\administrator", true},
        {u"Example\\administrator", true},      {u"example.test\\administrator", true},
        {u"EXAMPLE.TEST\\administrator", true}, {u"administrator@example.test", true},
        {u"administrator@EXAMPLE.TEST", true},  {u"EXAMPLE\\nobody", false},
        {u"nobody@example.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.user));
        m_boxes.Clear();
        EditFields fields(m_server, c.user, kPassword);
        const bool checked = VerifyCredentials(fields);
        CMailboxScan scan;
        scan.SetCredentials(m_server, c.user, kPassword);
        const bool scanned = scan.EnumerateMailboxes();
        EXPECT_EQ(checked, c.signsIn);
        EXPECT_EQ(scanned, c.signsIn);
        if (c.signsIn) {
            EXPECT_TRUE(m_boxes.Messages().empty());
        }
    }
    // Every sign-in was Kerberos: one GSSAPI bind for each successful check and scan.
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), 2 * 7);
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);
}

}  // namespace
