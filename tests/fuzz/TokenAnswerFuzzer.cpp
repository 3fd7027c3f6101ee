// The identity platform's token answers, as whoever answers at the token endpoint sends them:
// every answer ends in a token with a lifetime held to its bounds, or in a cause.
#include <memory>
#include <string>

#include "platform/graph/AppSignIn.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

namespace {

std::shared_ptr<velmoran::graph::AppSignIn> SignIn() {
    static const std::shared_ptr<velmoran::graph::AppSignIn> signIn = [] {
        velmoran::graph::M365Config config;
        config.tenant = "6d3c0a7e-1b2f-4c1e-9e1e-0a1b2c3d4e5f";
        config.clientId = "2f1b0c3a-4d5e-6f70-8192-a3b4c5d6e7f8";
        std::string error;
        auto made = velmoran::graph::AppSignIn::WithSecret(config, "s3cret-of-the-app", error);
        Require(made != nullptr, "the sign-in for the fuzz target cannot be made");
        return made;
    }();
    return signIn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const long status : {200L, 400L, 401L, 429L, 503L}) {
        std::string body(velmoran::fuzz::AsText(data, size));
        const auto renewal = SignIn()->ReadAnswer(status, body);
        if (renewal.ok) {
            Require(!renewal.token.empty(), "a token answer without a token");
            Require(renewal.lifetime >= velmoran::graph::kShortestTokenLifetime &&
                        renewal.lifetime <= velmoran::graph::kLongestTokenLifetime,
                    "a token's lifetime outside its bounds");
        } else {
            Require(!renewal.cause.empty(), "a refused answer without a cause");
            Require(renewal.cause.find("s3cret-of-the-app") == std::string::npos,
                    "a cause quotes the client secret");
        }
    }
    return 0;
}
