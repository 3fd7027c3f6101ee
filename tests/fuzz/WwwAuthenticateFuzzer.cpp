// WWW-Authenticate headers (one per NUL-separated field) and the scheme chosen from them.
#include <memory>

#include "platform/http/SchemeChoice.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto offered =
        velmoran::http::ParseChallenges(velmoran::fuzz::Fields(velmoran::fuzz::AsText(data, size)));
    velmoran::http::SignInMeans typedMeans;
    typedMeans.account = "CORP\\scanadmin";
    typedMeans.password = std::make_shared<const velmoran::Secret>(std::string_view("password"));
    const velmoran::http::SignInMeans ticketOnly{};
    const velmoran::http::SignInMeans& typed = typedMeans;
    for (const velmoran::http::SignInMeans* means : {&typed, &ticketOnly}) {
        const auto choice =
            velmoran::http::ChooseScheme(offered, *means, "https://exch01.corp.example.test");
        Require(
            choice.authentication.scheme != velmoran::http::Scheme::None || !choice.refusal.empty(),
            "no scheme chosen and no reason given");
        // The password goes to the server's own origin, and Basic only when it was offered.
        Require(choice.authentication.scheme != velmoran::http::Scheme::Basic ||
                    velmoran::http::Offers(offered, "Basic"),
                "Basic chosen where the server did not offer it");
    }
    return 0;
}
