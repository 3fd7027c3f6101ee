#pragma once
// The HTTP side of the EWS transport: one thread per server connection drives every request
// of that connection through one libcurl multi handle (connections kept and reused between
// requests). Requests are handed in from any thread; their answers come back as a callback on
// that thread. HTTPS only, the server's certificate and host name verified before anything is
// sent, proxies as the environment says (https_proxy, no_proxy), a time limit per request and
// a size limit per answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ews/EwsAuth.h"

namespace velmoran::messaging {
struct LogonCredential;
}

namespace velmoran::ews {

class HostLookups;

struct HttpRequest {
    std::string url;
    std::string body;           // POSTed as text/xml; charset=utf-8
    std::string anchorMailbox;  // X-AnchorMailbox, when not empty
};

struct HttpResult {
    enum class Outcome {
        Answered,  // an HTTP answer arrived (any status)
        Failed,    // no answer: refused, reset, TLS or name failure, cut short
        TimedOut,  // no answer within the request's time limit
        TooLarge,  // the answer passed the size limit and was dropped
    };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string body;
    std::string retryAfter;               // the Retry-After header, when given
    std::vector<std::string> challenges;  // the WWW-Authenticate header values, in order
    std::string error;                    // libcurl's reason when !Answered
};

class HttpEngine {
public:
    using Done = std::function<void(HttpResult&&)>;
    using Clock = std::chrono::steady_clock;

    // The credential is read (user, password, Kerberos identity) as requests are set up and
    // kept only as the shared object itself. `timeout` bounds each request. Throws
    // std::runtime_error when libcurl cannot make its handle.
    HttpEngine(std::shared_ptr<const messaging::LogonCredential> credential,
               std::chrono::milliseconds timeout);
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
    void Start(HttpRequest request, Done done, Clock::time_point notBefore = {});

private:
    struct Transfer;
    void Run();
    void* NewHandle(Transfer& transfer);

    std::shared_ptr<const messaging::LogonCredential> m_credential;
    const std::chrono::milliseconds m_timeout;
    std::string m_caFile;

    std::mutex m_mutex;
    bool m_stop = false;
    AuthScheme m_scheme = AuthScheme::None;
    std::uint64_t m_nextId = 1;
    std::multimap<Clock::time_point, std::shared_ptr<Transfer>> m_waiting;  // not started yet
    void* m_multi = nullptr;    // CURLM*, used by the thread (and curl_multi_wakeup by others)
    std::vector<void*> m_idle;  // CURL* of finished requests, for the thread's next ones
    std::unique_ptr<HostLookups> m_lookups;  // host names are looked up here, not by libcurl
    std::thread m_thread;
};

}  // namespace velmoran::ews
