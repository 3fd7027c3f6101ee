#include "platform/com/Secret.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/WideString.h"

namespace {

using velmoran::Secret;
using velmoran::WideSecret;

bool AllZero(const char* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

TEST(Secret, KeepsItsTextTerminatedForCInterfaces) {
    Secret secret{std::string_view("pa")};
    secret.Append(std::string_view("ss"));
    secret.push_back('!');
    EXPECT_EQ(secret.view(), "pass!");
    EXPECT_EQ(secret.c_str()[secret.size()], '\0');
    EXPECT_STREQ(Secret{}.c_str(), "");
}

TEST(Secret, MovedFromIsEmptyAndUsable) {
    Secret from{std::string_view("token")};
    Secret to = std::move(from);
    EXPECT_EQ(to.view(), "token");
    EXPECT_TRUE(
        from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_STREQ(from.c_str(), "");
    from.Append(std::string_view("again"));
    EXPECT_EQ(from.view(), "again");
}

TEST(Secret, ClearWipesTheBytesItKeeps) {
    Secret secret{std::string_view("hunter2-hunter2-hunter2")};
    const char* storage = secret.c_str();
    const std::size_t size = secret.size();
    secret.Clear();
    // The storage stays allocated after Clear, so it can be read back.
    EXPECT_TRUE(AllZero(storage, size));
    EXPECT_TRUE(secret.empty());
}

TEST(Secret, AdoptWipesTheOrdinaryStringItCameFrom) {
    std::string handedOver = "a-client-secret-longer-than-a-short-string";
    const char* storage = handedOver.data();
    const std::size_t size = handedOver.size();
    Secret secret = Secret::Adopt(handedOver);
    EXPECT_EQ(secret.view(), "a-client-secret-longer-than-a-short-string");
    EXPECT_TRUE(handedOver.empty());
    EXPECT_TRUE(AllZero(storage, size));
}

TEST(Secret, ConvertsBetweenTheWindowsTextAndUtf8) {
    const std::u16string typed = u"p\u00e4ss\U0001F511";
    const Secret utf8 = velmoran::WideToAnsiSecret(typed);
    EXPECT_EQ(utf8.view(), WideToAnsi(typed));
    const WideSecret back = velmoran::AnsiToWideSecret(utf8.view());
    EXPECT_EQ(back.view(), typed);
}

}  // namespace

// One scrubber for every text that may quote a secret: what it hides, and that it ends on every
// input, a secret that occurs inside the marker itself included.
TEST(HideSecrets, HidesEachFormOfTheSecretAndEveryEchoedCredential) {
    struct Case {
        const char* description;
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    const Case cases[] = {
        {"as typed",
         "ErrorAccessDenied: pass-Word1 is wrong",
         {"pass-Word1"},
         "ErrorAccessDenied: (hidden) is wrong"},
        {"a secret inside the marker's own letters",
         "(hidden) said hi",
         {"hi"},
         "((hidden)dden) said (hidden)"},
        {"a one-letter secret", "denied", {"e"}, "d(hidden)ni(hidden)d"},
        {"a one-letter secret beside the marker", "(hidden)", {"d"}, "(hi(hidden)en)"},
        {"percent-encoded, either case",
         "q=p%40ss%2Fw and p%40ss%2fw",
         {"p@ss/w"},
         "q=(hidden) and (hidden)"},
        {"form-encoded", "client_secret=a+b%21&x=1", {"a b!"}, "client_secret=(hidden)&x=1"},
        {"user:password in base64, echoed in JSON",
         R"j({"auth":"dXNlcjpwYXNzLVdvcmQx"})j",
         {"pass-Word1"},
         R"j({"auth":"(hidden)"})j"},
        {"user:password in base64, in a form",
         "a=1&h=YWRtaW46cGFzcy1Xb3JkMQ%3D%3D",
         {"pass-Word1"},
         "a=1&h=(hidden)%3D%3D"},
        {"an echoed Basic header",
         "echo: Authorization: Basic dXNlcjpwYXNzLVdvcmQx\r\nHost: x",
         {},
         "echo: Authorization: Basic (hidden)\r\nHost: x"},
        {"Negotiate in any case",
         "authorization: NEGOTIATE YIIBhgYGKwYBBQUCoIIBejCC== end",
         {},
         "authorization: NEGOTIATE (hidden) end"},
        {"a bearer token in XML",
         "<h>Bearer eyJ0eXAi.eyJhdWQi.c2ln</h>",
         {},
         "<h>Bearer (hidden)</h>"},
        {"NTLM in a CGI echo",
         "HTTP_AUTHORIZATION=NTLM TlRMTVNTUAABAAAAB4IIog==",
         {},
         "HTTP_AUTHORIZATION=NTLM (hidden)"},
        {"a challenge's parameter",
         "offers Basic realm=\"x\" only",
         {},
         "offers Basic realm=\"x\" only"},
        {"scheme names in a sentence",
         "the server offers no sign-in this client uses (Negotiate or Basic)",
         {},
         "the server offers no sign-in this client uses (Negotiate or Basic)"},
        {"a word after a scheme's name",
         "Negotiate authentication failed",
         {},
         "Negotiate authentication failed"},
        {"nothing to hide", "", {"x"}, ""},
        {"an empty secret hides nothing", "no password given", {""}, "no password given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string hidden = c.secrets.empty()
                                       ? velmoran::HideSecrets(c.text, {})
                                       : velmoran::HideSecrets(c.text, {c.secrets.front()});
        EXPECT_EQ(hidden, c.expected);
    }
    // Two secrets at once (the client secret and the token of one sign-in).
    EXPECT_EQ(velmoran::HideSecrets("s3cret then tok-1", {"s3cret", "tok-1"}),
              "(hidden) then (hidden)");
}

TEST(HideSecrets, EndsOnALongTextFullOfAOneLetterSecret) {
    const std::string text(1 << 18, 'e');
    EXPECT_EQ(velmoran::HideSecrets(text, {"e"}), "(hidden)");
    std::string marks;
    for (int i = 0; i < 20000; ++i) marks += "(hidden)";
    const std::string hidden = velmoran::HideSecrets(marks, {"e"});
    EXPECT_EQ(hidden.find("e)"), std::string::npos);
    EXPECT_EQ(hidden.size(), marks.size() / 8 * 15);  // "(hidd" "(hidden)" "n)"
}

// What both programs do first: no core file, nothing of the process readable by others, no
// TLS key log.
TEST(ProtectProcessSecrets, NoCoreNoDumpNoKeyLog) {
    ::setenv("SSLKEYLOGFILE", "/tmp/velmoran-must-not-write-keys", 1);
    EXPECT_TRUE(velmoran::ProtectProcessSecrets());
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(core.rlim_max, 0u);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    EXPECT_EQ(std::getenv("SSLKEYLOGFILE"), nullptr);
}
