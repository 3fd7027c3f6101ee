// The UTF-16/UTF-8 conversions every name crosses: a round trip keeps all that is well formed.
#include <string>

#include "platform/com/Secret.h"
#include "platform/com/WideString.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

namespace {

bool HasLoneSurrogate(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ++i;
        } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = velmoran::fuzz::AsText(data, size);

    // As UTF-8: what decodes without replacement encodes back to the same bytes.
    const std::u16string wide = AnsiToWide(bytes);
    Require(velmoran::AnsiToWideSecret(bytes).view() == wide, "the secret form decodes otherwise");
    if (wide.find(u'\uFFFD') == std::u16string::npos) {
        Require(WideToAnsi(wide) == bytes, "well-formed UTF-8 does not survive the round trip");
    }

    // As UTF-16 code units: without a lone surrogate the round trip is exact.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    const std::string utf8 = WideToAnsi(units);
    Require(velmoran::WideToAnsiSecret(units).view() == utf8, "the secret form encodes otherwise");
    if (!HasLoneSurrogate(units)) {
        Require(AnsiToWide(utf8) == units, "UTF-16 does not survive the round trip");
    }
    return 0;
}
