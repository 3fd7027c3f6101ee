#pragma once
// What counts as a host here: one rule for every place that takes a host from outside (a
// directory path, a DNS answer, the server typed into a profile), so that a name one of them
// accepts is never refused by another.

#include <string>
#include <string_view>

#include "platform/com/Text.h"

namespace velmoran {

// A DNS host name: at most 253 characters, not counting one trailing dot (the absolute form);
// labels of 1 to 63 ASCII letters, digits, hyphens and underscores, none starting or ending
// with a hyphen; the last label not a number (all digits, or 0x and hexadecimal digits), so
// that "10.1", "999.1.1.1" or "0x7f000001" is never taken for a name. Underscores are in: Windows'
// DNS registers computer names that carry them, and domain controllers are found under such names.
// Nothing outside ASCII (an international name arrives in its xn-- form).
bool IsHostName(std::string_view name);

// No host holds a NUL, in any form.

// A dotted-quad IPv4 address ("10.0.0.5").
bool IsIpv4Literal(std::string_view text);
// An IPv6 address without its brackets ("::1", "fe80::1").
bool IsIpv6Literal(std::string_view text);

enum class HostForm { Invalid, Name, Ipv4, Ipv6 };
// What a host as typed is: a host name, an IPv4 address, or an IPv6 address in brackets
// ("[::1]"; without them it could not carry a port).
HostForm FormOfHost(std::string_view host);

// "host", "host:port", "[v6]" or "[v6]:port" without the port (1 to 5 digits), lower-cased.
// Anything else comes back lower-cased and otherwise whole.
std::string HostWithoutPort(std::string_view host);

}  // namespace velmoran
