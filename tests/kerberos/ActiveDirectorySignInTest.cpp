// Signing in to a directory that says it is Active Directory: the directory client, the
// credential check and the scan's bind against a real slapd that takes SASL GSSAPI binds only
// as Kerberos tickets of a real KDC, which the client obtains itself from the typed password.

#include <gtest/gtest.h>
#include <ldap.h>
#include <sasl/sasl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/directory/DirectoryInternal.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "tests/kerberos/SignInFixture.h"
#include "tests/support/Watchdog.h"

namespace {

using namespace velmoran::testing::signin;
using velmoran::testing::SilentKdc;
using velmoran::testing::TestKdc;

std::size_t Occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(ActiveDirectorySignInTest, RightPasswordBindsWithGssapiAndNeverSendsThePassword) {
    AddKdcRecords();
    ASSERT_EQ(Open(u"example.test\\administrator", kPassword), S_OK)
        << WideToAnsi(velmoran::directory::LastErrorText()) << m_kdc->ReadLog();
    const auto& server = m_directory->Server();
    EXPECT_EQ(server.CountSaslBinds("GSSAPI"), 1) << server.ReadLog();
    EXPECT_EQ(server.CountSimpleBinds(), 0);
    EXPECT_EQ(server.ReadLog().find(TestKdc::kPassword), std::string::npos);
    // The service ticket was for the host connected to, as typed.
    EXPECT_NE(m_kdc->ReadLog().find("for ldap/" + m_kdc->ServiceHost() + "@"), std::string::npos)
        << m_kdc->ReadLog();
    // That one ticket request was all: with the ticket in the cache, the GSSAPI bind itself
    // asks no KDC (a wait no stop could cut short).
    EXPECT_EQ(Occurrences(m_kdc->ReadLog(), "TGS_REQ"), 1u) << m_kdc->ReadLog();

    // The bound connection searches as the principal's entry.
    CMailboxScan scan;
    scan.SetCredentials(m_server, u"EXAMPLE\\administrator", kPassword);
    EXPECT_TRUE(scan.EnumerateMailboxes());
    EXPECT_EQ(scan.m_arrMailboxes.size(), 1u);
    EXPECT_TRUE(m_boxes.Messages().empty());
}

TEST_F(ActiveDirectorySignInTest, TheGssapiBindSealsOnTheLdapPortAndSetsUpNoSaslLayerInsideTls) {
    // On the LDAP port the bind sets up a sealed SASL layer and no TLS, as Windows clients bind;
    // a domain controller refuses a sign or seal layer inside TLS, so on a TLS port the TLS
    // session alone protects the connection.
    AddKdcRecords();
    const auto& server = m_directory->Server();
    struct Case {
        const char* description;
        int port;
        DWORD flags;
        bool sealed;
    };
    const Case cases[] = {
        {"LDAP port", server.LdapPort(), ADS_SECURE_AUTHENTICATION, true},
        {"ldaps", server.LdapsPort(), ADS_SECURE_AUTHENTICATION | ADS_USE_SSL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const std::u16string path =
            AnsiToWide("LDAP://" + m_kdc->ServiceHost() + ":" + std::to_string(c.port));
        const size_t before = server.CompletedBinds().size();
        IDirectorySearch* search = nullptr;
        ASSERT_EQ(ADsOpenObject(path.c_str(), u"example.test\\administrator", kPassword.c_str(),
                                c.flags, IID_IDirectorySearch, reinterpret_cast<void**>(&search)),
                  S_OK)
            << WideToAnsi(velmoran::directory::LastErrorText());
        search->Release();
        const auto binds = server.CompletedBinds();
        ASSERT_EQ(binds.size(), before + 1) << server.ReadLog();
        EXPECT_EQ(binds.back().mechanism, "GSSAPI");
        if (c.sealed) {
            EXPECT_GE(binds.back().bindSsf, 56) << server.ReadLog();
            EXPECT_EQ(binds.back().tlsSsf, 0) << server.ReadLog();
        } else {
            EXPECT_EQ(binds.back().bindSsf, 0) << server.ReadLog();
            EXPECT_GE(binds.back().tlsSsf, 128) << server.ReadLog();
            EXPECT_EQ(binds.back().ssf, binds.back().tlsSsf) << server.ReadLog();
        }
    }
    EXPECT_EQ(server.CountSimpleBinds(), 0);
}

// A GSSAPI bind to `server` by StartTLS, as a client that sends no channel binding.
int BindWithoutChannelBinding(const velmoran::dirserver::DirServer& server, const TestKdc& kdc) {
    velmoran::kerberos::KerberosOutcome outcome;
    const auto identity = velmoran::kerberos::KerberosIdentity::Obtain(
        {TestKdc::kAdministrator, kdc.Realm()}, TestKdc::kPassword, {}, outcome);
    if (!identity) return LDAP_LOCAL_ERROR;
    LDAP* ld = nullptr;
    const std::string uri = "ldap://" + kdc.ServiceHost() + ":" + std::to_string(server.LdapPort());
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return LDAP_LOCAL_ERROR;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, server.CaFile().c_str());
    const int isServer = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        // Everything as the directory client binds, but the channel binding.
        ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS,
                        velmoran::directory::detail::kGssapiInsideTls);
        const velmoran::kerberos::GssCacheScope scope(*identity);
        rc = ldap_sasl_interactive_bind_s(
            ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
            [](LDAP*, unsigned, void*, void* prompts) {
                for (auto* p = static_cast<sasl_interact_t*>(prompts); p->id != SASL_CB_LIST_END;
                     ++p) {
                    p->result = "";
                    p->len = 0;
                }
                return LDAP_SUCCESS;
            },
            nullptr);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc;
}

// A domain controller that enforces LDAP channel binding takes a GSSAPI bind inside TLS only
// with the tls-server-end-point binding of its session. slapd set to check it plays that
// controller for a binding that is there (it cannot refuse one that is missing: the GSSAPI
// acceptor takes an authenticator without any). A server that checks a binding of another kind
// shows that the client's bind carries one: it refuses it, and takes the same bind without one.
struct ChannelBindingCase {
    const char* name;
    velmoran::dirserver::ChannelBinding binding;
    bool tlsAtMost12;
    bool binds;
};

void PrintTo(const ChannelBindingCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelBindingSignInTest : public ActiveDirectorySignInTest,
                                 public ::testing::WithParamInterface<ChannelBindingCase> {
protected:
    ChannelBindingSignInTest() {
        m_channelBinding = GetParam().binding;
        m_tlsAtMost12 = GetParam().tlsAtMost12;
    }
};

TEST_P(ChannelBindingSignInTest, TheBindInsideTlsCarriesTheTlsEndpointChannelBinding) {
    AddKdcRecords();
    const bool binds = GetParam().binds;
    const auto& server = m_directory->Server();
    const std::string host = m_kdc->ServiceHost() + ":";
    // Only a TLS port binds inside TLS; the LDAP port seals instead and carries no binding.
    for (const auto& [port, flags] :
         {std::pair{server.LdapsPort(), DWORD{ADS_SECURE_AUTHENTICATION | ADS_USE_SSL}}}) {
        const std::u16string path = AnsiToWide("LDAP://" + host + std::to_string(port));
        SCOPED_TRACE(WideToAnsi(path));
        IDirectorySearch* search = nullptr;
        const HRESULT hr =
            ADsOpenObject(path.c_str(), u"example.test\\administrator", kPassword.c_str(), flags,
                          IID_IDirectorySearch, reinterpret_cast<void**>(&search));
        if (search) search->Release();
        const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
        if (binds) {
            EXPECT_EQ(hr, S_OK) << text << server.ReadLog();
        } else {
            EXPECT_EQ(hr, HRESULT_LOGON_FAILURE);
            EXPECT_NE(text.find("administrator@EXAMPLE.TEST: the domain controller refused the "
                                "Kerberos bind"),
                      std::string::npos)
                << text;
        }
    }

    // The credential check and the scan, on the LDAP port, seal and need no binding.
    ExpectCheckAndScanSignIn();
    EXPECT_EQ(server.CountSaslBinds("GSSAPI"), binds ? 3 : 2) << server.ReadLog();
    if (!binds) {
        // The same bind inside TLS without a channel binding is taken.
        EXPECT_EQ(BindWithoutChannelBinding(server, *m_kdc), LDAP_SUCCESS) << server.ReadLog();
        EXPECT_EQ(server.CountSaslBinds("GSSAPI"), 3) << server.ReadLog();
    }
    EXPECT_EQ(server.CountSimpleBinds(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ChannelBindingSignInTest,
    ::testing::Values(
        ChannelBindingCase{"TlsEndpointChecked", velmoran::dirserver::ChannelBinding::TlsEndpoint,
                           false, true},
        ChannelBindingCase{"TlsEndpointCheckedOnTls12",
                           velmoran::dirserver::ChannelBinding::TlsEndpoint, true, true},
        ChannelBindingCase{"NothingChecked", velmoran::dirserver::ChannelBinding::None, false,
                           true},
        ChannelBindingCase{"TlsUniqueCheckedOnTls12",
                           velmoran::dirserver::ChannelBinding::TlsUnique, true, false}),
    [](const ::testing::TestParamInfo<ChannelBindingCase>& c) { return c.param.name; });

// A directory that requires LDAP signing, as new Windows Server domain controllers do: it takes
// a SASL bind only with a security layer of 56 bits at least.
class LayerRequiredSignInTest : public ActiveDirectorySignInTest {
protected:
    LayerRequiredSignInTest() { m_saslSecurityProperties = "minssf=56"; }
};

TEST_F(LayerRequiredSignInTest, TheCheckAndTheScanSignInWithTheirSealedLayer) {
    AddKdcRecords();
    const auto& server = m_directory->Server();
    const size_t before = server.CompletedBinds().size();
    ExpectCheckAndScanSignIn();
    const auto binds = server.CompletedBinds();
    ASSERT_EQ(binds.size(), before + 2) << server.ReadLog();
    for (size_t i = before; i < binds.size(); ++i) {
        EXPECT_EQ(binds[i].mechanism, "GSSAPI");
        EXPECT_GE(binds[i].bindSsf, 56) << server.ReadLog();
        EXPECT_EQ(binds[i].tlsSsf, 0);
    }
    EXPECT_EQ(server.CountSimpleBinds(), 0);
}

TEST_F(ActiveDirectorySignInTest, AServerWithoutItsServicePrincipalNamesTheCauseAndTheRemedy) {
    AddKdcRecords();
    const std::string port = std::to_string(m_directory->Server().LdapPort());
    struct Case {
        const char* what;
        std::string server;
        const char* cause;
    };
    const Case cases[] = {
        // dc2.example.test reaches the same directory, but the realm has no ldap/ service for it.
        {"a host without its service", "dc2.example.test:" + port,
         "no service principal ldap/dc2.example.test@EXAMPLE.TEST; type the domain controller's "
         "host name as the server"},
        // An address is named by the root DSE's dnsHostName, which this directory does not give.
        {"an address", "127.0.0.1:" + port,
         "the server 127.0.0.1 was typed as an address and its root DSE names no host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IDirectorySearch* search = nullptr;
        const std::u16string path = AnsiToWide("LDAP://" + c.server);
        EXPECT_EQ(ADsOpenObject(path.c_str(), u"example.test\\administrator", kPassword.c_str(),
                                ADS_SECURE_AUTHENTICATION, IID_IDirectorySearch,
                                reinterpret_cast<void**>(&search)),
                  HRESULT_LOGON_FAILURE);
        EXPECT_EQ(search, nullptr);
        const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    }
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), 0);
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);
}

// A directory that, once authenticated, names another domain than the realm's.
class OtherDomainSignInTest : public ActiveDirectorySignInTest {
protected:
    OtherDomainSignInTest() { m_baseDn = "dc=corp,dc=example,dc=test"; }
};

TEST_F(OtherDomainSignInTest, ABindToADirectoryOfAnotherDomainFailsWithItsCause) {
    AddKdcRecords();
    EXPECT_EQ(Open(u"example.test\\administrator", kPassword), HRESULT_LOGON_FAILURE);
    const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
    EXPECT_NE(text.find("administrator@EXAMPLE.TEST: the directory serves "
                        "dc=corp,dc=example,dc=test, not the domain of the realm EXAMPLE.TEST"),
              std::string::npos)
        << text;
}

TEST_F(ActiveDirectorySignInTest, ANameWithoutItsDnsDomainAsksNoTicketAndSendsNoBind) {
    // The realm comes from the typed name only: a NetBIOS domain or a bare account names none,
    // and what the directory says of itself before the bind is no source for it.
    AddKdcRecords();
    const auto& server = m_directory->Server();
    for (const char16_t* user : {u"EXAMPLE\\administrator", u"administrator"}) {
        SCOPED_TRACE(WideToAnsi(user));
        const int asked = AsRequests();
        EXPECT_EQ(Open(user, kPassword), HRESULT_LOGON_FAILURE);
        const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
        EXPECT_NE(text.find("no Kerberos realm in the user name"), std::string::npos) << text;
        EXPECT_EQ(AsRequests(), asked);
    }
    EXPECT_EQ(Count(server.ReadLog(), " BIND "), 0) << server.ReadLog();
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
        {"wrong password", u"example.test\\administrator", u"wrong",
         "administrator@EXAMPLE.TEST: password incorrect"},
        {"unknown account", u"example.test\\nobody", kPassword,
         "nobody@EXAMPLE.TEST: no such account"},
        {"disabled account", u"example.test\\disabled", kPassword,
         "disabled@EXAMPLE.TEST: account disabled"},
        {"expired password", u"example.test\\expired", kPassword,
         "expired@EXAMPLE.TEST: password expired"},
        // A DN names no principal on Active Directory: it is never sent as a simple bind.
        {"a DN", u"uid=administrator,ou=People,dc=example,dc=test", kPassword,
         "no Kerberos realm in the user name"},
        {"an account that is principal syntax", u"example.test\\admin/istrator", kPassword,
         "no Kerberos realm in the user name"},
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
    EXPECT_EQ(Open(u"example.test\\administrator", u""), HRESULT_LOGON_FAILURE);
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

// This machine's clock a day ahead of the domain's (its KDC a day behind): the cause names
// the clocks and says which side refused, never a refusal of the credential.
class ClockOffSignInTest : public ActiveDirectorySignInTest {
protected:
    void SetUp() override {
        if (velmoran::testing::FakeClockLibrary().empty())
            GTEST_SKIP() << "libfaketime is not installed";
        m_kdcClockOffset = "-1d";
        ActiveDirectorySignInTest::SetUp();
    }
};

TEST_F(ClockOffSignInTest, TheCauseNamesTheClocksAndWhoRefused) {
    AddKdcRecords();
    EXPECT_EQ(Open(u"example.test\\administrator", kPassword), HRESULT_LOGON_FAILURE);
    const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
    EXPECT_NE(text.find("this computer's clock is 24 hours ahead of the domain controller's"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the domain controller refused the Kerberos bind"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("password incorrect"), std::string::npos) << text;

    // The check shows it under its usual heading.
    EditFields fields(m_server, u"EXAMPLE\\administrator", kPassword);
    EXPECT_FALSE(VerifyCredentials(fields));
    const auto shown = m_boxes.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Invalid credentials.");
    EXPECT_NE(WideToAnsi(shown[0].detail).find("this computer's clock"), std::string::npos)
        << WideToAnsi(shown[0].detail);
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
        EXPECT_EQ(Open(u"example.test\\administrator", kPassword), HRESULT_LOGON_FAILURE);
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
    EXPECT_EQ(Open(u"example.test\\administrator", kPassword), HRESULT_LOGON_FAILURE);
    const std::string text = WideToAnsi(velmoran::directory::LastErrorText());
    EXPECT_NE(text.find("KDC unreachable"), std::string::npos) << text;
    velmoran::directory::SetWaitLimit(previousLimit);

    // Abandoned as soon as the KDC has the request: a stop, not a failed sign-in.
    const auto previousCheck =
        velmoran::directory::SetAbandonCheck([&silent] { return silent.Asked(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(u"example.test\\administrator", kPassword), HRESULT_CANCELLED);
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

TEST_F(ActiveDirectorySignInTest, AStopWhileTheKdcHoldsTheServiceTicketRequestEndsTheBind) {
    AddKdcRecords();
    const int before = velmoran::kerberos::KerberosIdentity::AbandonedExchanges();
    // Once the initial ticket is issued the KDC goes silent; the check after that is the stop.
    bool frozen = false;
    bool stopped = false;
    const auto previousCheck = velmoran::directory::SetAbandonCheck([&] {
        if (frozen) return stopped = true;
        if (m_kdc->ReadLog().find("AS_REQ") != std::string::npos) {
            m_kdc->Freeze();
            frozen = true;
        }
        return false;
    });
    const HRESULT hr = velmoran::testing::WithinWatchdog(
        [&] { return Open(u"example.test\\administrator", kPassword); }, {}, {},
        std::chrono::seconds(20));
    velmoran::directory::SetAbandonCheck(previousCheck);
    EXPECT_EQ(hr, HRESULT_CANCELLED) << WideToAnsi(velmoran::directory::LastErrorText());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(m_kdc->ReadLog().find("TGS_REQ"), std::string::npos) << m_kdc->ReadLog();
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), 0);

    // The request left behind gets its answer once the KDC thaws, and its thread is joined.
    m_kdc->Thaw();
    for (int i = 0; i < 600 && velmoran::kerberos::KerberosIdentity::AbandonedExchanges() > before;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(velmoran::kerberos::KerberosIdentity::AbandonedExchanges(), before);
}

}  // namespace
