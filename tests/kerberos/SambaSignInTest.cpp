// Signing in to a real Samba Active Directory domain controller with its default settings, as
// its own clients do: Kerberos with a sealed SASL layer on the LDAP port.

#include <gtest/gtest.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/kerberos/KerberosProfile.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"
#include "tests/kerberos/SambaEnvironment.h"
#include "tests/kerberos/SignInFixture.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/samba/TestSambaDc.h"

namespace {

using velmoran::testing::TestSambaDc;
using velmoran::testing::signin::EditFields;

const std::u16string kAdminPassword = AnsiToWide(TestSambaDc::kAdminPassword);
const std::u16string kUserPassword = AnsiToWide(TestSambaDc::kUserPassword);
const std::u16string kHost = AnsiToWide(TestSambaDc::kHost);
// The Exchange server of the domain: a host of its own, where nothing answers LDAP.
const std::u16string kExchangeHost = u"exch01.corp.example.test";

// Audit lines of the controller: each LDAP bind's authorisation, with its protection, and each
// authentication (the KDC's requests; a password sent to the directory would be one too).
const std::vector<std::string> kSealedKerberosBind = {
    "\"type\": \"Authorization\"", "\"serviceDescription\": \"LDAP\"", "\"authType\": \"krb5\"",
    "\"transportProtection\": \"SEAL\""};
const std::vector<std::string> kLdapAuthentication = {"\"type\": \"Authentication\"",
                                                      "\"serviceDescription\": \"LDAP\""};
const std::vector<std::string> kKdcRequest = {"\"type\": \"Authentication\"",
                                              "\"serviceDescription\": \"Kerberos KDC\""};

class SambaSignInTest : public velmoran::testing::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(velmoran::testing::HostsWrapperProblem(), "");
        ASSERT_NE(velmoran::testing::SambaController(), nullptr)
            << velmoran::testing::SambaProblem();
        g_nStop.store(0);
    }

    const TestSambaDc& Dc() const { return *velmoran::testing::SambaController(); }

    std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    velmoran::testing::RecordingMessageBoxes m_boxes;
};

TEST_F(SambaSignInTest, TheProcesssKerberosSettingsWouldSendTheDomainsHostsToAnotherRealm) {
    // What the sign-ins below hold against: the machine's profile maps the controller's host to
    // EXAMPLE.TEST, and its default realm is another organisation's.
    krb5_context context = nullptr;
    ASSERT_EQ(krb5_init_context(&context), 0);
    char** realms = nullptr;
    ASSERT_EQ(krb5_get_host_realm(context, TestSambaDc::kHost, &realms), 0);
    ASSERT_NE(realms, nullptr);
    EXPECT_STREQ(realms[0], "EXAMPLE.TEST");
    krb5_free_host_realm(context, realms);
    char* fallback = nullptr;
    ASSERT_EQ(krb5_get_default_realm(context, &fallback), 0);
    EXPECT_STREQ(fallback, "ATHENA.MIT.EDU");
    krb5_free_default_realm(context, fallback);
    krb5_free_context(context);
}

TEST_F(SambaSignInTest, EveryFormOfTheRightAccountIsVerifiedWithASealedKerberosBind) {
    const char16_t* const users[] = {
        u"CORP\\Administrator",
        u"corp\\administrator",
        u"corp.example.test\\Administrator",
        u"CORP.EXAMPLE.TEST\\administrator",
        u"Administrator@corp.example.test",
        u"administrator@CORP.EXAMPLE.TEST",
    };
    for (const char16_t* user : users) {
        SCOPED_TRACE(WideToAnsi(user));
        const int sealed = Dc().CountLogLines(kSealedKerberosBind);
        const int asked = Dc().CountLogLines(kKdcRequest);
        // The server field plays no part in the check.
        EditFields fields(u"", user, kAdminPassword);
        EXPECT_TRUE(VerifyCredentials(fields))
            << (m_boxes.Messages().empty() ? std::string()
                                           : WideToAnsi(m_boxes.Messages()[0].detail));
        EXPECT_TRUE(m_boxes.Messages().empty());
        m_boxes.Clear();
        EXPECT_EQ(Dc().CountLogLines(kSealedKerberosBind), sealed + 1) << Dc().ReadLog();
        EXPECT_GT(Dc().CountLogLines(kKdcRequest), asked);
    }
    // No password ever went to the directory: no simple bind, no other password bind.
    EXPECT_EQ(Dc().CountLogLines(kLdapAuthentication), 0) << Dc().ReadLog();
    EXPECT_EQ(Dc().CountLogLines({"simple bind"}), 0);
}

TEST_F(SambaSignInTest, FailuresShowTheirMessageAndCause) {
    struct Case {
        const char* name;
        const char16_t* user;
        std::u16string password;
        const char16_t* message;
        const char* cause;
    };
    const Case cases[] = {
        {"wrong password", u"CORP\\Administrator", u"wrong", u"Invalid credentials.",
         "Administrator@CORP.EXAMPLE.TEST: password incorrect"},
        {"unknown account", u"CORP\\nobody", kUserPassword, u"Invalid credentials.",
         "nobody@CORP.EXAMPLE.TEST: no such account"},
        {"disabled account", u"corp.example.test\\disabled", kUserPassword, u"Invalid credentials.",
         "disabled@CORP.EXAMPLE.TEST: account disabled"},
        {"empty password", u"CORP\\Administrator", u"", u"Invalid credentials.",
         "No password was typed."},
        {"unknown domain", u"nosuch.example.test\\Administrator", kAdminPassword,
         u"Invalid domain name.", "No domain controller record for nosuch.example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditFields fields(kHost, c.user, c.password);
        EXPECT_FALSE(VerifyCredentials(fields));
        const auto shown = m_boxes.Messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.message);
        EXPECT_NE(WideToAnsi(shown[0].detail).find(c.cause), std::string::npos)
            << WideToAnsi(shown[0].detail);
        m_boxes.Clear();
    }
    EXPECT_EQ(Dc().CountLogLines(kLdapAuthentication), 0);
}

TEST_F(SambaSignInTest, AnotherNetBiosNameIsRefusedBeforeAnyKerberosRequest) {
    // NOPE is found only as the search list's domain, whose controller serves CORP: its LDAP
    // ping says so before anything of the password is used.
    const int asked = Dc().CountLogLines(kKdcRequest);
    const int binds = Dc().CountLogLines({"\"type\": \"Authorization\""});
    EditFields fields(kHost, u"NOPE\\Administrator", kAdminPassword);
    EXPECT_FALSE(VerifyCredentials(fields));
    const auto shown = m_boxes.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Invalid domain name.");
    EXPECT_NE(WideToAnsi(shown[0].detail).find("serves the domain CORP, not NOPE"),
              std::string::npos)
        << WideToAnsi(shown[0].detail);
    EXPECT_EQ(Dc().CountLogLines(kKdcRequest), asked) << Dc().ReadLog();
    EXPECT_EQ(Dc().CountLogLines({"\"type\": \"Authorization\""}), binds);
}

TEST_F(SambaSignInTest, GenerateListsTheVisibleMailboxesByNameAndByAddress) {
    // By the controller's name, and typed as its address, whose service is named by the
    // controller's dnsHostName.
    for (const char16_t* server :
         {u"dc1.corp.example.test", u"127.0.0.2", u"DC1.corp.example.test:3268"}) {
        SCOPED_TRACE(WideToAnsi(server));
        const int sealed = Dc().CountLogLines(kSealedKerberosBind);
        CMailboxScan scan;
        scan.SetCredentials(server, u"CORP\\Administrator", kAdminPassword);
        ASSERT_TRUE(scan.EnumerateMailboxes())
            << (m_boxes.Messages().empty() ? std::string()
                                           : WideToAnsi(m_boxes.Messages()[0].detail));
        std::vector<std::string> found;
        for (const auto& name : scan.m_arrMailboxes) found.push_back(WideToAnsi(name));
        EXPECT_EQ(Sorted(found), Sorted(TestSambaDc::VisibleMailboxes()));
        EXPECT_EQ(found.size(), TestSambaDc::VisibleMailboxes().size());
        EXPECT_TRUE(m_boxes.Messages().empty());
        EXPECT_EQ(Dc().CountLogLines(kSealedKerberosBind), sealed + 1);
    }
    EXPECT_EQ(Dc().CountLogLines(kLdapAuthentication), 0);
}

// The typed server is the Exchange server, which answers no LDAP: the search goes where the
// credential check went, to the account's domain controller, and there to the global catalog
// that its LDAP ping says it holds, whichever form the account is typed in.
TEST_F(SambaSignInTest, ATypedExchangeServerSendsTheSearchToTheAccountsGlobalCatalog) {
    const char16_t* const users[] = {u"CORP\\Administrator", u"corp.example.test\\Administrator",
                                     u"Administrator@corp.example.test"};
    for (const char16_t* user : users) {
        SCOPED_TRACE(WideToAnsi(user));
        const int sealed = Dc().CountLogLines(kSealedKerberosBind);
        CMailboxScan scan;
        scan.SetCredentials(kExchangeHost, user, kAdminPassword);
        ASSERT_TRUE(scan.EnumerateMailboxes())
            << (m_boxes.Messages().empty() ? std::string()
                                           : WideToAnsi(m_boxes.Messages()[0].detail));
        std::vector<std::string> found;
        for (const auto& name : scan.m_arrMailboxes) found.push_back(WideToAnsi(name));
        EXPECT_EQ(Sorted(found), Sorted(TestSambaDc::VisibleMailboxes()));
        EXPECT_EQ(scan.m_strDirectory,
                  u"the global catalog dc1.corp.example.test:3268 of the forest corp.example.test");
        EXPECT_EQ(scan.m_strAccount, u"Administrator");
        EXPECT_TRUE(m_boxes.Messages().empty());
        // One bind for the step, sealed Kerberos, as the check's.
        EXPECT_EQ(Dc().CountLogLines(kSealedKerberosBind), sealed + 1);
    }
    EXPECT_EQ(Dc().CountLogLines(kLdapAuthentication), 0);
}

TEST_F(SambaSignInTest, ATypedDirectoryIsSearchedItselfAndAFailedSearchNamesWhatItAsked) {
    {
        CMailboxScan scan;
        scan.SetCredentials(kHost, u"CORP\\Administrator", kAdminPassword);
        ASSERT_TRUE(scan.EnumerateMailboxes());
        EXPECT_EQ(scan.m_strDirectory, u"the directory dc1.corp.example.test");
    }
    struct Case {
        const char* name;
        const char16_t* user;
        std::u16string password;
        const char* cause;
    };
    const Case cases[] = {
        {"wrong password at the catalog", u"CORP\\Administrator", u"wrong",
         "The mailbox search asked the global catalog dc1.corp.example.test:3268 of the forest "
         "corp.example.test: dc1.corp.example.test:3268: Administrator@CORP.EXAMPLE.TEST: "
         "password incorrect"},
        {"no domain to find", u"Administrator", kAdminPassword,
         "exch01.corp.example.test is not a directory (exch01.corp.example.test:389: connection "
         "refused), and the user name names no domain"},
        {"a domain without controllers", u"nosuch.example.test\\Administrator", kAdminPassword,
         "exch01.corp.example.test is not a directory (exch01.corp.example.test:389: connection "
         "refused), and No domain controller record for nosuch.example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMailboxScan scan;
        scan.SetCredentials(kExchangeHost, c.user, c.password);
        EXPECT_FALSE(scan.EnumerateMailboxes());
        const auto shown = m_boxes.Messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, u"Login failed.");
        EXPECT_NE(WideToAnsi(shown[0].detail).find(c.cause), std::string::npos)
            << WideToAnsi(shown[0].detail);
        m_boxes.Clear();
    }
}

// Samba (4.17) takes no Kerberos bind inside TLS: it wants a sign or seal layer there, which it
// then refuses inside TLS as well. A typed TLS port binds inside TLS with no layer, as Windows
// domain controllers take it; here the controller's own refusal is the cause shown.
TEST_F(SambaSignInTest, ATypedTlsPortShowsTheControllersRefusalOfTheKerberosBind) {
    const char* previous = std::getenv("LDAPTLS_CACERT");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("LDAPTLS_CACERT", Dc().CaFile().c_str(), 1);
    for (const char16_t* path :
         {u"LDAP://dc1.corp.example.test:636", u"LDAP://dc1.corp.example.test:3269"}) {
        SCOPED_TRACE(WideToAnsi(path));
        IDirectorySearch* search = nullptr;
        EXPECT_EQ(ADsOpenObject(path, u"corp.example.test\\Administrator", kAdminPassword.c_str(),
                                ADS_SECURE_AUTHENTICATION, IID_IDirectorySearch,
                                reinterpret_cast<void**>(&search)),
                  HRESULT_LOGON_FAILURE);
        EXPECT_EQ(search, nullptr);
        const std::string cause = WideToAnsi(velmoran::directory::LastErrorText());
        EXPECT_NE(cause.find("Administrator@CORP.EXAMPLE.TEST: the domain controller refused the "
                             "Kerberos bind: Strong(er) authentication required"),
                  std::string::npos)
            << cause;
    }
    if (previous != nullptr) {
        ::setenv("LDAPTLS_CACERT", kept.c_str(), 1);
    } else {
        ::unsetenv("LDAPTLS_CACERT");
    }
    EXPECT_EQ(Dc().CountLogLines(kLdapAuthentication), 0);
}

}  // namespace
