#pragma once
// Velmoran keeps its text as UTF-16 (std::u16string), as the Windows code it follows does.
// The "ANSI" 8-bit code page of this platform is UTF-8, so every name survives the round trip
// to the messaging and directory layers.

#include <string>
#include <string_view>

// The two halves of a UTF-16 surrogate pair; either one alone stands for no character.
bool IsHighSurrogate(char16_t u);
bool IsLowSurrogate(char16_t u);

// UTF-16 to the 8-bit code page (UTF-8). A lone surrogate becomes U+FFFD, as the Windows
// conversion replaces what it cannot convert.
std::string WideToAnsi(std::u16string_view text);

// 8-bit code page (UTF-8) to UTF-16. A byte sequence that is not UTF-8 becomes U+FFFD.
std::u16string AnsiToWide(std::string_view text);

// Case-insensitive comparison by the rules of US English for the letters Velmoran meets
// (ASCII and Latin-1); other code units compare exactly.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
