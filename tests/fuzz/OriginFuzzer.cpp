// The origin rule that decides where a credential may go, held against libcurl's own reading
// of the same address: an accepted address names the host and port libcurl will connect to.
#include <algorithm>
#include <memory>
#include <string>

#include "platform/com/Text.h"
#include "platform/http/Origin.h"
#include "tests/fuzz/CurlReading.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

namespace {

// "https://host[:port]" with its host in one spelling.
std::string Normalised(const std::string& origin) {
    const std::string rest = origin.substr(8);  // after "https://"
    const std::size_t close = rest.front() == '[' ? rest.find(']') : std::string::npos;
    const std::size_t colon = rest.find(':', close == std::string::npos ? 0 : close);
    const std::string host = rest.substr(0, colon);
    return "https://" + velmoran::fuzz::OneSpelling(host) +
           (colon == std::string::npos ? "" : rest.substr(colon));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(velmoran::fuzz::AsText(data, size));
    const std::string origin = velmoran::http::Origin(url);
    if (origin.empty()) return 0;
    // A link handed over is taken only in printable characters, which is also all libcurl
    // reads of a C string; the comparison with libcurl's reading is made on those.
    const bool printable =
        std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    if (!printable) return 0;
    Require(velmoran::http::SameOrigin(url, url), "an address is not on its own origin");

    const auto parsed = velmoran::fuzz::CurlReading::Of(url);
    Require(parsed.has_value(), "libcurl refuses an address the origin rule accepted");
    Require(parsed->Part(CURLUPART_USER).empty(), "libcurl reads user information");
    const std::string host = velmoran::AsciiLower(parsed->Part(CURLUPART_HOST));
    const std::string port = parsed->Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const std::string expected = "https://" + host + (port == "443" ? "" : ":" + port);
    Require(Normalised(expected) == Normalised(origin),
            "libcurl connects elsewhere than the origin rule says");
    return 0;
}
