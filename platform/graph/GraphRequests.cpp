#include "platform/graph/GraphRequests.h"

#include <memory>
#include <stdexcept>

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

// Percent-encoded but for letters, digits, "-._~" and the characters `kept`, each character
// handed to `put` (a string, or wiping storage).
template <class Put>
void PercentEncode(std::string_view text, std::string_view kept, Put put) {
    static const char* kHex = "0123456789ABCDEF";
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' ||
            kept.find(static_cast<char>(c)) != std::string_view::npos) {
            put(static_cast<char>(c));
        } else {
            put('%');
            put(kHex[c >> 4]);
            put(kHex[c & 15]);
        }
    }
}

std::string PercentEncode(std::string_view text, std::string_view kept) {
    std::string out;
    PercentEncode(text, kept, [&out](char c) { out += c; });
    return out;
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
                engine = std::make_unique<http::HttpEngine>(kDefaultTimeout, kMaxAnswerBytes);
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

void FormEncodeInto(std::string_view value, Secret& form) {
    PercentEncode(value, {}, [&form](char c) { form.push_back(c); });
}

std::string PathEncode(std::string_view segment) {
    return PercentEncode(segment, "@+");
}

http::HttpResult PostForm(const std::string& url, Secret form, std::chrono::milliseconds timeout,
                          const http::StopCheck& stop) {
    http::HttpEngine* engine = SharedHttpEngine();
    if (!engine) return CouldNotStart();
    http::HttpRequest request;
    request.url = url;
    request.body = std::move(form);
    request.contentType = "application/x-www-form-urlencoded; charset=utf-8";
    request.accept = kJson;
    request.timeout = timeout;
    request.stop = stop;
    return http::Fetch(*engine, std::move(request));
}

http::HttpRequest JsonGetRequest(const std::string& url, const Secret& bearerToken,
                                 std::chrono::milliseconds timeout) {
    http::HttpRequest request;
    request.method = http::HttpRequest::Method::Get;
    request.url = url;
    request.accept = kJson;
    request.authentication =
        http::BearerAuthentication(std::make_shared<const Secret>(bearerToken));
    request.timeout = timeout;
    return request;
}

http::HttpResult GetJson(const std::string& url, const Secret& bearerToken,
                         std::chrono::milliseconds timeout, const http::StopCheck& stop) {
    http::HttpEngine* engine = SharedHttpEngine();
    if (!engine) return CouldNotStart();
    http::HttpRequest request = JsonGetRequest(url, bearerToken, timeout);
    request.stop = stop;
    return http::Fetch(*engine, std::move(request));
}

std::string GraphBaseUrl(std::string& error) {
    return HttpsBaseUrl("VELMORAN_GRAPH_URL", kDefaultGraphUrl, error);
}

std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most) {
    return http::RetryAfterDelay(header, kUnreadableRetryAfter, most);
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

SecretJson ParseSecretJsonAnswer(std::string_view text) {
    if (JsonNestsTooDeep(text)) return SecretJson(SecretJson::value_t::discarded);
    return SecretJson::parse(text, nullptr, false);
}

}  // namespace velmoran::graph
