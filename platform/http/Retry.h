#pragma once
// When to ask again, and how many requests to keep in flight: the rules every transport's
// retries go by. What an answer means (throttled, busy, gone) is the transport's to say.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::http {

// How long a Retry-After asks to wait: whole seconds, or seconds with a fraction as Microsoft
// Graph sends them ("2.128"); `unreadable` for a missing or unreadable one (an HTTP date
// included). Never longer than `most`.
std::chrono::milliseconds RetryAfterDelay(std::string_view header,
                                          std::chrono::milliseconds unreadable,
                                          std::chrono::milliseconds most);

// The in-flight setting of environment variable `variable`: `fallback` when unset or empty, the
// number when it is a whole number from 1 to `most`; anything else is no setting at all:
// nothing, and `error` names the variable, its value and what it takes.
std::optional<int> InFlightSetting(const char* variable, int fallback, int most,
                                   std::string& error);

}  // namespace velmoran::http
