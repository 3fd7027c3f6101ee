#pragma once
// The one HTTP engine of the network transports (Exchange Web Services, Microsoft Graph and the
// application's sign-in): one thread per engine drives every request through one libcurl multi
// handle (connections kept and reused between requests). Requests are handed in from any
// thread; their answers come back as a callback on that thread. HTTPS only, the server's
// certificate and host name verified before anything is sent (TLS 1.2 at least, SSL_CERT_FILE
// replacing the system's authorities when set), no redirect followed, proxies as the
// environment says (https_proxy, no_proxy), a time limit per request and a size limit per
// answer. Host names are looked up on threads of the engine's own (HostLookup.h), so a stop
// never waits for a slow name service.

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
#include <vector>

namespace velmoran::messaging {
struct LogonCredential;
}

namespace velmoran::http {

class HostLookups;

// How requests prove the engine's credential: not at all, Kerberos through GSS-API
// (Negotiate), or the user and password (Basic). Never NTLM.
enum class AuthScheme { None, Negotiate, Basic };

struct HttpRequest {
    enum class Method { Post, Get };
    Method method = Method::Post;
    std::string url;
    std::string body;  // POSTed
    std::string contentType = "text/xml; charset=utf-8";
    std::string accept;                    // Accept, when not empty
    std::string anchorMailbox;             // X-AnchorMailbox, when not empty
    std::string bearerToken;               // Authorization: Bearer, when not empty; never logged
    std::chrono::milliseconds timeout{0};  // this request's limit; zero: the engine's
};

struct HttpResult {
    enum class Outcome {
        Answered,   // an HTTP answer arrived (any status)
        Failed,     // no answer: refused, reset, TLS or name failure, cut short
        TimedOut,   // no answer within the request's time limit
        TooLarge,   // the answer passed the size limit and was dropped
        Abandoned,  // the caller gave it up (Cancel, or Fetch's abandon check)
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

    // The credential (may be null) is read (user, password, Kerberos identity) as requests are
    // set up and kept only as the shared object itself. `timeout` bounds each request that
    // names no limit of its own; `maxAnswerBytes` each answer. Throws std::runtime_error when
    // libcurl cannot make its handle.
    HttpEngine(std::shared_ptr<const messaging::LogonCredential> credential,
               std::chrono::milliseconds timeout, std::size_t maxAnswerBytes = 16u << 20);
    // Close()s.
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Cancels what is in flight and joins the thread: no callback runs once this returns, and
    // requests started later get none. The owner of objects the callbacks use calls it before
    // they go. Idempotent; not from a callback.
    void Close();

    // Applies to requests started from now on.
    void SetAuthScheme(AuthScheme scheme);

    // Starts `request` no earlier than `notBefore`; `done` runs on the engine's thread (it may
    // start further requests). A request still running when the engine goes gets no callback.
    // A request without a URL sends nothing: `done` just runs on the engine's thread (Failed).
    RequestId Start(HttpRequest request, Done done, Clock::time_point notBefore = {});

    // Ends the request `id` (waiting, looking up its host or in flight) with Abandoned, its
    // connection closed; nothing when it has already ended.
    void Cancel(RequestId id);

private:
    struct Transfer;
    void Run();
    void* NewHandle(Transfer& transfer);
    static void Trace(const Transfer& transfer);

    std::shared_ptr<const messaging::LogonCredential> m_credential;
    const std::chrono::milliseconds m_timeout;
    const std::size_t m_maxAnswerBytes;

    std::mutex m_mutex;
    bool m_stop = false;
    AuthScheme m_scheme = AuthScheme::None;
    RequestId m_nextId = 1;
    std::multimap<Clock::time_point, std::shared_ptr<Transfer>> m_waiting;  // not started yet
    std::set<RequestId> m_cancelled;  // asked to end, for the thread to end
    void* m_multi = nullptr;    // CURLM*, used by the thread (and curl_multi_wakeup by others)
    std::vector<void*> m_idle;  // CURL* of finished requests, for the thread's next ones
    std::unique_ptr<HostLookups> m_lookups;  // host names are looked up here, not by libcurl
    std::thread m_thread;
};

// Sends `request` and waits for its answer on the calling thread (not the engine's own),
// giving the wait up between short slices when `abandon` says so: the request is then
// cancelled and the answer is Abandoned.
HttpResult Fetch(HttpEngine& engine, HttpRequest request, const std::function<bool()>& abandon);

}  // namespace velmoran::http
