#include "platform/graph/GraphRequests.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/com/Text.h"

namespace velmoran::graph {

namespace {

// A token answer or a single folder is a few kilobytes; much more is not one.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr const char* kJson = "application/json";
constexpr const char* kDefaultGraphUrl = "https://graph.microsoft.com";
constexpr std::chrono::milliseconds kUnreadableRetryAfter{1000};

http::HttpResult CouldNotStart() {
    http::HttpResult result;
    result.error = "the HTTP library could not start";
    return result;
}

// Percent-encoded but for letters, digits, "-._~" and the characters `kept`.
std::string PercentEncode(std::string_view text, std::string_view kept) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' ||
            kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool IsDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

http::HttpEngine* SharedHttpEngine() {
    // Made by its constructor, so that its end is registered after the TLS library's own
    // (which starts with the engine) and runs first: the engine's thread ends while that
    // library can still free what the thread holds.
    struct Shared {
        std::unique_ptr<http::HttpEngine> engine;
        Shared() {
            try {
                engine =
                    std::make_unique<http::HttpEngine>(nullptr, kDefaultTimeout, kMaxAnswerBytes);
            } catch (const std::exception&) {
                engine.reset();
            }
        }
    };
    static Shared shared;
    return shared.engine.get();
}

std::string FormEncode(std::string_view value) {
    return PercentEncode(value, {});
}

std::string PathEncode(std::string_view segment) {
    return PercentEncode(segment, "@+");
}

http::HttpResult PostForm(const std::string& url, const std::string& form,
                          std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
    http::HttpEngine* engine = SharedHttpEngine();
    if (!engine) return CouldNotStart();
    http::HttpRequest request;
    request.url = url;
    request.body = form;
    request.contentType = "application/x-www-form-urlencoded; charset=utf-8";
    request.accept = kJson;
    request.timeout = timeout;
    return http::Fetch(*engine, std::move(request), abandon);
}

http::HttpRequest JsonGetRequest(const std::string& url, const std::string& bearerToken,
                                 std::chrono::milliseconds timeout) {
    http::HttpRequest request;
    request.method = http::HttpRequest::Method::Get;
    request.url = url;
    request.accept = kJson;
    request.bearerToken = bearerToken;
    request.timeout = timeout;
    return request;
}

http::HttpResult GetJson(const std::string& url, const std::string& bearerToken,
                         std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
    http::HttpEngine* engine = SharedHttpEngine();
    if (!engine) return CouldNotStart();
    return http::Fetch(*engine, JsonGetRequest(url, bearerToken, timeout), abandon);
}

std::string OriginOf(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    if (!StartsWithIgnoreAsciiCase(url, kScheme)) return {};
    const std::size_t hostStart = kScheme.size();
    const std::size_t end = url.find_first_of("/?#", hostStart);
    std::string authority = AsciiLower(
        url.substr(hostStart, end == std::string::npos ? std::string::npos : end - hostStart));
    if (authority.empty() || authority.find('@') != std::string::npos) return {};
    if (authority.size() > 4 && authority.ends_with(":443")) authority.resize(authority.size() - 4);
    return "https://" + authority;
}

std::string HttpsBaseUrl(const char* variable, const char* fallback, std::string& error) {
    std::string base = fallback;
    if (const char* env = std::getenv(variable); env && *env) base = env;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (OriginOf(base).empty() || base.find_first_of(" \t\r\n?#") != std::string::npos) {
        error = std::string(variable) + " must be an https:// address without query: " + base;
        return {};
    }
    return base;
}

std::string GraphBaseUrl(std::string& error) {
    return HttpsBaseUrl("VELMORAN_GRAPH_URL", kDefaultGraphUrl, error);
}

std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most) {
    std::chrono::milliseconds wait = kUnreadableRetryAfter;
    const std::size_t dot = header.find('.');
    const std::string whole = header.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : header.substr(dot + 1);
    if (IsDigits(whole) && (dot == std::string::npos || IsDigits(fraction))) {
        // More seconds than a day are cut by `most` anyway.
        const long long seconds =
            whole.size() > 6 ? 999999 : std::strtoll(whole.c_str(), nullptr, 10);
        std::string ms = (fraction + "000").substr(0, 3);
        wait = std::chrono::milliseconds(seconds * 1000 + std::strtoll(ms.c_str(), nullptr, 10));
    }
    return std::min(wait, most);
}

bool SlicedWait(std::chrono::milliseconds wait, const std::function<bool()>& abandon) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (abandon && abandon()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kWaitSlice, end - now));
    }
}

bool JsonNestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

nlohmann::json ParseJsonAnswer(std::string_view text) {
    if (JsonNestsTooDeep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmoran::graph
