// Which proxy libcurl takes for an address, as the environment says, for the failures that
// name it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HttpEngine.h"
#include "platform/http/Proxy.h"
#include "tests/support/EnvironmentVariables.h"

namespace {

constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// The proxy variables cleared for the object's life but for the ones given, then put back.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::vector<std::pair<const char*, const char*>>& set) {
        for (const char* name : kVariables) {
            const char* value = nullptr;
            for (const auto& [given, text] : set)
                if (std::string_view(given) == name) value = text;
            m_variables.push_back(std::make_unique<velmoran::testing::ScopedEnv>(name, value));
        }
    }

private:
    std::vector<std::unique_ptr<velmoran::testing::ScopedEnv>> m_variables;
};

TEST(ProxyTest, TheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
    const std::string url = "https://exch01.corp.example:8443/EWS/Exchange.asmx";
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> set;
        std::string proxy;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"https_proxy",
         {{"https_proxy", "http://proxy.corp.example:3128"}},
         "http://proxy.corp.example:3128"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p2:8080"}}, "http://p2:8080"},
        {"all_proxy after https_proxy", {{"all_proxy", "socks5://s:1080"}}, "socks5://s:1080"},
        {"the user and password never shown",
         {{"https_proxy", "http://alice:Secret-7@proxy.corp.example:3128/"}},
         "http://proxy.corp.example:3128/"},
        {"no_proxy names the domain",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "localhost, .corp.example"}},
         ""},
        {"no_proxy names the host",
         {{"https_proxy", "http://p:1"}, {"NO_PROXY", "EXCH01.corp.example"}},
         ""},
        {"no_proxy *", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, ""},
        {"no_proxy names another domain that ends alike",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "rp.example"}},
         "http://p:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProxyEnvironment environment(c.set);
        EXPECT_EQ(velmoran::http::ProxyFor(url), c.proxy);
    }
}

// A request that fails through a proxy says so: here a proxy on a loopback port where nothing
// listens, so the failure is the proxy's.
TEST(ProxyTest, AFailureThroughAProxyNamesIt) {
    const ProxyEnvironment environment(
        std::vector<std::pair<const char*, const char*>>{{"https_proxy", "http://127.0.0.1:9"}});
    velmoran::http::HttpEngine engine(std::chrono::seconds(10));
    velmoran::http::HttpRequest request;
    request.method = velmoran::http::HttpRequest::Method::Get;
    request.url = "https://127.0.0.1:9/";
    const velmoran::http::HttpResult result = velmoran::http::Fetch(engine, std::move(request));
    EXPECT_NE(result.outcome, velmoran::http::HttpResult::Outcome::Answered);
    EXPECT_NE(result.error.find("(through the proxy http://127.0.0.1:9)"), std::string::npos)
        << result.error;
}

// Through a proxy, the server's name is the proxy's to resolve: a name this machine resolves
// only after 20 s (the slow name service) does not hold the request up, which fails at once at
// the proxy's closed port and says so.
TEST(ProxyTest, ThroughAProxyTheServersNameIsNotLookedUpHere) {
    const ProxyEnvironment environment(
        std::vector<std::pair<const char*, const char*>>{{"https_proxy", "http://127.0.0.1:9"}});
    velmoran::http::HttpEngine engine(std::chrono::seconds(10));
    velmoran::http::HttpRequest request;
    request.method = velmoran::http::HttpRequest::Method::Get;
    request.url = "https://exch01.slow.test/EWS/Exchange.asmx";
    const auto began = std::chrono::steady_clock::now();
    const velmoran::http::HttpResult result = velmoran::http::Fetch(engine, std::move(request));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(result.outcome, velmoran::http::HttpResult::Outcome::Failed) << result.error;
    EXPECT_NE(result.error.find("(through the proxy http://127.0.0.1:9)"), std::string::npos)
        << result.error;
}

}  // namespace
