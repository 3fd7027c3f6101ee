// The challenges of a 401 as HTTP writes them (several per header, several headers, quoted
// parameters holding commas and escapes, token68) and the scheme chosen from them.

#include <gtest/gtest.h>

#include "platform/ews/EwsAuth.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {
namespace {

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

TEST(AuthChallenges, SchemeChosen) {
    auto password = std::make_shared<messaging::LogonCredential>();
    password->user = "VELMORAN\\administrator";
    password->password = "secret";
    // A Kerberos identity is only looked at for being there: none is made here, so the case
    // with one comes from the emulator's Negotiate test; a credential without one shows the
    // Negotiate refusal.
    struct Case {
        std::vector<std::string> headers;
        const messaging::LogonCredential* credential;
        AuthScheme scheme;
        std::string refusal;  // a word of it
    };
    const Case cases[] = {
        {{"Basic realm=\"corp\""}, password.get(), AuthScheme::Basic, ""},
        {{"Basic realm=\"corp\", Negotiate"}, password.get(), AuthScheme::None, "Kerberos"},
        {{"Basic realm=\"corp, Negotiate\""}, password.get(), AuthScheme::Basic, ""},
        {{"Basic realm=\"corp\"", "negotiate"}, password.get(), AuthScheme::None, "Kerberos"},
        {{"NTLM"}, password.get(), AuthScheme::None, "Negotiate or Basic"},
        {{"NTLM", "Basic"}, nullptr, AuthScheme::None, "password"},
        {{}, password.get(), AuthScheme::None, "Negotiate or Basic"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& h : c.headers) label += "{" + h + "}";
        const SchemeChoice choice = ChooseScheme(ParseChallenges(c.headers), c.credential);
        EXPECT_EQ(choice.scheme, c.scheme) << label;
        EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << label << choice.refusal;
    }
}

}  // namespace
}  // namespace velmoran::ews
