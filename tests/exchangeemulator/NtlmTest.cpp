// The Exchange emulator's NTLM check against the worked NTLMv2 example of the NT LAN Manager
// authentication protocol document (user "User", domain "Domain", password "Password", its
// server and client challenges and target information), and the answers it must refuse; and
// which account each form of a sign-in name names.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "tools/exchangeemulator/Accounts.h"
#include "tools/exchangeemulator/Ntlm.h"

namespace velmoran::exchangeemulator {
namespace {

std::string Hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        while (hex[i] == ' ') ++i;
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string Utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

void Put16(std::string& s, std::size_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
}

void Put32(std::string& s, std::size_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The example's values.
const std::string kServerChallenge = Hex("0123456789abcdef");
const std::string kAvPairs =
    Hex("02000c0044006f006d00610069006e00"  // MsvAvNbDomainName "Domain"
        "01000c00530065007200760065007200"  // MsvAvNbComputerName "Server"
        "00000000");
// temp: RespType, HiRespType, 6 zero bytes, the time (0), the client challenge (aa...), 4 zero
// bytes, the server's AV pairs, 4 zero bytes.
const std::string kTemp = Hex("0101000000000000"
                              "0000000000000000"
                              "aaaaaaaaaaaaaaaa"
                              "00000000") +
                          kAvPairs + Hex("00000000");
const std::string kNtProofStr = Hex("68cd0ab851e51c96aabc927bebef6a1c");

// An AUTHENTICATE_MESSAGE with these responses and names, Unicode, no MIC.
std::string AuthenticateMessage(const std::string& lm, const std::string& nt,
                                const std::string& domain = "Domain",
                                const std::string& user = "User") {
    const std::string d = Utf16(domain), u = Utf16(user), w = Utf16("COMPUTER");
    std::string m("NTLMSSP\0", 8);
    Put32(m, 3);
    std::size_t at = 64;
    for (const std::string* field : {&lm, &nt, &d, &u, &w}) {
        Put16(m, field->size());
        Put16(m, field->size());
        Put32(m, at);
        at += field->size();
    }
    Put16(m, 0);
    Put16(m, 0);
    Put32(m, at);
    Put32(m, 0x00000001 | 0x00000200 | 0x00800000);
    return m + lm + nt + d + u + w;
}

ntlm::Pending ExamplePending() {
    ntlm::Pending pending;
    std::copy(kServerChallenge.begin(), kServerChallenge.end(), pending.serverChallenge.begin());
    pending.unicode = true;
    return pending;
}

TEST(Ntlm, TheDocumentsExampleIsTakenWithItsPasswordOnly) {
    const auto key = ntlm::ResponseKeyNt("Password", "User", "Domain");
    EXPECT_EQ(std::string(key.begin(), key.end()), Hex("0c868a403bfd7a93a3001ef22ef02e3f"));

    const std::string message = AuthenticateMessage(std::string(24, '\0'), kNtProofStr + kTemp);
    const ntlm::Pending pending = ExamplePending();
    ntlm::Authenticate names;
    std::string why;
    ASSERT_TRUE(ntlm::ReadAuthenticate(message, pending, names, why)) << why;
    EXPECT_EQ(names.user, "User");
    EXPECT_EQ(names.domain, "Domain");
    EXPECT_EQ(names.workstation, "COMPUTER");
    EXPECT_TRUE(ntlm::Verify(message, pending, "Password", why)) << why;

    // The user's name is taken without case, the domain's as written.
    EXPECT_TRUE(ntlm::Verify(
        AuthenticateMessage(std::string(24, '\0'), kNtProofStr + kTemp, "Domain", "uSeR"), pending,
        "Password", why))
        << why;
    for (const auto& [label, text, password] :
         {std::tuple<const char*, std::string, const char*>{"wrong password", message, "password"},
          {"domain in other case",
           AuthenticateMessage(std::string(24, '\0'), kNtProofStr + kTemp, "DOMAIN"), "Password"},
          {"a changed client challenge",
           AuthenticateMessage(std::string(24, '\0'),
                               kNtProofStr + kTemp.substr(0, 16) + "bbbbbbbb" + kTemp.substr(24)),
           "Password"}}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(ntlm::Verify(text, pending, password, why));
        EXPECT_EQ(why, "the NTLMv2 proof does not match the account's password");
    }
    // Another server challenge: the same answer proves nothing.
    ntlm::Pending other = pending;
    other.serverChallenge[0] ^= 1;
    EXPECT_FALSE(ntlm::Verify(message, other, "Password", why));
}

TEST(Ntlm, LmNtlmV1AnonymousAndMalformedAnswersAreRefused) {
    const ntlm::Pending pending = ExamplePending();
    std::string truncated = AuthenticateMessage({}, kNtProofStr + kTemp);
    truncated.resize(100);
    const struct {
        const char* name;
        std::string message;
        const char* why;
    } cases[] = {
        {"NTLMv1", AuthenticateMessage(std::string(24, 'l'), std::string(24, 'n')),
         "an NTLMv1 answer (refused: NTLMv2 only)"},
        {"LM only", AuthenticateMessage(std::string(24, 'l'), {}),
         "an LM answer (refused: NTLMv2 only)"},
        {"anonymous", AuthenticateMessage(std::string(1, '\0'), {}, "", ""),
         "an anonymous AUTHENTICATE_MESSAGE (refused)"},
        {"no NTLMv2 client challenge", AuthenticateMessage({}, kNtProofStr + Hex("0201") + kTemp),
         "an NT response that is no NTLMv2_RESPONSE"},
        {"fields past the end", truncated,
         "an AUTHENTICATE_MESSAGE whose responses lie outside it"},
        {"a NEGOTIATE_MESSAGE", std::string("NTLMSSP\0\1\0\0\0\7\2\0\0", 16),
         "no AUTHENTICATE_MESSAGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        ntlm::Authenticate names;
        EXPECT_FALSE(ntlm::ReadAuthenticate(c.message, pending, names, why));
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(ntlm::Verify(c.message, pending, "Password", why));
    }
}

TEST(Ntlm, TheChallengeCarriesTheTargetInformationAndTheTimestamp) {
    std::string negotiate("NTLMSSP\0", 8);
    Put32(negotiate, 1);
    Put32(negotiate, 0x00000001 | 0x00000004 | 0x00000200 | 0x00080000 | 0x40000000);
    ntlm::Target target{"CORP", "corp.example.test", "EXCH01", "exch01.corp.example.test"};
    std::array<unsigned char, 8> challenge{1, 2, 3, 4, 5, 6, 7, 8};
    ntlm::Pending pending;
    std::string why;
    ASSERT_TRUE(ntlm::Challenge(negotiate, target, challenge, 0x01d9000011112222ull, pending, why));
    const std::string& m = pending.challengeMessage;
    ASSERT_GE(m.size(), 56u);
    EXPECT_EQ(m.substr(0, 12), std::string("NTLMSSP\0\2\0\0\0", 12));
    EXPECT_EQ(m.substr(24, 8), std::string("\1\2\3\4\5\6\7\x08", 8));
    const auto flags = static_cast<unsigned char>(m[20]) | static_cast<unsigned char>(m[21]) << 8 |
                       static_cast<unsigned char>(m[22]) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(m[23])) << 24;
    EXPECT_TRUE(flags & 0x00800000u) << "target information";
    EXPECT_TRUE(flags & 0x00000001u) << "Unicode";
    EXPECT_TRUE(flags & 0x00080000u) << "extended session security as asked";
    EXPECT_TRUE(flags & 0x40000000u) << "key exchange as asked";
    EXPECT_NE(m.find(Utf16("CORP")), std::string::npos);
    EXPECT_NE(m.find(Utf16("exch01.corp.example.test")), std::string::npos);
    EXPECT_NE(m.find(Hex("07000800222211110000d901")), std::string::npos) << "MsvAvTimestamp";
    EXPECT_FALSE(ntlm::Challenge("NTLMSSP", target, challenge, 0, pending, why));
}

TEST(Accounts, EveryFormOfTheDomainNamesTheAccountAndNoOtherDomainDoes) {
    const AccountDomain home{"CORP", "corp.example.test"};
    for (const auto& [name, account] : {
             std::pair<const char*, const char*>{"CORP\\Administrator", "administrator"},
             {"corp\\administrator", "administrator"},
             {"corp.example.test\\administrator", "administrator"},
             {"Administrator@corp.example.test", "administrator"},
             {"Administrator@CORP.EXAMPLE.TEST", "administrator"},
             {"administrator", "administrator"},
             {"WRONGDOMAIN\\administrator", ""},
             {"x\\y\\administrator", ""},
             {"administrator@evil.example", ""},
             {"administrator@corp", ""},
             {"a@b@corp.example.test", ""},
             {"@corp.example.test", ""},
             {"\\administrator", ""},
             {"CORP\\", ""},
         }) {
        EXPECT_EQ(AccountOfName(home, name), account) << name;
    }
    // NTLM gives the domain apart: a UPN with an empty domain, or with its own.
    EXPECT_EQ(AccountIn(home, "", "administrator@corp.example.test"), "administrator");
    EXPECT_EQ(AccountIn(home, "CORP", "administrator@corp.example.test"), "administrator");
    EXPECT_EQ(AccountIn(home, "EVIL", "administrator@corp.example.test"), "");
    EXPECT_EQ(AccountIn(home, "x", "y\\administrator"), "");
    EXPECT_EQ(DefaultNetbiosName("velmoran.test"), "VELMORAN");
    EXPECT_EQ(DefaultNetbiosName("averyveryverylongname.test"), "AVERYVERYVERYLO");
}

}  // namespace
}  // namespace velmoran::exchangeemulator
