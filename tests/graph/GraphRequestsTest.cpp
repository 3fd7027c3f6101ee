// What every request of the sign-in and of Graph goes by, apart from any network: the base
// addresses the environment may replace, what is encoded into a form or an address, and how long
// a Retry-After asks to wait.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/graph/GraphRequests.h"
#include "tests/support/EnvironmentVariables.h"

namespace {

using namespace velmoran::graph;
using std::chrono::milliseconds;

// The same rule for Graph's address and the identity platform's: https with a host, nothing
// after the path, trailing slashes dropped.
TEST(GraphRequestsTest, ABaseAddressIsHttpsWithAHostAndNoQuery) {
    struct Case {
        const char* value;  // null: unset
        const char* base;   // empty: refused
    };
    for (const char* variable : {"VELMORAN_GRAPH_URL", "VELMORAN_M365_LOGIN_URL"}) {
        const auto saved = velmoran::testing::GetEnv(variable);
        for (const Case& c :
             {Case{nullptr, "https://fallback.example"}, Case{"", "https://fallback.example"},
              Case{"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
              Case{"https://graph.example/", "https://graph.example"},
              Case{"https://graph.example/base//", "https://graph.example/base"},
              Case{"HTTPS://Graph.Example", "HTTPS://Graph.Example"},
              Case{"http://graph.example", ""}, Case{"graph.example", ""}, Case{"https://", ""},
              Case{"https:///v1.0", ""}, Case{"https://user@graph.example", ""},
              Case{"https://graph.example/?a=b", ""}, Case{"https://graph.example/#top", ""},
              Case{"https://graph.example/a b", ""}}) {
            SCOPED_TRACE(std::string(variable) + "=" + (c.value ? c.value : "(unset)"));
            velmoran::testing::RestoreEnv(
                variable, c.value ? std::optional<std::string>(c.value) : std::nullopt);
            std::string error;
            const std::string base = HttpsBaseUrl(variable, "https://fallback.example", error);
            EXPECT_EQ(base, c.base);
            if (base.empty()) {
                EXPECT_EQ(error.find(std::string(variable) +
                                     " must be an https:// address without query"),
                          0u)
                    << error;
            }
        }
        velmoran::testing::RestoreEnv(variable, saved);
    }
    const auto saved = velmoran::testing::GetEnv("VELMORAN_GRAPH_URL");
    ::unsetenv("VELMORAN_GRAPH_URL");
    std::string error;
    EXPECT_EQ(GraphBaseUrl(error), "https://graph.microsoft.com");
    velmoran::testing::RestoreEnv("VELMORAN_GRAPH_URL", saved);
}

// A form value keeps the unreserved characters alone; an address's segment keeps an SMTP
// address's '@' and '+' too, and nothing that would end the segment or start a query.
TEST(GraphRequestsTest, FormValuesAndPathSegmentsArePercentEncoded) {
    struct Case {
        const char* text;
        const char* form;
        const char* path;
    };
    for (const Case& c :
         {Case{"Az09-._~", "Az09-._~", "Az09-._~"},
          Case{"ann+x@cloud.test", "ann%2Bx%40cloud.test", "ann+x@cloud.test"},
          Case{"a b/c?d#e&f=g%", "a%20b%2Fc%3Fd%23e%26f%3Dg%25", "a%20b%2Fc%3Fd%23e%26f%3Dg%25"},
          Case{"\xc3\xa9", "%C3%A9", "%C3%A9"}, Case{"", "", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormEncode(c.text), c.form);
        EXPECT_EQ(PathEncode(c.text), c.path);
    }
}

TEST(GraphRequestsTest, RetryAfterIsReadInSecondsWithAFractionAndBounded) {
    struct Case {
        const char* header;
        long long ms;
    };
    for (const Case& c : {Case{"3", 3000}, Case{"2.128", 2128}, Case{"0.5", 500}, Case{"0", 0},
                          Case{"", 1000}, Case{"soon", 1000}, Case{"-1", 1000}, Case{"1.2.3", 1000},
                          Case{"Wed, 21 Oct 2015 07:28:00 GMT", 1000},
                          Case{"99999999999999999999", 60000}, Case{"120", 60000}}) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(RetryDelay(c.header, milliseconds(60000)).count(), c.ms);
    }
}

}  // namespace
