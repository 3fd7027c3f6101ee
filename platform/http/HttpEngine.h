#pragma once
// The one request layer under every network transport (Exchange Web Services, Microsoft Graph
// and the application's sign-in): one thread per engine drives every request through one
// libcurl multi handle (connections kept and reused between requests). Requests are handed in
// from any thread; their answers come back as a callback on that thread. HTTPS only, the
// server's certificate and host name verified before anything is sent (TLS 1.2 at least,
// SSL_CERT_FILE replacing the system's authorities when set), no redirect followed, proxies as
// the environment says (https_proxy, no_proxy), a time limit per request that counts its host
// lookup in and a size limit per answer. Host names are looked up on threads of the engine's
// own (HostLookup.h), so a stop never waits for a slow name service; through a proxy the
// server's name is the proxy's to resolve, and a failure names the proxy (Proxy.h).
//
// A request says everything about itself: its method, address, body and content type, its
// headers, how it proves who sends it (Authentication.h), its time limit and its stop check.
// Every buffer that holds a secret (a body with a token form, an Authorization line, the header
// list handed to libcurl) is wiped before it is let go.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/Secret.h"
#include "platform/http/Authentication.h"
#include "platform/http/Waits.h"

namespace velmoran::http {

class HostLookups;

// The largest answer an engine takes unless it is made with another limit.
constexpr std::size_t kDefaultMaxAnswerBytes = 16u << 20;

struct HttpRequest {
    enum class Method { Post, Get };
    Method method = Method::Post;
    std::string url;
    Secret body;              // POSTed; may hold a secret (a token form)
    std::string contentType;  // of the body, when POSTed
    std::string accept;       // Accept, when not empty
    // Further headers, name and value; a value with a line break is not sent.
    std::vector<std::pair<std::string, std::string>> headers;
    Authentication authentication;
    // The request's whole time, its host lookup included; zero: the engine's.
    std::chrono::milliseconds timeout{0};
    // Asked between the engine's waits and Fetch's slices; true ends the request (Abandoned).
    StopCheck stop;
};

struct HttpResult {
    enum class Outcome {
        Answered,   // an HTTP answer arrived (any status)
        Failed,     // no answer: refused, reset, TLS or name failure, a sign-in refused here
        TimedOut,   // no answer within the request's time limit
        TooLarge,   // the answer passed the size limit and was dropped
        Abandoned,  // the caller gave it up (Cancel, or its stop check)
    };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string body;
    std::string retryAfter;               // the Retry-After header, when given
    std::vector<std::string> challenges;  // the WWW-Authenticate header values, in order
    std::string error;                    // the reason when !Answered
};

// One request as a command's verbose trace tells it, once it has ended: no header and no body
// (where credentials travel), the URL as the caller built it.
struct RequestTrace {
    const char* method;  // "GET" or "POST"
    const std::string& url;
    HttpResult::Outcome outcome;
    long status;                         // when Answered
    const std::string& error;            // when not Answered
    std::chrono::milliseconds duration;  // from the request's handle set up to its end
};
using RequestTraceSink = std::function<void(const RequestTrace&)>;

// Process-wide, called on the engines' threads; set before any engine exists. Empty: none.
void SetRequestTrace(RequestTraceSink sink);

class HttpEngine {
public:
    using Done = std::function<void(HttpResult&&)>;
    using Clock = std::chrono::steady_clock;
    using RequestId = std::uint64_t;

    // `timeout` bounds each request that names no limit of its own; `maxAnswerBytes` each
    // answer. Throws std::runtime_error when libcurl cannot make its handle.
    explicit HttpEngine(std::chrono::milliseconds timeout,
                        std::size_t maxAnswerBytes = kDefaultMaxAnswerBytes);
    // Close()s.
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Cancels what is in flight and joins the thread: no callback runs once this returns, and
    // requests started later get none. The owner of objects the callbacks use calls it before
    // they go. Idempotent; not from a callback.
    void Close();

    std::chrono::milliseconds Timeout() const { return m_timeout; }
    std::size_t MaxAnswerBytes() const { return m_maxAnswerBytes; }

    // Starts `request` no earlier than `notBefore`; `done` runs on the engine's thread (it may
    // start further requests). A request still running when the engine goes gets no callback.
    // A request without a URL sends nothing: `done` just runs on the engine's thread (Failed).
    RequestId Start(HttpRequest request, Done done, Clock::time_point notBefore = {});

    // Ends the request `id` (waiting, looking up its host or in flight) with Abandoned, its
    // connection closed; nothing when it has already ended.
    void Cancel(RequestId id);

private:
    struct Transfer;
    struct Gss;
    void Run();
    void* NewHandle(Transfer& transfer, std::string& refusal);
    static void Trace(const Transfer& transfer);

    const std::chrono::milliseconds m_timeout;
    const std::size_t m_maxAnswerBytes;

    std::mutex m_mutex;
    bool m_stop = false;
    RequestId m_nextId = 1;
    std::multimap<Clock::time_point, std::shared_ptr<Transfer>> m_waiting;  // not started yet
    std::set<RequestId> m_cancelled;  // asked to end, for the thread to end
    void* m_multi = nullptr;    // CURLM*, used by the thread (and curl_multi_wakeup by others)
    std::vector<void*> m_idle;  // CURL* of finished requests, for the thread's next ones
    std::unique_ptr<HostLookups> m_lookups;  // host names are looked up here, not by libcurl
    std::unique_ptr<Gss> m_gss;              // the thread's Kerberos identity, once one is used
    std::thread m_thread;
};

// Sends `request` and waits for its answer on the calling thread (not the engine's own),
// giving the wait up between short slices when the request's stop check says so: the request
// is then cancelled and the answer is Abandoned.
HttpResult Fetch(HttpEngine& engine, HttpRequest request);

}  // namespace velmoran::http
