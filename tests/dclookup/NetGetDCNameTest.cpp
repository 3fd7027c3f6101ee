// Domain-controller lookup through the real resolver, with the service records served by the
// resolver wrapper.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"
#include "tests/support/resolver/FakeDns.h"

namespace {

using velmoran::testing::FakeDns;

constexpr const char* kPrefix = "_ldap._tcp.dc._msdcs.";

struct Lookup {
    NET_API_STATUS status;
    std::optional<std::u16string> name;  // set only when a buffer came back
};

// One NetGetDCName call; also checks that a failure hands back no buffer.
Lookup Find(const char16_t* domain, const char16_t* server = nullptr) {
    static std::uint8_t notWritten;
    std::uint8_t* const sentinel = &notWritten;
    std::uint8_t* buffer = sentinel;
    const NET_API_STATUS status = NetGetDCName(server, domain, &buffer);
    Lookup result{status, std::nullopt};
    if (status != NERR_Success) {
        EXPECT_EQ(buffer, nullptr) << "a failed lookup must not hand back a buffer";
        return result;
    }
    if (buffer == nullptr || buffer == sentinel) {
        ADD_FAILURE() << "success without a buffer";
        return result;
    }
    result.name = reinterpret_cast<const char16_t*>(buffer);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    return result;
}

class NetGetDCNameTest : public velmoran::testing::ResolverTest {
protected:
    FakeDns m_dns;
};

TEST_F(NetGetDCNameTest, FindsTheControllerOfADomain) {
    struct Record {
        std::string name;
        std::string target;
        int port;
    };
    struct Case {
        const char* description;
        std::vector<std::string> searchList;
        std::vector<Record> records;
        std::u16string domain;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {"a full domain name, LDAP port",
         {"example.test"},
         {{"corp.example.test", "dc1.corp.example.test", 389}},
         u"corp.example.test",
         u"\\\\dc1.corp.example.test"},
        {"another port is kept",
         {"example.test"},
         {{"corp.example.test", "dc1.corp.example.test", 636}},
         u"corp.example.test",
         u"\\\\dc1.corp.example.test:636"},
        {"an absolute name",
         {"example.test"},
         {{"corp.example.test", "dc1.corp.example.test", 389}},
         u"corp.example.test.",
         u"\\\\dc1.corp.example.test"},
        {"a NetBIOS name through the search list",
         {"example.test"},
         {{"CORP.example.test", "dc1.example.test", 389}},
         u"CORP",
         u"\\\\dc1.example.test"},
        {"a NetBIOS name through the second search domain",
         {"other.test", "example.test"},
         {{"CORP.example.test", "dc2.example.test", 3268}},
         u"CORP",
         u"\\\\dc2.example.test:3268"},
        {"a NetBIOS name on its own when the search list has nothing",
         {"example.test"},
         {{"CORP", "dc3.example.test", 389}},
         u"CORP",
         u"\\\\dc3.example.test"},
        {"a NetBIOS name on its own without a search list",
         {},
         {{"CORP", "dc3.example.test", 389}},
         u"CORP",
         u"\\\\dc3.example.test"},
        {"the search list comes before the name on its own",
         {"example.test"},
         {{"CORP", "bare.example.test", 389}, {"CORP.example.test", "listed.example.test", 389}},
         u"CORP",
         u"\\\\listed.example.test"},
        {"a target that is an address",
         {"example.test"},
         {{"corp.example.test", "127.0.0.1", 10389}},
         u"corp.example.test",
         u"\\\\127.0.0.1:10389"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeDns dns;
        dns.SetSearchList(c.searchList);
        for (const Record& r : c.records) dns.Srv(kPrefix + r.name, r.target, r.port);
        const Lookup found = Find(c.domain.c_str());
        EXPECT_EQ(found.status, NERR_Success);
        EXPECT_EQ(found.name, c.expected);
    }
}

TEST_F(NetGetDCNameTest, FindsNothingWhereNoUsableRecordAnswers) {
    m_dns.Srv(std::string(kPrefix) + "corp.example.test", "dc1.corp.example.test", 389)
        .Srv(std::string(kPrefix) + "corp.x.example.test", "dc1.example.test", 389)
        .Srv(std::string(kPrefix) + "gone.example.test", ".", 389)
        .Srv(std::string(kPrefix) + "evil.example.test", "dc1.example.test/cn=admin", 389);
    struct Case {
        const char* description;
        const char16_t* domain;
    };
    const std::vector<Case> cases = {
        {"an unknown domain", u"unknown.example.test"},
        {"an unknown NetBIOS name", u"NOWHERE"},
        {"a dotted name is not completed from the search list", u"corp.x"},
        {"an absolute NetBIOS name is not completed either", u"CORP."},
        {"a record that offers no service", u"gone.example.test"},
        {"a target that is not a host name", u"evil.example.test"},
        {"an empty domain", u""},
        {"no domain", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(Find(c.domain).status, NERR_DCNotFound);
    }
    // The records above are served: the failures are the lookup's own judgement.
    EXPECT_EQ(Find(u"corp.example.test").status, NERR_Success);
}

TEST_F(NetGetDCNameTest, RefusesTextsThatCannotBeDomainNames) {
    // Each would name the served domain if the lookup ignored the fault.
    m_dns.Srv(std::string(kPrefix) + "corp.example.test", "dc1.corp.example.test", 389);
    const std::vector<std::u16string> texts = {
        u"corp..example.test",
        u".corp.example.test",
        u"corp.example.test..",
        u"corp.example.test\n",
        u"corp\\.example.test",
        u"corp.example.test\xD800",
        u".",
        std::u16string(64, u'c') + u".example.test",
        std::u16string(240, u'c'),
    };
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(WideToAnsi(text));
        EXPECT_EQ(Find(text.c_str()).status, ERROR_INVALID_DOMAINNAME);
    }
}

TEST_F(NetGetDCNameTest, RunsOnThisComputerOnly) {
    m_dns.Srv(std::string(kPrefix) + "corp.example.test", "dc1.corp.example.test", 389);
    EXPECT_EQ(Find(u"corp.example.test", u"").status, NERR_Success);
    EXPECT_EQ(Find(u"corp.example.test", u"\\\\otherhost").status, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(NetGetDCName(nullptr, u"corp.example.test", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
}

// glibc reads the search list once per process (the fixture's LOCALDOMAIN, "example.test",
// is read when the test starts), so every case here runs with that list.
TEST_F(NetGetDCNameTest, ASearchDomainItselfIsOnlyACandidateAwaitingConfirmation) {
    using velmoran::dclookup::FindDomainController;
    struct Case {
        const char* description;
        std::vector<std::string> servedDomains;  // each with a controller dc.<domain>
        std::u16string domain;
        NET_API_STATUS status;  // FindDomainController's; NetGetDCName finds only unguessed ones
        std::u16string expected;
        bool needsConfirmation;
    };
    const std::vector<Case> cases = {
        {"a domain member's search list holds its own domain",
         {"example.test"},
         u"EXAMPLE",
         NERR_Success,
         u"\\\\dc.example.test",
         true},
        {"a search list holding another domain gives only a candidate",
         {"example.test"},
         u"CORP",
         NERR_Success,
         u"\\\\dc.example.test",
         true},
        {"a name asked as typed wins over the guess",
         {"example.test", "CORP.example.test"},
         u"CORP",
         NERR_Success,
         u"\\\\dc.CORP.example.test",
         false},
        {"a dotted name never goes to the search list",
         {"example.test"},
         u"corp.x",
         NERR_DCNotFound,
         u"",
         false},
        {"an invalid text is refused without a query",
         {"example.test"},
         u"CO\\RP",
         ERROR_INVALID_DOMAINNAME,
         u"",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeDns dns;
        for (const std::string& d : c.servedDomains) dns.Srv(kPrefix + d, "dc." + d, 389);
        const auto found = FindDomainController(c.domain);
        EXPECT_EQ(found.status, c.status);
        EXPECT_EQ(found.name, c.expected);
        EXPECT_EQ(found.needsNetBiosConfirmation, c.needsConfirmation);
        // NetGetDCName's callers cannot confirm a guess: it hands back none.
        const Lookup plain = Find(c.domain.c_str());
        if (c.needsConfirmation || c.status != NERR_Success) {
            EXPECT_EQ(plain.status, c.status == ERROR_INVALID_DOMAINNAME ? ERROR_INVALID_DOMAINNAME
                                                                         : NERR_DCNotFound);
        } else {
            EXPECT_EQ(plain.name, c.expected);
        }
    }
}

}  // namespace
