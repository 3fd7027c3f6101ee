// The credential check and the scan's bind agree on every form of user name: the same account
// signs in, or both refuse it, against the same Active Directory. The resolver's search list
// decides how a NetBIOS name is found, and the resolver reads it once per process, so this
// table runs in two test programs, each taking the rows of its own search list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "tests/kerberos/SignInFixture.h"

namespace {

using namespace velmoran::testing::signin;

constexpr char16_t kSignsIn[] = u"";
constexpr char16_t kInvalidCredentials[] = u"Invalid credentials.";
constexpr char16_t kInvalidDomain[] = u"Invalid domain name.";

// Each program names the table after its search list.
#ifdef VELMORAN_SEARCH_DOMAIN
using SearchDomainSignInTest = ActiveDirectorySignInTest;
#define VELMORAN_SIGNIN_SUITE SearchDomainSignInTest
#else
#define VELMORAN_SIGNIN_SUITE ActiveDirectorySignInTest
#endif

TEST_F(VELMORAN_SIGNIN_SUITE, TheCheckAndTheScanAgreeOnEveryUserNameForm) {
    AddKdcRecords();
    struct Case {
        std::string searchDomain;
        std::u16string user;
        // The check's message; empty when both sign in (the scan's refusal is "Login failed.").
        std::u16string refusal;
        // GSSAPI binds of the check and the scan together.
        int binds;
    };
    const Case cases[] = {
        // EXAMPLE is found as EXAMPLE.test.
        {"test", u"EXAMPLE\\administrator", kSignsIn, 2},
        {"test", u"example\\administrator", kSignsIn, 2},
        {"test", u"Example\\administrator", kSignsIn, 2},
        {"test", u"example.test\\administrator", kSignsIn, 2},
        {"test", u"EXAMPLE.TEST\\administrator", kSignsIn, 2},
        {"test", u"administrator@example.test", kSignsIn, 2},
        {"test", u"administrator@EXAMPLE.TEST", kSignsIn, 2},
        {"test", u"EXAMPLE\\nobody", kInvalidCredentials, 0},
        {"test", u"nobody@example.test", kInvalidCredentials, 0},
        // No controller for CORP, so no DNS domain and no realm: the check refuses the domain,
        // and the scan's bind to the typed server asks no ticket for any realm.
        {"test", u"CORP\\administrator", kInvalidDomain, 0},
        // EXAMPLE is found only as the search domain example.test itself, which counts once
        // the directory names its domain EXAMPLE; for CORP it does not, and the check learns so
        // before its bind: only the scan's bind to the typed server is made.
        {"example.test", u"EXAMPLE\\administrator", kSignsIn, 2},
        {"example.test", u"example\\administrator", kSignsIn, 2},
        {"example.test", u"example.test\\administrator", kSignsIn, 2},
        {"example.test", u"administrator@example.test", kSignsIn, 2},
        {"example.test", u"CORP\\administrator", kInvalidDomain, 1},
        {"example.test", u"EXAMPLE\\nobody", kInvalidCredentials, 0},
    };
    int binds = 0;
    int rows = 0;
    for (const Case& c : cases) {
        if (c.searchDomain != kSearchDomain) continue;
        ++rows;
        SCOPED_TRACE(WideToAnsi(c.user));
        m_boxes.Clear();
        EditFields fields(m_server, c.user, kPassword);
        const bool checked = VerifyCredentials(fields);
        CMailboxScan scan;
        scan.SetCredentials(m_server, c.user, kPassword);
        const bool scanned = scan.EnumerateMailboxes();
        EXPECT_EQ(checked, c.refusal.empty());
        EXPECT_EQ(scanned, c.refusal.empty());
        const auto shown = m_boxes.Messages();
        if (c.refusal.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 2u);
            EXPECT_EQ(shown[0].text, c.refusal);
            EXPECT_EQ(shown[1].text, u"Login failed.");
        }
        binds += c.binds;
    }
    EXPECT_GT(rows, 0) << "no rows for the search list " << kSearchDomain;
    // Every sign-in was Kerberos, and no principal was tried that the row does not name.
    EXPECT_EQ(m_directory->Server().CountSaslBinds("GSSAPI"), binds);
    EXPECT_EQ(m_directory->Server().CountSimpleBinds(), 0);
}

}  // namespace
