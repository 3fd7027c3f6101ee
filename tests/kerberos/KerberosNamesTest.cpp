// From typed user names and directory names to Kerberos principals.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/kerberos/KerberosNames.h"

namespace velmoran::kerberos {
namespace {

TEST(KerberosNames, RealmOfANamingContextIsItsDomainInCapitals) {
    const struct {
        const char* dn;
        const char* realm;
    } cases[] = {
        {"DC=corp,DC=example,DC=test", "CORP.EXAMPLE.TEST"},
        {"dc=Corp, dc=Example ,DC=test", "CORP.EXAMPLE.TEST"},
        {"DC=example", "EXAMPLE"},
        // Only the DC components count, in their order.
        {"OU=People,DC=corp,DC=example,DC=test", "CORP.EXAMPLE.TEST"},
        {"CN=Configuration,DC=child-1,DC=corp,DC=test", "CHILD-1.CORP.TEST"},
        {"O=Velmoran", ""},
        {"", ""},
        {"DC=", ""},
        {"DC=corp,DC=,DC=test", ""},
        // An escaped comma or a dot inside one component is no DNS label.
        {"DC=co\\,rp,DC=test", ""},
        {"DC=corp.example,DC=test", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RealmFromNamingContext(c.dn), c.realm) << c.dn;
    }
}

TEST(KerberosNames, RealmOfADomain) {
    EXPECT_EQ(RealmFromDomain("corp.example.test"), "CORP.EXAMPLE.TEST");
    EXPECT_EQ(RealmFromDomain("Corp.Example.Test."), "CORP.EXAMPLE.TEST");
    EXPECT_EQ(RealmFromDomain(""), "");
    EXPECT_EQ(RealmFromDomain("."), "");
    EXPECT_EQ(RealmFromDomain("corp..test"), "");
    EXPECT_EQ(RealmFromDomain("corp example"), "");
    EXPECT_EQ(RealmFromDomain("corp/test"), "");
}

TEST(KerberosNames, PrincipalForEachUserNameForm) {
    const std::string directory = "CORP.EXAMPLE.TEST";
    const struct {
        const char* user;
        std::optional<PrincipalName> principal;
    } cases[] = {
        // A NetBIOS domain names the directory's realm, in any case.
        {"CORP\\Administrator", PrincipalName{"Administrator", "CORP.EXAMPLE.TEST"}},
        {"corp\\administrator", PrincipalName{"administrator", "CORP.EXAMPLE.TEST"}},
        {"OTHER\\jdoe", PrincipalName{"jdoe", "CORP.EXAMPLE.TEST"}},
        // A DNS domain names its own realm.
        {"corp.example.test\\Administrator", PrincipalName{"Administrator", "CORP.EXAMPLE.TEST"}},
        {"child.corp.example.test\\jdoe", PrincipalName{"jdoe", "CHILD.CORP.EXAMPLE.TEST"}},
        {"jdoe@corp.example.test", PrincipalName{"jdoe", "CORP.EXAMPLE.TEST"}},
        {"jdoe@Child.Corp.Example.Test", PrincipalName{"jdoe", "CHILD.CORP.EXAMPLE.TEST"}},
        {"jdoe", PrincipalName{"jdoe", "CORP.EXAMPLE.TEST"}},
        {"Jörg.Müller", PrincipalName{"Jörg.Müller", "CORP.EXAMPLE.TEST"}},
        // Nothing a principal could be read from, or that would name another principal.
        {"", std::nullopt},
        {"CORP\\", std::nullopt},
        {"\\jdoe", std::nullopt},
        {"jdoe@", std::nullopt},
        {"@corp.example.test", std::nullopt},
        {"CORP\\ldap/dc1", std::nullopt},
        {"ldap/dc1@corp.example.test", std::nullopt},
        {"CORP\\jdoe@other.test", std::nullopt},
        {"a\\b\\c", std::nullopt},
        {"jdoe@corp example", std::nullopt},
        {"jdoe\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrincipalForUser(c.user, directory), c.principal) << c.user;
    }
    // Without a realm from the directory, only the forms that name one work.
    EXPECT_EQ(PrincipalForUser("CORP\\jdoe", ""), std::nullopt);
    EXPECT_EQ(PrincipalForUser("jdoe", ""), std::nullopt);
    EXPECT_EQ(PrincipalForUser("jdoe@corp.example.test", ""),
              (PrincipalName{"jdoe", "CORP.EXAMPLE.TEST"}));
    EXPECT_EQ((PrincipalName{"jdoe", "CORP.EXAMPLE.TEST"}).ToString(), "jdoe@CORP.EXAMPLE.TEST");
}

}  // namespace
}  // namespace velmoran::kerberos
