/*
 * Turns two texts from outside, a Retry-After value and an environment setting, into bounded
 * numbers. Both must pass IsDigits before their value counts, because strtoll and strtol alone
 * would also take signs, leading blanks and trailing text.
 */
#include "platform/http/Retry.h"

#include <algorithm>
#include <cstdlib>

namespace velmoran::http {

namespace {

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::chrono::milliseconds RetryAfterDelay(std::string_view header,
                                          std::chrono::milliseconds unreadable,
                                          std::chrono::milliseconds most) {
    std::chrono::milliseconds wait = unreadable;
    const std::size_t dot = header.find('.');
    const std::string_view whole = header.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : header.substr(dot + 1);
    // A dot needs digits on both sides: "2." and ".5" leave the wait at `unreadable`.
    if (IsDigits(whole) && (dot == std::string_view::npos || IsDigits(fraction))) {
        // More seconds than a day and a half are cut by `most` anyway.
        const long long seconds =
            whole.size() > 6 ? 999999 : std::strtoll(std::string(whole).c_str(), nullptr, 10);
        // Padding and then cutting to three digits gives milliseconds: "2.5" becomes "500" and
        // 2500 ms in all, "2.1289" becomes "128" and 2128 ms.
        const std::string ms = (std::string(fraction) + "000").substr(0, 3);
        wait = std::chrono::milliseconds(seconds * 1000 + std::strtoll(ms.c_str(), nullptr, 10));
    }
    // The cap holds for `unreadable` as well.
    return std::min(wait, most);
}

std::optional<int> InFlightSetting(const char* variable, int fallback, int most,
                                   std::string& error) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!IsDigits(text) || !end || *end != '\0' || n < 1 || n > most) {
        error = std::string(variable) + " is \"" + text + "\"; it takes a whole number from 1 to " +
                std::to_string(most) + " (" + std::to_string(fallback) + " when unset)";
        return std::nullopt;
    }
    // The cast loses nothing: n lies between 1 and `most`, itself an int.
    return static_cast<int>(n);
}

}  // namespace velmoran::http
