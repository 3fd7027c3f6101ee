#include "platform/graph/TokenRequest.h"

#include <memory>
#include <stdexcept>

namespace velmoran::graph {

namespace {

// A token answer or a single folder is a few kilobytes; much more is not one.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr const char* kJson = "application/json";

PostResult CouldNotStart() {
    PostResult result;
    result.error = "the HTTP library could not start";
    return result;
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

std::string FormEncode(const std::string& value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

PostResult PostForm(const std::string& url, const std::string& form,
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

PostResult GetJson(const std::string& url, const std::string& bearerToken,
                   std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
    http::HttpEngine* engine = SharedHttpEngine();
    if (!engine) return CouldNotStart();
    http::HttpRequest request;
    request.method = http::HttpRequest::Method::Get;
    request.url = url;
    request.accept = kJson;
    request.bearerToken = bearerToken;
    request.timeout = timeout;
    return http::Fetch(*engine, std::move(request), abandon);
}

}  // namespace velmoran::graph
