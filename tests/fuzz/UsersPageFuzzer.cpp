// Graph's users pages as they stream in, and the next link each one hands over: read or
// refused, never more mailboxes than users, and a next link followed only on the origin.
#include <string>

#include "platform/graph/GraphDirectory.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(velmoran::fuzz::AsText(data, size));
    std::string heard;
    const auto page =
        velmoran::graph::ReadUsersPage(body, [&heard](const std::string& next) { heard = next; });
    if (!page) return 0;
    Require(page->mailboxes.size() <= page->users, "more mailboxes than users on a page");
    Require(!page->next || *page->next == heard, "the next link heard is not the page's");
    if (page->next && velmoran::graph::SameOrigin("https://graph.microsoft.com", *page->next)) {
        Require(velmoran::http::Origin(*page->next) == "https://graph.microsoft.com",
                "a next link on the origin that the origin rule places elsewhere");
    }
    return 0;
}
