#include "platform/com/HostName.h"

#include <arpa/inet.h>

#include <algorithm>

namespace velmoran {

namespace {

constexpr std::size_t kMaxNameLength = 253;  // 255 bytes on the wire
constexpr std::size_t kMaxLabelLength = 63;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A label the address parsers (inet_aton's, libcurl's) read as a number: decimal, octal with a
// leading 0, or hexadecimal after 0x. "0x7f000001" is 127.0.0.1 to them, never a name.
bool IsNumberLabel(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
    }
    return std::all_of(label.begin(), label.end(), IsDigit);
}

bool IsPort(std::string_view s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), IsDigit);
}

}  // namespace

bool IsHostName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxNameLength) return false;
    std::string_view label;
    for (std::size_t start = 0;;) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        label = name.substr(start, dot - start);
        if (label.empty() || label.size() > kMaxLabelLength) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), IsLabelCharacter)) return false;
        if (dot == name.size()) break;
        start = dot + 1;
    }
    return !IsNumberLabel(label);
}

bool IsIpv4Literal(std::string_view text) {
    // inet_pton stops at a NUL: "10.0.0.5\0<anything>" would pass as the address before it.
    if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);  // inet_pton reads up to a NUL
    in_addr addr{};
    return inet_pton(AF_INET, copy.c_str(), &addr) == 1;
}

bool IsIpv6Literal(std::string_view text) {
    if (text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    in6_addr addr{};
    return inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

HostForm FormOfHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return IsIpv6Literal(host.substr(1, host.size() - 2)) ? HostForm::Ipv6 : HostForm::Invalid;
    }
    if (IsIpv4Literal(host)) return HostForm::Ipv4;
    if (IsHostName(host)) return HostForm::Name;
    return HostForm::Invalid;
}

std::string HostWithoutPort(std::string_view host) {
    std::string h = AsciiLower(host);
    if (!h.empty() && h.front() == '[') {
        const std::size_t close = h.find(']');
        if (close != std::string::npos &&
            (close + 1 == h.size() ||
             (h[close + 1] == ':' && IsPort(std::string_view(h).substr(close + 2))))) {
            return h.substr(0, close + 1);
        }
        return h;
    }
    const std::size_t colon = h.find(':');
    if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos &&
        IsPort(std::string_view(h).substr(colon + 1))) {
        h.resize(colon);
    }
    return h;
}

}  // namespace velmoran
