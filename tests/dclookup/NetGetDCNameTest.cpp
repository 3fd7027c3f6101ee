// Domain-controller lookup through the real resolver, with the service records served by the
// resolver wrapper.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"
#include "tests/support/resolver/FakeDns.h"

namespace {

using velmoran::testing::FakeDns;

// The records served below all sit at this prefix followed by a domain: corp.example.test is
// answered at _ldap._tcp.dc._msdcs.corp.example.test. The lookup under test has to build the same
// name by itself to get an answer.
constexpr const char* kPrefix = "_ldap._tcp.dc._msdcs.";

// Outcome of one call. The name is a copy, so it stays valid after Find has freed the API's
// buffer.
struct Lookup {
    NET_API_STATUS status;
    std::optional<std::u16string> name;  // set only when a buffer came back
};

// One NetGetDCName call; also checks that a failure hands back no buffer.
Lookup Find(const char16_t* domain, const char16_t* server = nullptr) {
    // Its address is a start value that no lookup can return as a result. Starting from null would
    // hide a fault: a failed call that leaves the out pointer alone would look the same as one
    // that sets it to null.
    static std::uint8_t notWritten;
    std::uint8_t* const sentinel = &notWritten;
    std::uint8_t* buffer = sentinel;
    const NET_API_STATUS status = NetGetDCName(server, domain, &buffer);
    Lookup result{status, std::nullopt};
    if (status != NERR_Success) {
        EXPECT_EQ(buffer, nullptr) << "a failed lookup must not hand back a buffer";
        return result;
    }
    // Leaves before the free below, since the sentinel is a static byte that never came from the
    // API and must not go to NetApiBufferFree.
    if (buffer == nullptr || buffer == sentinel) {
        ADD_FAILURE() << "success without a buffer";
        return result;
    }
    // Copies up to the terminating zero, which has to happen before the buffer is released.
    result.name = reinterpret_cast<const char16_t*>(buffer);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    return result;
}

class NetGetDCNameTest : public velmoran::testing::ResolverTest {
protected:
    FakeDns m_dns;
};

struct Record {
    std::string name;
    std::string target;
    int port;
};
struct FoundCase {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters, digits and underscores.
    const char* name;
    std::vector<std::string> searchList;
    std::vector<Record> records;
    std::u16string domain;
    std::u16string expected;
};
// gtest finds this by argument-dependent lookup, so it has to stay in FoundCase's namespace;
// without it a failure would print the struct as raw bytes.
void PrintTo(const FoundCase& c, std::ostream* os) {
    *os << c.name;
}

// One case a test: glibc reads the search list once, at the process's first lookup, and ctest
// runs each test in a process of its own, so every case gets the list it names.
class NetGetDCNameFound : public NetGetDCNameTest,
                          public ::testing::WithParamInterface<FoundCase> {};

TEST_P(NetGetDCNameFound, FindsTheControllerOfADomain) {
    const FoundCase& c = GetParam();
    // Has to come before Find, whose lookup is what makes glibc read the list. An assertion,
    // because a result obtained with some other list would say nothing about the case.
    ASSERT_TRUE(m_dns.SetSearchList(c.searchList));
    for (const Record& r : c.records) m_dns.Srv(kPrefix + r.name, r.target, r.port);
    const Lookup found = Find(c.domain.c_str());
    EXPECT_EQ(found.status, NERR_Success);
    EXPECT_EQ(found.name, c.expected);
}

// Expected names are two backslashes, the target and, for a port other than 389, a colon and the
// port. For CORP with the list other.test, example.test the names asked are CORP.other.test, then
// CORP.example.test, then CORP, and the first one answered wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetGetDCNameFound,
    ::testing::Values(FoundCase{"AFullDomainNameLdapPort",
                                {"example.test"},
                                {{"corp.example.test", "dc1.corp.example.test", 389}},
                                u"corp.example.test",
                                u"\\\\dc1.corp.example.test"},
                      FoundCase{"AnotherPortIsKept",
                                {"example.test"},
                                {{"corp.example.test", "dc1.corp.example.test", 636}},
                                u"corp.example.test",
                                u"\\\\dc1.corp.example.test:636"},
                      FoundCase{"AnAbsoluteName",
                                {"example.test"},
                                {{"corp.example.test", "dc1.corp.example.test", 389}},
                                u"corp.example.test.",
                                u"\\\\dc1.corp.example.test"},
                      FoundCase{"ANetBiosNameThroughTheSearchList",
                                {"example.test"},
                                {{"CORP.example.test", "dc1.example.test", 389}},
                                u"CORP",
                                u"\\\\dc1.example.test"},
                      // The first search domain has no record: only the second finds it.
                      FoundCase{"ANetBiosNameThroughTheSecondSearchDomain",
                                {"other.test", "example.test"},
                                {{"CORP.example.test", "dc2.example.test", 3268}},
                                u"CORP",
                                u"\\\\dc2.example.test:3268"},
                      FoundCase{"ANetBiosNameOnItsOwnWhenTheSearchListHasNothing",
                                {"example.test"},
                                {{"CORP", "dc3.example.test", 389}},
                                u"CORP",
                                u"\\\\dc3.example.test"},
                      // With no list, the record under example.test is never asked for.
                      FoundCase{"ANetBiosNameOnItsOwnWithoutASearchList",
                                {},
                                {{"CORP", "dc3.example.test", 389},
                                 {"CORP.example.test", "listed.example.test", 389}},
                                u"CORP",
                                u"\\\\dc3.example.test"},
                      FoundCase{"TheSearchListComesBeforeTheNameOnItsOwn",
                                {"example.test"},
                                {{"CORP", "bare.example.test", 389},
                                 {"CORP.example.test", "listed.example.test", 389}},
                                u"CORP",
                                u"\\\\listed.example.test"},
                      FoundCase{"ATargetThatIsAnAddress",
                                {"example.test"},
                                {{"corp.example.test", "127.0.0.1", 10389}},
                                u"corp.example.test",
                                u"\\\\127.0.0.1:10389"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(NetGetDCNameTest, FindsNothingWhereNoUsableRecordAnswers) {
    // Two of these are bait: corp.x.example.test would be found if corp.x were completed with
    // example.test, and the target with a slash would end up inside the controller's name if it
    // were passed on as it is. The target "." is how an SRV record says that the service is not
    // offered.
    m_dns.Srv(std::string(kPrefix) + "corp.example.test", "dc1.corp.example.test", 389)
        .Srv(std::string(kPrefix) + "corp.x.example.test", "dc1.example.test", 389)
        .Srv(std::string(kPrefix) + "gone.example.test", ".", 389)
        .Srv(std::string(kPrefix) + "evil.example.test", "dc1.example.test/cn=admin", 389);
    struct Case {
        const char* description;
        const char16_t* domain;
    };
    // Null and empty domains count as not found, not as invalid names, and so share their status
    // with well-formed names that get no answer.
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
    // The faults are empty labels, a control character, a backslash, a lone surrogate and excess
    // length. A label may have 63 characters, so 64 is one too many; 240 in a row break that limit
    // and also the 253 for a whole name once the prefix adds its 21.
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
        // Differs from NERR_DCNotFound, so a text refused for its form can be told from a proper
        // name without an answer.
        EXPECT_EQ(Find(text.c_str()).status, ERROR_INVALID_DOMAINNAME);
    }
}

TEST_F(NetGetDCNameTest, RunsOnThisComputerOnly) {
    m_dns.Srv(std::string(kPrefix) + "corp.example.test", "dc1.corp.example.test", 389);
    // An empty server name means this computer, as does the null that Find passes by default.
    EXPECT_EQ(Find(u"corp.example.test", u"").status, NERR_Success);
    EXPECT_EQ(Find(u"corp.example.test", u"\\\\otherhost").status, ERROR_NOT_SUPPORTED);
    // Called directly because Find always passes a valid place for the buffer.
    EXPECT_EQ(NetGetDCName(nullptr, u"corp.example.test", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
}

// Every case here runs with the search list "example.test": glibc reads the list once per
// process, at its first lookup.
TEST_F(NetGetDCNameTest, ASearchDomainItselfIsOnlyACandidateAwaitingConfirmation) {
    using velmoran::dclookup::FindDomainController;
    ASSERT_TRUE(m_dns.SetSearchList({"example.test"}));
    struct Case {
        const char* description;
        std::vector<std::string> servedDomains;  // each with a controller dc.<domain>
        std::u16string domain;
        NET_API_STATUS status;  // FindDomainController's; NetGetDCName finds only unguessed ones
        std::u16string expected;
        bool needsConfirmation;
    };
    // EXAMPLE and CORP get the same candidate, dc.example.test: the DNS answer does not show which
    // NetBIOS name example.test has, so the flag is set even where the two look alike. Once
    // CORP.example.test is served too, that name is answered before the guess is tried, and the
    // flag stays clear.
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
        // Compared on failure as well: the name has to be empty and the flag false then.
        EXPECT_EQ(found.name, c.expected);
        EXPECT_EQ(found.needsNetBiosConfirmation, c.needsConfirmation);
        // NetGetDCName's callers cannot confirm a guess: it hands back none.
        const Lookup plain = Find(c.domain.c_str());
        // A guess turns from success into NERR_DCNotFound here, an invalid text keeps its own
        // status, and a domain not found stays not found.
        if (c.needsConfirmation || c.status != NERR_Success) {
            EXPECT_EQ(plain.status, c.status == ERROR_INVALID_DOMAINNAME ? ERROR_INVALID_DOMAINNAME
                                                                         : NERR_DCNotFound);
        } else {
            EXPECT_EQ(plain.name, c.expected);
        }
    }
}

}  // namespace
