#include "cli/Trace.h"

#include <chrono>
#include <optional>

#include "cli/Progress.h"
#include "platform/com/Text.h"
#include "platform/http/HttpEngine.h"

namespace velmoran::cli {

namespace {

// Query parameters that carry a credential in the protocols in use or in a typed address.
constexpr std::string_view kCredentialParameters[] = {
    "access_token", "assertion", "client_assertion", "client_secret",
    "code",         "password",  "refresh_token",    "sig",
    "token",        "key",
};

bool CarriesCredential(std::string_view name) {
    for (std::string_view credential : kCredentialParameters) {
        if (EqualsIgnoreAsciiCase(name, credential)) return true;
    }
    return false;
}

std::string HideCredentialParameters(std::string_view query) {
    std::string shown;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && CarriesCredential(pair.substr(0, eq))) {
            shown += std::string(pair.substr(0, eq + 1)) + "(hidden)";
        } else {
            shown += pair;
        }
        if (amp == std::string_view::npos) return shown;
        shown += '&';
        query.remove_prefix(amp + 1);
    }
}

const char* OutcomeWord(http::HttpResult::Outcome outcome) {
    switch (outcome) {
        case http::HttpResult::Outcome::TimedOut:
            return "timed out";
        case http::HttpResult::Outcome::TooLarge:
            return "too large";
        case http::HttpResult::Outcome::Abandoned:
            return "given up";
        default:
            return "failed";
    }
}

}  // namespace

std::string TraceUrl(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t pathBegins = url.find_first_of("/?#", authority);
    const std::size_t at = url.substr(0, pathBegins).rfind('@');
    std::string shown(url.substr(0, authority));
    shown += url.substr(at == std::string_view::npos || at < authority ? authority : at + 1);
    // The fragment never leaves the client; the query may carry a credential.
    const std::size_t fragment = shown.find('#');
    if (fragment != std::string::npos) shown.erase(fragment);
    const std::size_t question = shown.find('?');
    if (question == std::string::npos) return shown;
    return shown.substr(0, question + 1) + HideCredentialParameters(shown.substr(question + 1));
}

void TraceRequests(Console& console) {
    http::SetRequestTrace([&console](const http::RequestTrace& request) {
        std::string line =
            "velmoran-scan: " + std::string(request.method) + " " + TraceUrl(request.url) + " ";
        if (request.outcome == http::HttpResult::Outcome::Answered) {
            line += std::to_string(request.status);
        } else {
            line += std::string(OutcomeWord(request.outcome)) + ": " + request.error;
        }
        line += " (" + std::to_string(request.duration.count()) + " ms)";
        console.Trace(line);
    });
}

void TraceSteps(Console& console) {
    using Clock = std::chrono::steady_clock;
    // Steps begin one after another on one thread at a time: the time of the last is its own.
    ScanProgressObserveSteps([&console,
                              began = std::optional<Clock::time_point>()](ScanStep step) mutable {
        const Clock::time_point now = Clock::now();
        std::string line = std::string("velmoran-scan: step: ") + StepName(step);
        if (began) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - *began);
            line += " (the step before took " + std::to_string(took.count()) + " ms)";
        }
        began = now;
        console.Trace(line);
    });
}

}  // namespace velmoran::cli
