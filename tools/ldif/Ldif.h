#pragma once

#include <string>
#include <string_view>

namespace velmoran::ldif {

std::string Base64(std::string_view data);

// One LDIF line without its line end: "attr: value", or "attr:: base64" where the value is
// not a safe string (a leading blank, colon or '<', a trailing blank, a NUL, a line break, or
// anything beyond ASCII).
std::string LdifLine(std::string_view attribute, std::string_view value);

}  // namespace velmoran::ldif
