#pragma once
// The string helpers every layer shares: ASCII case folding (protocol keywords, host names,
// header names), blank trimming, and base64. Bytes outside ASCII are compared and kept as
// they are.

#include <optional>
#include <string>
#include <string_view>

namespace velmoran {

// ASCII letters lower-cased; every other byte as it is.
char AsciiLower(char c);
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix);
// Where `word` first occurs in `text` at or after `from`, without ASCII case; npos if nowhere.
std::size_t FindIgnoreAsciiCase(std::string_view text, std::string_view word, std::size_t from = 0);

// `text` without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view Trim(std::string_view text);

// Base64 (RFC 4648 alphabet, XML Schema's base64Binary: whitespace anywhere, padding to whole
// quads, the unused bits of the last symbol zero); nullopt when `text` is not that.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace velmoran
