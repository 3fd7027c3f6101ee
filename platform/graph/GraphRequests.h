#pragma once
// The HTTPS requests of the sign-in and of Microsoft Graph, and what they all go by: the one HTTP
// engine shared by the process for single requests (platform/http: HTTPS only, the server's
// certificate and name verified, SSL_CERT_FILE replacing the system's CA store when set, no
// redirect followed, bounded in time and in the answer's size), the base addresses the
// environment may replace, the encoding of what goes into an address or a form, how long a
// Retry-After asks to wait, and waits given up between short slices when the caller's abandon
// check says so.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/HttpEngine.h"

namespace velmoran::graph {

// How long a wait goes on before it asks the caller's abandon check again.
constexpr std::chrono::milliseconds kWaitSlice{100};

// The engine single requests go through, made on first use; null when the HTTP library cannot
// start.
http::HttpEngine* SharedHttpEngine();

// A POST of an application/x-www-form-urlencoded form, its answer read as JSON.
http::HttpResult PostForm(const std::string& url, const std::string& form,
                          std::chrono::milliseconds timeout, const std::function<bool()>& abandon);

// A GET of a JSON resource with the bearer token, as a request for an engine.
http::HttpRequest JsonGetRequest(const std::string& url, const std::string& bearerToken,
                                 std::chrono::milliseconds timeout);

// That GET through the shared engine, under the same rules as PostForm.
http::HttpResult GetJson(const std::string& url, const std::string& bearerToken,
                         std::chrono::milliseconds timeout, const std::function<bool()>& abandon);

// An application/x-www-form-urlencoded value: all but letters, digits and "-._~"
// percent-encoded.
std::string FormEncode(std::string_view value);

// One segment of an address's path (a mailbox's SMTP address): as FormEncode, but '@' and '+'
// kept.
std::string PathEncode(std::string_view segment);

// "https://host[:port]" of an address, the scheme in any case, the host lower-cased and the
// port 443 left out; empty when it is not an https:// address with a host (and no user
// information).
std::string OriginOf(const std::string& url);

// The base address `fallback`, or the environment variable `variable` when it is set, trailing
// slashes dropped. Empty, with `error` set, when that is not an https:// address with a host and
// without query or fragment.
std::string HttpsBaseUrl(const char* variable, const char* fallback, std::string& error);

// Graph's: "https://graph.microsoft.com", or $VELMORAN_GRAPH_URL.
std::string GraphBaseUrl(std::string& error);

// How long a Retry-After asks to wait: seconds, with a fraction as Graph sends them ("2.128");
// a missing or unreadable one waits a second. Never longer than `most`.
std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most);

// Waits `wait` on this thread; false as soon as `abandon` says the caller gave the wait up.
bool SlicedWait(std::chrono::milliseconds wait, const std::function<bool()>& abandon);

// A result handed from the thread that produced it (an engine's) to the one waiting for it.
// Shared by both, so that a result that comes after the waiter gave up still has a place to go.
template <typename T>
class Handover {
public:
    void Give(T value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_value = std::move(value);
        }
        m_given.notify_all();
    }

    // The result, once given; nothing when `abandon` said the wait was given up first.
    std::optional<T> Wait(const std::function<bool()>& abandon) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_given.wait_for(lock, kWaitSlice, [&] { return m_value.has_value(); })) {
            if (abandon && abandon()) return std::nullopt;
        }
        return std::move(m_value);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_given;
    std::optional<T> m_value;
};

// How deep an answer's JSON may nest: far beyond anything Graph or the identity platform sends,
// and well within what the JSON library's recursive steps (writing a value out again, freeing it)
// survive on a thread's stack.
inline constexpr int kMaxJsonDepth = 64;

// Whether `text` nests arrays and objects deeper than kMaxJsonDepth, counted over its brackets
// outside strings, without parsing it.
bool JsonNestsTooDeep(std::string_view text);

// A server's answer parsed as JSON, or a discarded value when it is not JSON or nests too deep;
// every JSON answer is read through here.
nlohmann::json ParseJsonAnswer(std::string_view text);

}  // namespace velmoran::graph
