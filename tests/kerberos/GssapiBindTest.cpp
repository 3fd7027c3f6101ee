// A SASL GSSAPI bind to a real slapd that advertises Active Directory's capability, with a
// ticket obtained by KerberosIdentity from the real KDC: the password goes to the KDC as a
// key, never to the directory. The security properties the directory client binds with give
// no SASL layer inside TLS and no bind at all without it.

#include <gtest/gtest.h>
#include <ldap.h>
#include <sasl/sasl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/directory/DirectoryInternal.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "tests/support/kdc/TestKdc.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/slapd/TestDirectory.h"

namespace velmoran::kerberos {
namespace {

using testing::TestKdc;

constexpr const char* kBaseDn = "dc=example,dc=test";
constexpr const char* kAdCapability = "1.2.840.113556.1.4.800";

// The GSSAPI mechanism asks for nothing libldap does not already know; a default for anything
// it might ask.
int Interact(LDAP*, unsigned, void*, void* prompts) {
    for (auto* p = static_cast<sasl_interact_t*>(prompts); p->id != SASL_CB_LIST_END; ++p) {
        p->result = p->defresult != nullptr ? p->defresult : "";
        p->len = static_cast<unsigned>(
            std::char_traits<char>::length(static_cast<const char*>(p->result)));
    }
    return LDAP_SUCCESS;
}

struct LdapCloser {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Ldap = std::unique_ptr<LDAP, LdapCloser>;

class GssapiBindTest : public testing::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(testing::HostsWrapperProblem(), "");
        // As the program does at its start: GSS-API's own contexts read Velmoran's settings
        // too (without them, the user's profile here finds no KDC for the service ticket).
        KerberosProfile::ApplyToProcess();
        m_kdc = std::make_unique<TestKdc>();
        m_dns.Srv("_kerberos._udp." + m_kdc->Realm(), m_kdc->ServiceHost(), m_kdc->Port());
        m_dns.Srv("_kerberos._tcp." + m_kdc->Realm(), m_kdc->ServiceHost(), m_kdc->Port());
        StartDirectory(dirserver::ChannelBinding::None);
    }

    // (Re)starts the directory, handing the GSSAPI mechanism the TLS channel binding `binding`,
    // its sessions held to TLS 1.2 when `tlsAtMost12`.
    void StartDirectory(dirserver::ChannelBinding binding, bool tlsAtMost12 = false) {
        m_directory.reset();
        dirserver::Options options;
        options.baseDn = kBaseDn;
        options.tlsAtMost12 = tlsAtMost12;
        // StartTLS for the host name of the service principal; plain LDAP on the same port.
        options.dnsNames = {m_kdc->ServiceHost()};
        options.rootDseLines = {std::string("supportedCapabilities: ") + kAdCapability};
        options.gssapi = dirserver::GssapiOptions{m_kdc->LdapKeytab(),
                                                  m_kdc->ClientProfile(),
                                                  m_kdc->ServiceHost(),
                                                  m_kdc->Realm(),
                                                  binding,
                                                  {}};
        m_directory =
            std::make_unique<testing::TestDirectory>(std::vector<dirserver::Recipient>{}, options);
    }

    void TearDown() override {
        // The bind read tickets from memory only and wrote no cache file in their place.
        const char* cache = std::getenv("KRB5CCNAME");
        ASSERT_NE(cache, nullptr);
        EXPECT_FALSE(std::filesystem::exists(std::string(cache).substr(5))) << cache;
    }

    // A connection to the directory by the host name its service principal carries, in TLS
    // (StartTLS) when `tls`, binding with the Cyrus SASL security properties `secprops`.
    // `cbinding`: the channel binding the client sends (LDAP_OPT_X_SASL_CBINDING).
    Ldap Connect(bool tls = false, const char* secprops = "minssf=56",
                 int cbinding = LDAP_OPT_X_SASL_CBINDING_NONE) {
        LDAP* raw = nullptr;
        const std::string uri = "ldap://" + m_kdc->ServiceHost() + ":" +
                                std::to_string(m_directory->Server().LdapPort());
        EXPECT_EQ(ldap_initialize(&raw, uri.c_str()), LDAP_SUCCESS);
        Ldap ld(raw);
        const int version = LDAP_VERSION3;
        ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
        // The service principal is ldap/<the host connected to>, never a name from reverse DNS.
        ldap_set_option(raw, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
        if (tls) {
            const int demand = LDAP_OPT_X_TLS_DEMAND;
            ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
            ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, m_directory->Server().CaFile().c_str());
            const int isServer = 0;
            ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &isServer);
            EXPECT_EQ(ldap_start_tls_s(raw, nullptr, nullptr), LDAP_SUCCESS);
            EXPECT_TRUE(ldap_tls_inplace(raw));
        }
        EXPECT_EQ(ldap_set_option(raw, LDAP_OPT_X_SASL_SECPROPS, secprops), LDAP_OPT_SUCCESS);
        EXPECT_EQ(ldap_set_option(raw, LDAP_OPT_X_SASL_CBINDING, &cbinding), LDAP_OPT_SUCCESS);
        return ld;
    }

    testing::FakeDns m_dns;
    std::unique_ptr<TestKdc> m_kdc;
    std::unique_ptr<testing::TestDirectory> m_directory;
};

TEST_F(GssapiBindTest, TicketFromTheIdentityBindsWithGssapiAndTheDirectoryNeverSeesThePassword) {
    KerberosOutcome outcome;
    auto identity = KerberosIdentity::Obtain({TestKdc::kAdministrator, m_kdc->Realm()},
                                             TestKdc::kPassword, {}, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail;
    Ldap ld = Connect();
    ASSERT_NE(ld, nullptr);
    // The root DSE says Active Directory, as a domain controller's does.
    LDAPMessage* result = nullptr;
    char* attrs[] = {const_cast<char*>("supportedCapabilities"), nullptr};
    ASSERT_EQ(ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                                nullptr, nullptr, 0, &result),
              LDAP_SUCCESS);
    berval** values =
        ldap_get_values_len(ld.get(), ldap_first_entry(ld.get(), result), "supportedCapabilities");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(std::string(values[0]->bv_val, values[0]->bv_len), kAdCapability);
    ldap_value_free_len(values);
    ldap_msgfree(result);

    int rc = LDAP_OTHER;
    {
        GssCacheScope scope(*identity);
        ASSERT_TRUE(scope.Active());
        rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr,
                                          LDAP_SASL_QUIET, Interact, nullptr);
    }
    ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc) << "\n"
                                << m_directory->Server().ReadLog() << m_kdc->ReadLog();
    ber_len_t ssf = 0;
    ldap_get_option(ld.get(), LDAP_OPT_X_SASL_SSF, &ssf);
    EXPECT_GE(ssf, 56u);

    berval* who = nullptr;
    ASSERT_EQ(ldap_whoami_s(ld.get(), &who, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_NE(who, nullptr);
    EXPECT_EQ(std::string(who->bv_val, who->bv_len),
              std::string("dn:uid=administrator,ou=people,") + kBaseDn);  // as slapd normalises it
    ber_bvfree(who);
    ld.reset();

    // Outside the scope this thread's GSS-API calls are back on the default cache, which holds
    // no ticket: the identity lent its cache to the one bind only.
    Ldap again = Connect();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(ldap_sasl_interactive_bind_s(again.get(), nullptr, "GSSAPI", nullptr, nullptr,
                                           LDAP_SASL_QUIET, Interact, nullptr),
              LDAP_SUCCESS);
    again.reset();

    const auto& server = m_directory->Server();
    EXPECT_EQ(server.CountSaslBinds("GSSAPI"), 1) << server.ReadLog();
    EXPECT_EQ(server.CountSimpleBinds(), 0);
    EXPECT_EQ(server.ReadLog().find(TestKdc::kPassword), std::string::npos);
    // The directory's ticket came from the KDC for the service principal of the host.
    EXPECT_NE(m_kdc->ReadLog().find("for ldap/" + m_kdc->ServiceHost() + "@"), std::string::npos)
        << m_kdc->ReadLog();
}

TEST_F(GssapiBindTest, WithoutATicketTheGssapiBindFailsAndNothingElseIsTried) {
    Ldap ld = Connect();
    ASSERT_NE(ld, nullptr);
    // No credential given, and the default cache (KRB5CCNAME) holds none.
    const int rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr,
                                                LDAP_SASL_QUIET, Interact, nullptr);
    EXPECT_NE(rc, LDAP_SUCCESS);
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), 0);
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);
}

TEST_F(GssapiBindTest, TheClientsSecurityPropertiesGiveNoSaslLayerInsideTlsAndNoBindWithout) {
    KerberosOutcome outcome;
    auto identity = KerberosIdentity::Obtain({TestKdc::kAdministrator, m_kdc->Realm()},
                                             TestKdc::kPassword, {}, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail;
    const char* const client = directory::detail::kGssapiInsideTls;
    struct Case {
        const char* description;
        bool tls;
        const char* secprops;
        bool binds;
        bool saslLayer;
    };
    const Case cases[] = {
        // What a domain controller takes inside TLS: no sign or seal layer.
        {"the client's, inside TLS", true, client, true, false},
        // Without TLS nothing would protect the connection: no bind rather than a bare one.
        {"the client's, without TLS", false, client, false, false},
        // minssf alone lets the mechanism add its strongest layer inside TLS too, which a domain
        // controller refuses ("Cannot bind using sign/seal on a connection on which TLS or SSL
        // is in effect"); the log shows that layer.
        {"minssf alone, inside TLS", true, "minssf=56", true, true},
    };
    const auto& server = m_directory->Server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Ldap ld = Connect(c.tls, c.secprops);
        ASSERT_NE(ld, nullptr);
        const size_t before = server.CompletedBinds().size();
        int rc = LDAP_OTHER;
        {
            GssCacheScope scope(*identity);
            ASSERT_TRUE(scope.Active());
            rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr,
                                              LDAP_SASL_QUIET, Interact, nullptr);
        }
        const auto binds = server.CompletedBinds();
        if (!c.binds) {
            EXPECT_NE(rc, LDAP_SUCCESS);
            EXPECT_EQ(binds.size(), before) << server.ReadLog();
            continue;
        }
        ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc) << "\n" << server.ReadLog();
        ASSERT_EQ(binds.size(), before + 1) << server.ReadLog();
        const dirserver::CompletedBind& bind = binds.back();
        EXPECT_EQ(bind.mechanism, "GSSAPI");
        // The connection's strength is the TLS session's, at least 128 bits.
        EXPECT_GE(bind.tlsSsf, 128) << server.ReadLog();
        EXPECT_EQ(bind.ssf, bind.tlsSsf) << server.ReadLog();
        if (c.saslLayer) {
            EXPECT_GT(bind.bindSsf, 0) << server.ReadLog();
        } else {
            EXPECT_EQ(bind.bindSsf, 0) << server.ReadLog();
        }
        // The bound connection works, as the principal's entry.
        berval* who = nullptr;
        ASSERT_EQ(ldap_whoami_s(ld.get(), &who, nullptr, nullptr), LDAP_SUCCESS);
        ASSERT_NE(who, nullptr);
        EXPECT_EQ(std::string(who->bv_val, who->bv_len),
                  std::string("dn:uid=administrator,ou=people,") + kBaseDn);
        ber_bvfree(who);
    }
    EXPECT_EQ(server.CountSimpleBinds(), 0);
}

TEST_F(GssapiBindTest, AServerThatChecksTheChannelBindingTakesTheRightOneAndRefusesAWrongOne) {
    // slapd hands the mechanism the binding of its TLS session (sasl-cbinding), the GSSAPI
    // acceptor compares it with the one in the client's authenticator. What this stack can and
    // cannot check, pinned down so that a change of any of its libraries shows here.
    KerberosOutcome outcome;
    auto identity = KerberosIdentity::Obtain({TestKdc::kAdministrator, m_kdc->Realm()},
                                             TestKdc::kPassword, {}, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail;
    using dirserver::ChannelBinding;
    constexpr int kNone = LDAP_OPT_X_SASL_CBINDING_NONE;
    constexpr int kEndpoint = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
    constexpr int kUnique = LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE;
    struct Case {
        const char* description;
        ChannelBinding server;
        bool tlsAtMost12;
        int client;
        bool binds;
    };
    const Case cases[] = {
        {"tls-endpoint both sides", ChannelBinding::TlsEndpoint, false, kEndpoint, true},
        {"tls-endpoint both sides, TLS 1.2", ChannelBinding::TlsEndpoint, true, kEndpoint, true},
        // A binding of another session (here of another kind) is refused: the binding the
        // client sends is the one checked.
        {"the server checks tls-endpoint, the client sends tls-unique", ChannelBinding::TlsEndpoint,
         true, kUnique, false},
        {"the server checks tls-unique, the client sends tls-endpoint", ChannelBinding::TlsUnique,
         true, kEndpoint, false},
        // A server that checks no binding ignores the one sent.
        {"no check, the client sends tls-endpoint", ChannelBinding::None, false, kEndpoint, true},
        // MIT's acceptor takes an authenticator that carries no binding at all, and the Cyrus
        // plugin does not ask whether one was there: unlike a domain controller that enforces
        // channel binding, this server cannot refuse a bind without one.
        {"the server checks tls-endpoint, the client sends none", ChannelBinding::TlsEndpoint,
         false, kNone, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        StartDirectory(c.server, c.tlsAtMost12);
        Ldap ld = Connect(true, directory::detail::kGssapiInsideTls, c.client);
        ASSERT_NE(ld, nullptr);
        int rc = LDAP_OTHER;
        {
            GssCacheScope scope(*identity);
            ASSERT_TRUE(scope.Active());
            rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr,
                                              LDAP_SASL_QUIET, Interact, nullptr);
        }
        const auto& server = m_directory->Server();
        if (c.binds) {
            EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc) << "\n" << server.ReadLog();
            EXPECT_EQ(server.CountSaslBinds("GSSAPI"), 1) << server.ReadLog();
        } else {
            // "SASL(-13): authentication failure: GSSAPI Failure: gss_accept_sec_context"
            EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS) << ldap_err2string(rc);
            EXPECT_EQ(server.CountSaslBinds("GSSAPI"), 0) << server.ReadLog();
        }
    }
}

}  // namespace
}  // namespace velmoran::kerberos
