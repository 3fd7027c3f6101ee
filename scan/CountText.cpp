#include "scan/CountText.h"

#include <locale>
#include <stdexcept>

namespace {

struct Grouping {
    char16_t separator = u',';
    std::size_t size = 3;
};

// The user's locale's grouping where it has one; the comma every three digits otherwise, as
// the window's counts are written in a locale without one (the C locale).
Grouping UserGrouping() {
    try {
        const std::locale user("");
        const auto& punctuation = std::use_facet<std::numpunct<char>>(user);
        const std::string groups = punctuation.grouping();
        const char separator = punctuation.thousands_sep();
        if (!groups.empty() && groups[0] > 0 && static_cast<unsigned char>(separator) < 0x80) {
            return {static_cast<char16_t>(separator), static_cast<std::size_t>(groups[0])};
        }
    } catch (const std::runtime_error&) {
        // A locale named in the environment that the system does not have.
    }
    return {};
}

}  // namespace

std::u16string CountText(std::size_t count) {
    const std::string digits = std::to_string(count);
    const Grouping grouping = UserGrouping();
    std::u16string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % grouping.size == 0) text += grouping.separator;
        text += static_cast<char16_t>(digits[i]);
    }
    return text;
}
