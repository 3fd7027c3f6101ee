// The request layer's rules, without a network: the challenges of a 401 as HTTP writes them
// and the scheme chosen from them, the account as NTLM carries it, the NTLM challenges that
// would get an NTLMv1 answer, origins, Retry-After and the in-flight setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/Authentication.h"
#include "platform/http/Challenges.h"
#include "platform/http/Origin.h"
#include "platform/http/Retry.h"
#include "platform/http/SchemeChoice.h"
#include "platform/http/auth/Mechanisms.h"
#include "tests/support/EnvironmentVariables.h"

namespace velmoran::http {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

std::string Written(const std::vector<AuthChallenge>& challenges) {
    std::string out;
    for (const AuthChallenge& c : challenges) {
        out += "[" + c.scheme;
        if (!c.token68.empty()) out += " t68=" + c.token68;
        for (const auto& [name, value] : c.params) out += " " + name + "=<" + value + ">";
        out += "]";
    }
    return out;
}

TEST(AuthChallenges, ReadAsHttpWritesThem) {
    struct Case {
        std::vector<std::string> headers;
        std::string expected;
    };
    const Case cases[] = {
        {{"Basic realm=\"corp\", Negotiate"}, "[Basic realm=<corp>][Negotiate]"},
        {{"Negotiate", "NTLM", "Basic realm=\"corp\""}, "[Negotiate][NTLM][Basic realm=<corp>]"},
        {{"Basic realm=\"a, b\", charset=\"UTF-8\", Negotiate"},
         "[Basic realm=<a, b> charset=<UTF-8>][Negotiate]"},
        {{"Basic realm = \"x\\\"y\\\\z\" ,NTLM"}, "[Basic realm=<x\"y\\z>][NTLM]"},
        {{"Negotiate YIIBhgYGKwYBBQUCoIIBejCCAXagGDAWBgkqhkiC9xIBAgIGCSqGSIb3EgECAg=="},
         "[Negotiate t68=YIIBhgYGKwYBBQUCoIIBejCCAXagGDAWBgkqhkiC9xIBAgIGCSqGSIb3EgECAg==]"},
        {{"Bearer realm=\"r\", error=invalid_token, Basic realm=\"corp\""},
         "[Bearer realm=<r> error=<invalid_token>][Basic realm=<corp>]"},
        {{" , ,Negotiate,, "}, "[Negotiate]"},
        {{"nEgOtIaTe"}, "[nEgOtIaTe]"},
        // A parameter cannot start a header; an unclosed quote ends what is read of it.
        {{"realm=\"corp\"", "Basic realm=\"open, Negotiate"}, "[Basic]"},
        {{""}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& h : c.headers) label += "{" + h + "}";
        EXPECT_EQ(Written(ParseChallenges(c.headers)), c.expected) << label;
    }
}

// A Kerberos identity that is never read: ChooseScheme only asks whether there is one and, when
// it would use it, the means' own ticket check. The real identity's way is the Exchange
// emulator's Negotiate test with a KDC.
std::shared_ptr<const kerberos::KerberosIdentity> StandInIdentity() {
    static int nothing;
    return std::shared_ptr<const kerberos::KerberosIdentity>(
        std::shared_ptr<int>(), reinterpret_cast<const kerberos::KerberosIdentity*>(&nothing));
}

TEST(SchemeChoiceTest, TheStrongestSchemeTheLogonCanUse) {
    enum class Means { Password, Ticket, Both, BothNoSpn, Nothing };
    struct Case {
        std::vector<std::string> headers;
        Means means;
        Scheme scheme;
        const char* said;  // a part of the refusal, or of none
    };
    const Case cases[] = {
        {{"Negotiate", "NTLM"}, Means::Both, Scheme::Negotiate, ""},
        {{"Negotiate", "NTLM"}, Means::BothNoSpn, Scheme::Ntlm, ""},
        {{"Negotiate", "NTLM"}, Means::Password, Scheme::Ntlm, ""},
        {{"Negotiate", "NTLM"}, Means::Ticket, Scheme::Negotiate, ""},
        {{"NTLM"}, Means::Password, Scheme::Ntlm, ""},
        {{"NTLM"}, Means::Ticket, Scheme::None, "Negotiate only"},
        {{"Negotiate"}, Means::Password, Scheme::None, "Kerberos"},
        {{"Negotiate"}, Means::BothNoSpn, Scheme::None, "no HTTP/exch01"},
        // Basic last, also beside Negotiate when there is no Kerberos identity.
        {{"Basic realm=\"corp\", Negotiate"}, Means::Password, Scheme::Basic, ""},
        {{"Basic realm=\"corp\", Negotiate"}, Means::Both, Scheme::Negotiate, ""},
        {{"Basic realm=\"corp\"", "NTLM"}, Means::Password, Scheme::Ntlm, ""},
        {{"Basic realm=\"corp\""}, Means::Password, Scheme::Basic, ""},
        {{"Basic realm=\"corp\""}, Means::Ticket, Scheme::None, "Negotiate only"},
        {{"Basic realm=\"corp, Negotiate\""}, Means::Ticket, Scheme::None, "Negotiate only"},
        {{"NTLM", "Basic"}, Means::Nothing, Scheme::None, "password"},
        {{"Bearer realm=\"x\""}, Means::Password, Scheme::None, "offers Bearer"},
        {{}, Means::Password, Scheme::None, "Negotiate, NTLM or Basic"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& h : c.headers) label += "{" + h + "}";
        SCOPED_TRACE(label + " means " + std::to_string(static_cast<int>(c.means)));
        SignInMeans means;
        means.account = "CORP\\administrator";
        if (c.means == Means::Password || c.means == Means::Both || c.means == Means::BothNoSpn)
            means.password = std::make_shared<const Secret>(std::string_view("secret"));
        if (c.means == Means::Ticket || c.means == Means::Both || c.means == Means::BothNoSpn) {
            means.identity = StandInIdentity();
            const bool spn = c.means != Means::BothNoSpn;
            means.negotiateRefusal = [spn] {
                return spn ? std::string() : "the KDC knows no HTTP/exch01.corp.test";
            };
        }
        const SchemeChoice choice =
            ChooseScheme(ParseChallenges(c.headers), means, "https://exch01.corp.test");
        EXPECT_EQ(choice.authentication.scheme, c.scheme) << choice.refusal;
        EXPECT_THAT(choice.refusal, HasSubstr(c.said));
        if (c.scheme == Scheme::Ntlm || c.scheme == Scheme::Basic) {
            // A password goes only to the server it was chosen for.
            EXPECT_EQ(choice.authentication.origin, "https://exch01.corp.test");
            EXPECT_EQ(choice.authentication.secret->view(), "secret");
        }
    }
}

TEST(SchemeChoiceTest, EveryTypedAccountFormReachesNtlmAsTheServerReadsIt) {
    struct Case {
        const char* typed;
        const char* ntlm;  // as libcurl takes it: DOMAIN\user, or a user without domain
    };
    for (const Case& c :
         {Case{"CORP\\administrator", "CORP\\administrator"},
          Case{"corp.example.test\\administrator", "corp.example.test\\administrator"},
          Case{"administrator@corp.example.test", "administrator@corp.example.test"},
          Case{"ann/x@corp.example.test", "\\ann/x@corp.example.test"}}) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(NtlmAccount(c.typed), c.ntlm);
    }
}

// A CHALLENGE_MESSAGE as MS-NLMP lays it out, with or without target information.
std::string ChallengeHeader(bool targetInfoFlag, bool targetInfo) {
    std::string m("NTLMSSP\0", 8);
    const auto le32 = [&m](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto le16 = [&m](std::uint16_t v) {
        m += static_cast<char>(v & 0xFF);
        m += static_cast<char>(v >> 8);
    };
    le32(2);                                                  // MessageType
    le16(0), le16(0), le32(48);                               // TargetNameFields
    le32(0x00000201u | (targetInfoFlag ? 0x00800000u : 0u));  // NTLM, Unicode (+ target info)
    m += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // ServerChallenge
    m += std::string(8, '\0');                                // Reserved
    const std::string info =
        targetInfo ? std::string("\x02\x00\x02\x00X\x00\x00\x00\x00\x00", 10) : std::string();
    le16(static_cast<std::uint16_t>(info.size())), le16(static_cast<std::uint16_t>(info.size()));
    le32(48);
    m += info;
    static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < m.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(m[i]) << 16 |
                           (i + 1 < m.size() ? static_cast<unsigned char>(m[i + 1]) << 8 : 0) |
                           (i + 2 < m.size() ? static_cast<unsigned char>(m[i + 2]) : 0);
        b64 += kB64[(v >> 18) & 63];
        b64 += kB64[(v >> 12) & 63];
        b64 += i + 1 < m.size() ? kB64[(v >> 6) & 63] : '=';
        b64 += i + 2 < m.size() ? kB64[v & 63] : '=';
    }
    return "NTLM " + b64;
}

TEST(SchemeChoiceTest, AnNtlmChallengeThatWouldGetAnNtlmV1AnswerIsRefused) {
    EXPECT_EQ(auth::NtlmChallengeRefusal("NTLM"), "");  // the offer, before any message
    EXPECT_EQ(auth::NtlmChallengeRefusal(ChallengeHeader(true, true)), "");
    EXPECT_THAT(auth::NtlmChallengeRefusal(ChallengeHeader(false, true)), HasSubstr("NTLMv1"));
    EXPECT_THAT(auth::NtlmChallengeRefusal(ChallengeHeader(true, false)), HasSubstr("NTLMv2 only"));
    EXPECT_THAT(auth::NtlmChallengeRefusal("NTLM bm90IGEgbWVzc2FnZQ=="),
                HasSubstr("not a CHALLENGE_MESSAGE"));
}

TEST(OriginTest, OneOriginRuleForEveryCredential) {
    struct Case {
        const char* url;
        const char* origin;
    };
    for (const Case& c :
         {Case{"https://Exch01.Corp.Test/EWS/Exchange.asmx", "https://exch01.corp.test"},
          Case{"HTTPS://exch01:443/x", "https://exch01"},
          Case{"https://exch01:8443?x", "https://exch01:8443"},
          Case{"https://[::1]:8443/", "https://[::1]:8443"},
          Case{"https://127.0.0.1", "https://127.0.0.1"}, Case{"http://exch01/", ""},
          Case{"https://user@exch01/", ""}, Case{"https://exch01:0/", ""},
          Case{"https://exch01:65536/", ""}, Case{"https://exch01:44x/", ""},
          Case{"https://-bad-/", ""}, Case{"https://", ""}, Case{"exch01", ""}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Origin(c.url), c.origin);
    }
}

TEST(RetryTest, RetryAfterIsReadInSecondsWithAFractionAndBounded) {
    struct Case {
        const char* header;
        long long ms;
    };
    for (const Case& c : {Case{"3", 3000}, Case{"2.128", 2128}, Case{"0.5", 500}, Case{"0", 0},
                          Case{"", 1000}, Case{"soon", 1000}, Case{"-1", 1000}, Case{"1.2.3", 1000},
                          Case{"Wed, 21 Oct 2015 07:28:00 GMT", 1000},
                          Case{"99999999999999999999", 60000}, Case{"120", 60000}}) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(RetryAfterDelay(c.header, milliseconds(1000), milliseconds(60000)).count(), c.ms);
    }
}

TEST(RetryTest, AnInFlightSettingOutOfItsRangeIsAnErrorNamingIt) {
    struct Case {
        const char* value;
        std::optional<int> limit;
    };
    for (const Case& c :
         {Case{nullptr, 8}, Case{"", 8}, Case{"1", 1}, Case{"64", 64}, Case{"65", std::nullopt},
          Case{"0", std::nullopt}, Case{"-3", std::nullopt}, Case{"4x", std::nullopt},
          Case{" 4", std::nullopt}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto saved = velmoran::testing::GetEnv("VELMORAN_TEST_IN_FLIGHT");
        velmoran::testing::RestoreEnv("VELMORAN_TEST_IN_FLIGHT",
                                      c.value ? std::optional<std::string>(c.value) : std::nullopt);
        std::string error;
        EXPECT_EQ(InFlightSetting("VELMORAN_TEST_IN_FLIGHT", 8, 64, error), c.limit);
        if (!c.limit) {
            EXPECT_THAT(error, HasSubstr("VELMORAN_TEST_IN_FLIGHT is \"" + std::string(c.value)));
            EXPECT_THAT(error, HasSubstr("from 1 to 64"));
        }
        velmoran::testing::RestoreEnv("VELMORAN_TEST_IN_FLIGHT", saved);
    }
}

}  // namespace
}  // namespace velmoran::http
