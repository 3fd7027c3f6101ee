// Choosing a domain controller from DNS answers, on answers built byte by byte: the shapes a
// real server may send (several records, compression, "no service") and the broken ones no
// resolver wrapper produces.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/dclookup/ServiceRecords.h"

namespace velmoran::dclookup {
namespace {

using Bytes = std::vector<unsigned char>;

// DNS puts the high byte first, so 600 becomes 0x02 0x58. Bits above the low 16 are dropped.
void Put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xFF));
}

// Turns dotted text into length-prefixed labels closed by a zero byte: "dc1.test" becomes 3 d c 1
// 4 t e s t 0. Labels are not checked, so callers keep them to 1 to 63 characters: an empty one
// would write a zero that ends the name early, and a length from 192 up would read as a
// compression pointer.
Bytes EncodeName(const std::string& dotted) {
    // The root has no labels. The loop would write a zero length for the empty text before the dot
    // and then the closing zero, two bytes where the wire form has one.
    if (dotted == ".") return {0};
    Bytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

struct Srv {
    unsigned priority;
    unsigned weight;
    unsigned port;
    Bytes target;  // wire form, possibly a compression pointer
};

Bytes Target(const std::string& host) {
    return EncodeName(host);
}

constexpr unsigned kTypeSrv = 33;
constexpr unsigned kTypeCname = 5;
constexpr unsigned kClassIn = 1;
constexpr const char* kQuestion = "_ldap._tcp.dc._msdcs.corp.example.test";
constexpr unsigned kQuestionOffset = 12;  // the question name follows the header

// A response to the SRV question for kQuestion; every answer record is owned by the question
// name through a compression pointer, as servers write them.
struct Response {
    // Goes into the low four bits of the flags word, so it has to stay below 16; a larger value
    // would spill into the bits above.
    unsigned rcode = 0;
    bool isResponse = true;
    std::vector<Srv> records;
    std::vector<Bytes> otherRecords;  // whole records (owner .. rdata), written first
    int answerCountAdjust = 0;

    Bytes Build() const {
        Bytes out;
        Put16(out, 0x1234);
        // With the defaults this is 0x8180: response, recursion desired, recursion available, no
        // error. Clearing isResponse leaves 0x0180, a query.
        Put16(out, (isResponse ? 0x8000u : 0u) | 0x0100u | 0x0080u | rcode);
        Put16(out, 1);
        Put16(out, static_cast<unsigned>(static_cast<int>(records.size() + otherRecords.size()) +
                                         answerCountAdjust));
        Put16(out, 0);
        Put16(out, 0);
        const Bytes question = EncodeName(kQuestion);
        out.insert(out.end(), question.begin(), question.end());
        Put16(out, kTypeSrv);
        Put16(out, kClassIn);
        for (const Bytes& other : otherRecords) out.insert(out.end(), other.begin(), other.end());
        for (const Srv& srv : records) {
            // The two top bits mark a pointer and the rest is an offset from the start of the
            // message: 0xC00C for the name at byte 12.
            Put16(out, 0xC000 | kQuestionOffset);
            Put16(out, kTypeSrv);
            Put16(out, kClassIn);
            Put16(out, 0);
            Put16(out, 600);
            // Counts the three 16-bit fields and the target in its wire form, so a bare pointer
            // adds 2 however long the name it leads to.
            Put16(out, static_cast<unsigned>(6 + srv.target.size()));
            Put16(out, srv.priority);
            Put16(out, srv.weight);
            Put16(out, srv.port);
            out.insert(out.end(), srv.target.begin(), srv.target.end());
        }
        return out;
    }
};

// Parses from a heap block of exactly the message's size, so that the address sanitizer sees
// any read past its end.
AnswerChoice Choose(const Bytes& message) {
    if (message.empty()) return ChooseServiceTarget(nullptr, 0);
    // A vector may own more memory than it uses, and a read into that spare part could go
    // unnoticed.
    auto exact = std::make_unique<unsigned char[]>(message.size());
    std::copy(message.begin(), message.end(), exact.get());
    return ChooseServiceTarget(exact.get(), message.size());
}

TEST(ChooseServiceTargetTest, PicksTheLowestPriorityThenTheHighestWeightThenTheFirst) {
    struct Case {
        const char* name;
        std::vector<Srv> records;
        std::string host;
        unsigned port;
    };
    // Competing records name different hosts, so the host shows which one was taken;
    // heavy.example.test also has its own port, which shows that both values come from the same
    // record. The partly compressed target points to 12 + 26 = 38: _ldap, _tcp, dc, _msdcs and
    // corp take 6 + 5 + 3 + 7 + 5 = 26 bytes, so example.test begins there and the name reads
    // dc9.example.test.
    const std::vector<Case> cases = {
        {"one record",
         {{0, 100, 389, Target("dc1.corp.example.test")}},
         "dc1.corp.example.test",
         389},
        {"a port",
         {{0, 100, 3269, Target("dc1.corp.example.test")}},
         "dc1.corp.example.test",
         3269},
        {"lowest priority",
         {{10, 100, 389, Target("late.example.test")}, {5, 0, 389, Target("early.example.test")}},
         "early.example.test",
         389},
        {"highest weight at equal priority",
         {{0, 10, 389, Target("light.example.test")}, {0, 90, 636, Target("heavy.example.test")}},
         "heavy.example.test",
         636},
        {"first of equals",
         {{0, 50, 389, Target("first.example.test")}, {0, 50, 389, Target("second.example.test")}},
         "first.example.test",
         389},
        {"'.' offers nothing",
         {{0, 100, 389, Target(".")}, {1, 100, 389, Target("dc2.example.test")}},
         "dc2.example.test",
         389},
        {"target compressed to the question name",
         {{0, 100, 389, {0xC0, kQuestionOffset}}},
         kQuestion,
         389},
        {"target partly compressed",
         {{0, 100, 389, {3, 'd', 'c', '9', 0xC0, kQuestionOffset + 26}}},
         "dc9.example.test",
         389},
        {"underscores and digits",
         {{0, 0, 389, Target("dc_1-a.example.test")}},
         "dc_1-a.example.test",
         389},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        response.records = c.records;
        const AnswerChoice choice = Choose(response.Build());
        ASSERT_EQ(choice.status, AnswerStatus::Found);
        EXPECT_EQ(choice.target.host, c.host);
        EXPECT_EQ(choice.target.port, c.port);
    }
}

TEST(ChooseServiceTargetTest, AnswersWithoutAServiceRecordFindNothing) {
    // Written by hand, since Response can build SRV records only. The owner is the question name,
    // and the data is a bare name without the three numbers that precede an SRV target.
    Bytes cname = {0xC0, kQuestionOffset};
    Put16(cname, kTypeCname);
    Put16(cname, kClassIn);
    Put16(cname, 0);
    Put16(cname, 600);
    const Bytes alias = EncodeName("alias.example.test");
    Put16(cname, static_cast<unsigned>(alias.size()));
    cname.insert(cname.end(), alias.begin(), alias.end());

    Response empty;
    // Carries a usable record on purpose: the error code has to win over it.
    Response nameError;
    nameError.rcode = 3;
    nameError.records = {{0, 100, 389, Target("dc1.example.test")}};
    Response refused;
    refused.rcode = 5;
    Response onlyCname;
    onlyCname.otherRecords = {cname};
    Response nothingOffered;
    nothingOffered.records = {{0, 0, 0, Target(".")}};

    for (const auto& [name, response] :
         std::vector<std::pair<const char*, Response>>{{"no answer", empty},
                                                       {"NXDOMAIN", nameError},
                                                       {"REFUSED", refused},
                                                       {"only a CNAME", onlyCname},
                                                       {"only '.'", nothingOffered}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Choose(response.Build()).status, AnswerStatus::NoRecord);
    }

    // otherRecords go out first, so the parser has to step over the CNAME to reach the SRV record
    // instead of stopping at it.
    Response cnameThenSrv;
    cnameThenSrv.otherRecords = {cname};
    cnameThenSrv.records = {{0, 100, 389, Target("dc1.example.test")}};
    EXPECT_EQ(Choose(cnameThenSrv.Build()).target.host, "dc1.example.test");
}

TEST(ChooseServiceTargetTest, BrokenAnswersAreMalformed) {
    // Starts from an answer that would be accepted, so that the one change is what makes it
    // malformed.
    const auto build = [](auto change) {
        Response response;
        response.records = {{0, 100, 389, Target("dc1.example.test")}};
        change(response);
        return response.Build();
    };
    // Builds an answer whose target is the given raw bytes, with a record length that matches
    // them, so the fault lies in the target and not in the length.
    const auto withRdata = [](Bytes rdata) {
        Response response;
        response.records = {{0, 100, 389, {}}};
        Bytes message = response.Build();
        // Replace the empty target and fix the record's length: the last rdlength is 10
        // bytes before the end (rdlength, priority, weight, port).
        message.insert(message.end(), rdata.begin(), rdata.end());
        // The 8 bytes before the target are the length, priority, weight and port. The question
        // ends at byte 56, and owner, type, class and time to live take 10 more, so the length is
        // at 66 and the target at 74.
        const std::size_t rdlengthAt = message.size() - rdata.size() - 8;
        const unsigned rdlength = static_cast<unsigned>(6 + rdata.size());
        message[rdlengthAt] = static_cast<unsigned char>(rdlength >> 8);
        message[rdlengthAt + 1] = static_cast<unsigned char>(rdlength & 0xFF);
        return message;
    };

    // Five data bytes: too short to hold priority, weight, port and a name.
    Bytes shortRdata = Response{}.Build();
    shortRdata[7] = 1;  // one answer
    Put16(shortRdata, 0xC000 | kQuestionOffset);
    Put16(shortRdata, kTypeSrv);
    Put16(shortRdata, kClassIn);
    Put16(shortRdata, 0);
    Put16(shortRdata, 600);
    // The smallest complete data has 7 bytes, six for the numbers and one for the root name; 5 end
    // in the middle of the port.
    Put16(shortRdata, 5);
    shortRdata.insert(shortRdata.end(), {0, 0, 0, 0, 1});

    // Where withRdata puts the target: a pointer there points at itself.
    const auto targetOffset = static_cast<unsigned>(withRdata({}).size());

    // The label of 40 has two bytes behind it, and the pointer 0xC0 0xFF aims at byte 255 of a
    // 76-byte message. The last five targets are correctly encoded, but hold characters that do
    // not belong in a host name: dc:636, for one, would read as a host with a port once it stood
    // in a controller's name.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"header only", Bytes(12, 0)},
        {"a query, not a response", build([](Response& r) { r.isResponse = false; })},
        {"more answers counted than sent", build([](Response& r) { r.answerCountAdjust = 1; })},
        {"data too short for a target", shortRdata},
        {"bytes after the target", withRdata({3, 'd', 'c', '1', 0, 0xFF})},
        {"a compression loop", withRdata({static_cast<unsigned char>(0xC0 | (targetOffset >> 8)),
                                          static_cast<unsigned char>(targetOffset & 0xFF)})},
        {"a pointer past the end", withRdata({0xC0, 0xFF})},
        {"a label running past the record", withRdata({40, 'd', 'c'})},
        {"a slash in the target", withRdata({7, 'd', 'c', '/', 'e', 'v', 'i', 'l', 0})},
        {"a blank in the target", withRdata({3, 'd', ' ', 'c', 0})},
        {"a dot inside a label", withRdata({3, 'd', '.', 'c', 0})},
        {"a colon in the target", withRdata({6, 'd', 'c', ':', '6', '3', '6', 0})},
        {"a control byte in the target", withRdata({2, 'd', '\n', 0})},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Choose(message).status, AnswerStatus::Malformed);
    }
}

TEST(ChooseServiceTargetTest, EveryTruncationOfAGoodAnswerIsRejectedSafely) {
    Response response;
    response.records = {{0, 100, 389, Target("dc1.example.test")},
                        {1, 100, 636, {3, 'd', 'c', '2', 0xC0, kQuestionOffset + 26}}};
    const Bytes whole = response.Build();
    ASSERT_EQ(Choose(whole).status, AnswerStatus::Found);
    // The whole message has 116 bytes. A cut at 92 leaves the record for dc1 complete and usable,
    // yet the header still counts two answers, so even that has to be malformed and not Found.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Choose(Bytes(whole.begin(), whole.begin() + length)).status,
                  AnswerStatus::Malformed);
    }
}

TEST(ParseDomainTextTest, AcceptsDnsNamesAndRejectsWhatCannotBeOne) {
    const std::u16string label63(63, u'a');
    // The service prefix takes 21 of the 253 characters a name may have.
    const std::u16string longest = std::u16string(63, u'a') + u'.' + std::u16string(63, u'b') +
                                   u'.' + std::u16string(63, u'c') + u'.' +
                                   std::u16string(40, u'd');
    // With the prefix this makes exactly 253. The case below that adds one more d breaks the total
    // limit alone, as its last label, now 41 long, is still a legal one.
    ASSERT_EQ(longest.size(), 232u);

    struct Case {
        std::u16string text;
        DomainTextStatus status;
        std::string name;
        bool absolute;
    };
    // Valid names come out in UTF-8 without the final dot, which sets absolute instead. The
    // surrogate pair of U+1F600 becomes four bytes, while a lone half is invalid. Some literals
    // are split because a hex escape takes in the hex digits that follow it: written in one piece,
    // \xDC00 would swallow the c of corp.
    const std::vector<Case> cases = {
        {u"", DomainTextStatus::Empty, "", false},
        {u"CORP", DomainTextStatus::Valid, "CORP", false},
        {u"corp.example.test", DomainTextStatus::Valid, "corp.example.test", false},
        {u"corp.example.test.", DomainTextStatus::Valid, "corp.example.test", true},
        {u"b\u00FCcher.test", DomainTextStatus::Valid,
         "b\xC3\xBC"
         "cher.test",
         false},
        {u"x\U0001F600.test", DomainTextStatus::Valid, "x\xF0\x9F\x98\x80.test", false},
        {label63 + u".test", DomainTextStatus::Valid, std::string(63, 'a') + ".test", false},
        {longest, DomainTextStatus::Valid, WideToAnsi(longest), false},
        {longest + u"d", DomainTextStatus::Invalid, "", false},
        {label63 + u"a.test", DomainTextStatus::Invalid, "", false},
        {u".", DomainTextStatus::Invalid, "", false},
        {u"..", DomainTextStatus::Invalid, "", false},
        {u"corp..test", DomainTextStatus::Invalid, "", false},
        {u".corp", DomainTextStatus::Invalid, "", false},
        {u"corp.test..", DomainTextStatus::Invalid, "", false},
        {u"co\nrp", DomainTextStatus::Invalid, "", false},
        {u"corp\t", DomainTextStatus::Invalid, "", false},
        {u"co\u007Frp", DomainTextStatus::Invalid, "", false},
        {u"co\u0085rp", DomainTextStatus::Invalid, "", false},
        {u"co\\046rp", DomainTextStatus::Invalid, "", false},
        {u"corp\xD800", DomainTextStatus::Invalid, "", false},
        {u"\xDC00"
         u"corp",
         DomainTextStatus::Invalid, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.text));
        const DomainText parsed = ParseDomainText(c.text);
        EXPECT_EQ(parsed.status, c.status);
        if (c.status == DomainTextStatus::Valid) {
            EXPECT_EQ(parsed.name, c.name);
            EXPECT_EQ(parsed.absolute, c.absolute);
        }
    }
}

TEST(ServiceNamesForTest, OnlyANameWithoutADotGoesThroughTheSearchList) {
    const std::vector<std::string> search = {"example.test", "other.test.", "", "."};
    const std::string p = std::string(kDcServicePrefix);
    struct Case {
        std::u16string text;
        std::vector<std::string> names;
    };
    // CORP is completed in list order and asked on its own last; the final dot of other.test. is
    // dropped, and "" and "." add nothing. CORP. is absolute through its final dot, so the list is
    // not used. Empty and invalid texts give no names to ask for.
    const std::vector<Case> cases = {
        {u"CORP", {p + "CORP.example.test", p + "CORP.other.test", p + "CORP"}},
        {u"corp.example.test", {p + "corp.example.test"}},
        {u"CORP.", {p + "CORP"}},
        {u"", {}},
        {u"a..b", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.text));
        EXPECT_EQ(ServiceNamesFor(ParseDomainText(c.text), search), c.names);
    }

    // A search domain that would make the name too long for DNS is passed over.
    const std::string longSuffix = std::string(63, 'x') + "." + std::string(63, 'y') + "." +
                                   std::string(63, 'z') + "." + std::string(40, 'w');
    // Prefix, CORP with its dot and the long suffix come to 21 + 5 + 232 = 258 characters, above
    // 253. The rest of the list is still used.
    EXPECT_EQ(ServiceNamesFor(ParseDomainText(u"CORP"), {longSuffix, "example.test"}),
              (std::vector<std::string>{p + "CORP.example.test", p + "CORP"}));
}

TEST(ServiceCandidatesForTest, SearchDomainsThemselvesComeLastAndAwaitConfirmation) {
    const std::string p = std::string(kDcServicePrefix);
    struct Case {
        std::u16string text;
        std::vector<std::string> search;
        std::vector<std::pair<std::string, bool>> candidates;  // name, needs confirmation
    };
    // The order matters, as names built from the typed text have to come before the guesses. A
    // guess leaves the typed name out, so an answer to it proves a controller for that search
    // domain but not that the domain is called CORP; hence the flag. Names with a dot, inner or
    // final, get no guesses.
    const std::vector<Case> cases = {
        {u"CORP",
         {"corp.example.test", "example.test.", "", "."},
         {{p + "CORP.corp.example.test", false},
          {p + "CORP.example.test", false},
          {p + "CORP", false},
          {p + "corp.example.test", true},
          {p + "example.test", true}}},
        {u"CORP", {}, {{p + "CORP", false}}},
        // A search domain spelled like the typed name is already asked as it is.
        {u"corp", {"corp"}, {{p + "corp.corp", false}, {p + "corp", false}}},
        {u"corp.example.test", {"example.test"}, {{p + "corp.example.test", false}}},
        {u"CORP.", {"example.test"}, {{p + "CORP", false}}},
        {u"a..b", {"example.test"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.text));
        std::vector<std::pair<std::string, bool>> got;
        for (const ServiceCandidate& candidate :
             ServiceCandidatesFor(ParseDomainText(c.text), c.search)) {
            got.emplace_back(candidate.name, candidate.needsNetBiosConfirmation);
        }
        EXPECT_EQ(got, c.candidates);
    }
}

TEST(DomainControllerNameTest, NamesThePortOnlyWhenItIsNotTheLdapPort) {
    // 389 is the standard LDAP port, so leaving it out loses nothing. 65535 is the largest port
    // there is and has to appear with all five digits.
    EXPECT_EQ(DomainControllerName({"dc1.example.test", 389, 0, 0}), u"\\\\dc1.example.test");
    EXPECT_EQ(DomainControllerName({"dc1.example.test", 636, 0, 0}), u"\\\\dc1.example.test:636");
    EXPECT_EQ(DomainControllerName({"dc1.example.test", 65535, 0, 0}),
              u"\\\\dc1.example.test:65535");
}

}  // namespace
}  // namespace velmoran::dclookup
