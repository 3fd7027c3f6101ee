#include "platform/http/Origin.h"

#include <algorithm>
#include <cstdlib>

#include "platform/com/HostName.h"
#include "platform/com/Text.h"

namespace velmoran::http {

std::string Origin(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size() || !StartsWithIgnoreAsciiCase(url, kScheme)) return {};
    std::string_view authority = url.substr(kScheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    const std::string host = HostWithoutPort(authority);
    if (FormOfHost(host) == HostForm::Invalid) return {};
    std::string origin = "https://" + host;
    if (host.size() == authority.size()) return origin;
    const std::string_view port = authority.substr(host.size());
    // A colon and at most five digits, so strtol below cannot overflow: ":99999" passes here and
    // fails the range check.
    if (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
        !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    const long n = std::strtol(std::string(port.substr(1)).c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return {};
    // Printing the number instead of the text makes ":08443" and ":8443" one origin, and ":443"
    // the same as no port.
    if (n != 443) origin += ":" + std::to_string(n);
    return origin;
}

bool SameOrigin(std::string_view base, std::string_view link) {
    const std::string origin = Origin(base);
    // Without the empty check, two addresses that Origin rejects would count as equal.
    if (origin.empty() || Origin(link) != origin) return false;
    return std::all_of(link.begin(), link.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

std::string HttpsBaseUrl(const char* variable, const char* fallback, std::string& error) {
    std::string base = fallback;
    if (const char* env = std::getenv(variable); env && *env) base = env;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (Origin(base).empty() || base.find_first_of(" \t\r\n?#") != std::string::npos) {
        error = std::string(variable) + " must be an https:// address without query: " + base;
        return {};
    }
    return base;
}

}  // namespace velmoran::http
