#pragma once
// The origin and base-address rules of every request: where a credential may go, which base
// address the environment may put in place of the built-in one, and how a link an answer hands
// over is checked against the address the caller started from.

#include <string>
#include <string_view>

namespace velmoran::http {

// "https://host[:port]" of an https:// address: the scheme in any case, the host by the one
// host rule (a name, an IPv4 address or an IPv6 address in brackets) and lower-cased, the port
// 1 to 65535 and left out when it is 443. Empty when the address is not an https:// one with
// such a host, or carries user information.
std::string Origin(std::string_view url);

// Whether `link` is an https:// address of printable characters on the origin of `base`.
bool SameOrigin(std::string_view base, std::string_view link);

// The base address `fallback`, or the environment variable `variable` when it is set, trailing
// slashes dropped. Empty, with `error` set, when that is not an https:// address with a host and
// without query or fragment.
std::string HttpsBaseUrl(const char* variable, const char* fallback, std::string& error);

}  // namespace velmoran::http
