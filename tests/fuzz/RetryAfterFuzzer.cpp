// Retry-After as a server writes it: never a wait longer than the caller allows, never negative.
#include <chrono>
#include <string>

#include "platform/graph/GraphRequests.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string header(velmoran::fuzz::AsText(data, size));
    const std::chrono::milliseconds most{60000};
    const auto wait = velmoran::graph::RetryDelay(header, most);
    Require(wait.count() >= 0 && wait <= most, "a Retry-After outside the allowed wait");
    return 0;
}
