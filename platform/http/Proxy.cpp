/*
 * Works out from the environment which proxy applies to an address and returns it in a form for
 * messages. ProxyFor looks the proxy up first, then has Excluded match the host that HostOf cuts
 * out of the address against the exclusion list. A proxy that remains goes through Shown, which
 * drops the user information. The variables are read again on each call, nothing is cached.
 */
#include "platform/http/Proxy.h"

#include <cstdlib>

#include "platform/com/Text.h"

namespace velmoran::http {

namespace {

const char* Variable(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    // An empty lower-case variable counts as unset, so the upper-case one still gets its turn.
    if (!value || !*value) value = std::getenv(upper);
    return value && *value ? value : nullptr;
}

// The host of an absolute URL, without port, user or brackets.
std::string HostOf(std::string_view url) {
    std::size_t begin = url.find("://");
    begin = begin == std::string_view::npos ? 0 : begin + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    std::string_view authority = url.substr(begin, end - begin);
    // The last '@' is taken, so that one inside the user information is not mistaken for the start
    // of the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // `close` counts from the opening bracket: in "[::1]:8080" it is 4, and 3 characters from
        // index 1 give "::1". With no closing bracket the rest is taken.
        return std::string(
            authority.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

bool Excluded(const std::string& host, std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        // An entry longer than the host cannot match, and the subtraction below would wrap around
        // for it.
        if (entry.empty() || entry.size() > host.size()) continue;
        const std::string_view tail = std::string_view(host).substr(host.size() - entry.size());
        if (!velmoran::EqualsIgnoreAsciiCase(tail, entry)) continue;
        // Matches whole labels only: "example.com" covers itself and "a.example.com", but not
        // "notexample.com", where the character before the tail is a 't'.
        if (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

// The proxy's address as it may be shown: its user and password left out.
std::string Shown(std::string_view proxy) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = proxy.find_first_of("/?#", begin);
    const std::size_t at = proxy.substr(0, end).rfind('@');
    // An '@' in front of the "://" does not end user information, so the address stays as it is.
    if (at == std::string_view::npos || at < begin) return std::string(proxy);
    return std::string(proxy.substr(0, begin)) + std::string(proxy.substr(at + 1));
}

}  // namespace

std::string ProxyFor(std::string_view url) {
    const char* proxy = Variable("https_proxy", "HTTPS_PROXY");
    if (!proxy) proxy = Variable("all_proxy", "ALL_PROXY");
    if (!proxy) return {};
    if (const char* none = Variable("no_proxy", "NO_PROXY"); none && Excluded(HostOf(url), none))
        return {};
    return Shown(proxy);
}

}  // namespace velmoran::http
