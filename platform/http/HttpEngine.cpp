#include "platform/http/HttpEngine.h"
#include "platform/http/WipingMemory.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>

#include "platform/com/Text.h"
#include "platform/http/HostLookup.h"
#include "platform/http/Proxy.h"
#include "platform/http/auth/HeaderList.h"
#include "platform/http/auth/Mechanisms.h"
#include "platform/kerberos/KerberosIdentity.h"

namespace velmoran::http {

namespace {

// Handles kept for reuse: as many as requests are usually in flight.
constexpr std::size_t kIdleHandles = 64;

std::string SizeInWords(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

RequestTraceSink g_trace;

}  // namespace

void SetRequestTrace(RequestTraceSink sink) {
    g_trace = std::move(sink);
}

struct HttpEngine::Transfer {
    std::uint64_t id = 0;
    HttpRequest request;
    Done done;
    CURL* easy = nullptr;
    auth::HeaderList headers;       // wiped when it goes: it may hold an Authorization line
    curl_slist* resolve = nullptr;  // the host's addresses, looked up beforehand
    Clock::time_point deadline{};   // the request's time limit, its lookup counted in
    Clock::time_point began{};      // its handle set up, for the trace
    HttpResult result;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    std::string refusedChallenge;  // why the server's challenge was not answered
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (resolve) curl_slist_free_all(resolve);
    }

    bool Stopped() const { return request.stop && request.stop(); }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (t->result.body.size() + n > t->maxBytes) {
            t->tooLarge = true;
            return 0;  // ends the transfer: the answer is refused unread
        }
        t->result.body.append(data, n);
        return n;
    }

    // Headers of every answer of the exchange arrive here (a 401 before the authenticated
    // answer, say); what counts is the last answer's.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        const std::string_view line(data, n);
        if (StartsWithIgnoreAsciiCase(line, "HTTP/")) {
            t->result.retryAfter.clear();
            t->result.challenges.clear();
        } else if (StartsWithIgnoreAsciiCase(line, "Retry-After:")) {
            t->result.retryAfter = std::string(Trim(line.substr(12)));
        } else if (StartsWithIgnoreAsciiCase(line, "WWW-Authenticate:")) {
            const std::string_view value = Trim(line.substr(17));
            t->result.challenges.emplace_back(value);
            // NTLM's CHALLENGE_MESSAGE is read before libcurl answers it: the transfer ends
            // here rather than send an answer weaker than NTLMv2.
            if (t->request.authentication.scheme == Scheme::Ntlm) {
                t->refusedChallenge = auth::NtlmChallengeRefusal(value);
                if (!t->refusedChallenge.empty()) return 0;
            }
        }
        return n;
    }
};

// The Kerberos identity whose cache libcurl's GSS-API calls on the engine's thread take: GSS-API
// chooses a cache per thread, not per request, so one engine signs in for one identity.
struct HttpEngine::Gss {
    std::shared_ptr<const kerberos::KerberosIdentity> identity;
    std::optional<kerberos::GssCacheScope> scope;
};

HttpEngine::HttpEngine(std::chrono::milliseconds timeout, std::size_t maxAnswerBytes)
    : m_timeout(timeout), m_maxAnswerBytes(maxAnswerBytes), m_gss(std::make_unique<Gss>()) {
    InitCurlWithWipingMemory();
    m_multi = curl_multi_init();
    if (!m_multi) throw std::runtime_error("the HTTP library could not start");
    try {
        m_lookups = std::make_unique<HostLookups>(
            [multi = static_cast<CURLM*>(m_multi)] { curl_multi_wakeup(multi); });
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        curl_multi_cleanup(static_cast<CURLM*>(m_multi));
        throw;
    }
}

HttpEngine::~HttpEngine() {
    Close();
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

void HttpEngine::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    if (m_thread.joinable()) m_thread.join();
    // Before the multi handle goes: a lookup that finishes later wakes nothing.
    m_lookups.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.clear();
}

HttpEngine::RequestId HttpEngine::Start(HttpRequest request, Done done,
                                        Clock::time_point notBefore) {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->maxBytes = m_maxAnswerBytes;
    RequestId id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) return 0;  // closed: nothing more is answered
        id = transfer->id = m_nextId++;
        m_waiting.emplace(notBefore, std::move(transfer));
    }
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    return id;
}

void HttpEngine::Cancel(RequestId id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) return;
        m_cancelled.insert(id);
    }
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

void* HttpEngine::NewHandle(Transfer& t, std::string& refusal) {
    const Authentication& authentication = t.request.authentication;
    if (authentication.scheme == Scheme::Negotiate && authentication.identity) {
        if (!m_gss->identity) {
            m_gss->identity = authentication.identity;
            m_gss->scope.emplace(*m_gss->identity);
        } else if (m_gss->identity != authentication.identity) {
            refusal = "this connection already signs in with another Kerberos identity";
            return nullptr;
        }
    }
    // A handle of an earlier request keeps its TLS session and DNS cache; options start over.
    CURL* easy = nullptr;
    if (!m_idle.empty()) {
        easy = static_cast<CURL*>(m_idle.back());
        m_idle.pop_back();
    } else {
        easy = curl_easy_init();
    }
    if (!easy) return nullptr;
    t.easy = easy;
    t.began = Clock::now();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
    if (t.resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, t.resolve);
    // HTTPS and nothing else, no redirects: credentials go only where the profile points.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Read per request: an engine may outlive a change of the setting (libcurl copies it).
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        // The named authorities and no others: the system's directory of them goes too.
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // What is left of the request's time once its host was looked up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxAnswerBytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velmoran");
    if (t.request.method == HttpRequest::Method::Get) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t.request.body.size()));
        // Not copied by libcurl: the body stays in its wiping storage.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request.body.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

    if (t.request.method == HttpRequest::Method::Post) {
        t.headers.Add("Content-Type", t.request.contentType);
        t.headers.AddLine("Expect:");
    }
    t.headers.Add("Accept", t.request.accept);
    // Values that came out of an answer as text; one with a line break is not sent.
    for (const auto& [name, value] : t.request.headers) t.headers.Add(name, value);
    if (!auth::Apply(easy, t.request.url, authentication, t.headers, refusal)) return nullptr;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.Get());
    return easy;
}

void HttpEngine::Trace(const Transfer& t) {
    if (!g_trace) return;
    const auto duration =
        t.began == Clock::time_point{}
            ? std::chrono::milliseconds(0)
            : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.began);
    g_trace({t.request.method == HttpRequest::Method::Get ? "GET" : "POST", t.request.url,
             t.result.outcome, t.result.status, t.result.error, duration});
}

void HttpEngine::Run() {
    auto* multi = static_cast<CURLM*>(m_multi);
    std::map<std::uint64_t, std::shared_ptr<Transfer>> running;
    const auto finish = [&](const std::shared_ptr<Transfer>& t) {
        if (t->easy) {
            curl_multi_remove_handle(multi, t->easy);
            if (m_idle.size() < kIdleHandles) {
                // Reset now: the handle keeps no pointer into the finished request.
                curl_easy_reset(t->easy);
                m_idle.push_back(t->easy);
                t->easy = nullptr;
            }
        }
        Trace(*t);
        Done done = std::move(t->done);
        HttpResult result = std::move(t->result);
        if (done) done(std::move(result));
    };

    const auto begin = [&](std::shared_ptr<Transfer>& t) {
        std::string refusal;
        if (!NewHandle(*t, refusal) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            t->result.outcome = HttpResult::Outcome::Failed;
            t->result.error =
                refusal.empty() ? "the HTTP library could not start the request" : refusal;
            if (t->easy) {
                curl_easy_cleanup(t->easy);
                t->easy = nullptr;
            }
            finish(t);
            return;
        }
        running.emplace(t->id, std::move(t));
    };
    // Requests waiting for their host's addresses; libcurl gets each once they are known.
    std::vector<std::shared_ptr<Transfer>> resolving;
    const auto beginOnceLookedUp = [&](std::shared_ptr<Transfer>& t) {
        // Through a proxy the proxy reaches the server, by a name this machine may not even
        // resolve (a network whose only way out is the proxy): nothing to look up here.
        if (!ProxyFor(t->request.url).empty()) {
            begin(t);
            return true;
        }
        const HostLookups::Result r = m_lookups->For(t->request.url);
        if (r.state == HostLookups::State::Pending) return false;
        if (r.state == HostLookups::State::Failed) {
            t->result.outcome = HttpResult::Outcome::Failed;
            t->result.error = r.error;
            finish(t);
            return true;
        }
        if (!r.resolveEntry.empty())
            t->resolve = curl_slist_append(nullptr, r.resolveEntry.c_str());
        begin(t);
        return true;
    };

    const auto abandon = [&](const std::shared_ptr<Transfer>& t) {
        if (t->easy) curl_multi_remove_handle(multi, t->easy);
        t->result = {};
        t->result.outcome = HttpResult::Outcome::Abandoned;
        t->result.error = "given up";
        // A handle taken out mid-transfer is not reused: its connection may be half-way.
        if (t->easy) {
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        finish(t);
    };

    for (;;) {
        std::vector<std::shared_ptr<Transfer>> due;
        std::vector<std::shared_ptr<Transfer>> cancelledWaiting;
        std::set<RequestId> cancelled;
        Clock::time_point nextDue = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) break;
            cancelled.swap(m_cancelled);
            for (auto it = m_waiting.begin(); !cancelled.empty() && it != m_waiting.end();) {
                if (cancelled.count(it->second->id)) {
                    cancelledWaiting.push_back(std::move(it->second));
                    it = m_waiting.erase(it);
                } else {
                    ++it;
                }
            }
            // The waiting list is ordered by start time: the due ones come first.
            const Clock::time_point now = Clock::now();
            auto it = m_waiting.begin();
            for (; it != m_waiting.end() && it->first <= now; ++it)
                due.push_back(std::move(it->second));
            m_waiting.erase(m_waiting.begin(), it);
            if (!m_waiting.empty()) nextDue = m_waiting.begin()->first;
        }
        for (std::shared_ptr<Transfer>& t : due) {
            if (t->request.url.empty()) {
                t->result.outcome = HttpResult::Outcome::Failed;
                finish(t);
                continue;
            }
            t->deadline =
                Clock::now() + (t->request.timeout.count() > 0 ? t->request.timeout : m_timeout);
            if (!beginOnceLookedUp(t)) resolving.push_back(std::move(t));
        }
        for (const std::shared_ptr<Transfer>& t : cancelledWaiting) abandon(t);
        if (!cancelled.empty()) {
            for (auto it = resolving.begin(); it != resolving.end();) {
                if (cancelled.count((*it)->id)) {
                    abandon(*it);
                    it = resolving.erase(it);
                } else {
                    ++it;
                }
            }
            for (const RequestId id : cancelled) {
                const auto it = running.find(id);
                if (it == running.end()) continue;
                const std::shared_ptr<Transfer> t = it->second;
                running.erase(it);
                abandon(t);
            }
        }
        for (auto it = resolving.begin(); it != resolving.end();) {
            if (beginOnceLookedUp(*it)) {
                it = resolving.erase(it);
            } else if (Clock::now() >= (*it)->deadline) {
                (*it)->result.outcome = HttpResult::Outcome::TimedOut;
                (*it)->result.error = "the lookup of the server's host name timed out";
                finish(*it);
                it = resolving.erase(it);
            } else {
                ++it;
            }
        }

        // The requests whose callers gave them up by their stop checks.
        bool watched = false;
        for (auto it = resolving.begin(); it != resolving.end();) {
            watched = watched || (*it)->request.stop;
            if ((*it)->Stopped()) {
                abandon(*it);
                it = resolving.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = running.begin(); it != running.end();) {
            watched = watched || it->second->request.stop;
            if (it->second->Stopped()) {
                const std::shared_ptr<Transfer> t = it->second;
                it = running.erase(it);
                abandon(t);
            } else {
                ++it;
            }
        }

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            if (!raw) continue;
            const auto it = running.find(raw->id);
            if (it == running.end()) continue;
            const std::shared_ptr<Transfer> t = it->second;
            running.erase(it);
            const CURLcode code = msg->data.result;
            HttpResult& r = t->result;
            if (code == CURLE_OK) {
                r.outcome = HttpResult::Outcome::Answered;
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &r.status);
            } else {
                r.body.clear();
                r.outcome = code == CURLE_OPERATION_TIMEDOUT ? HttpResult::Outcome::TimedOut
                            : (t->tooLarge || code == CURLE_FILESIZE_EXCEEDED)
                                ? HttpResult::Outcome::TooLarge
                                : HttpResult::Outcome::Failed;
                r.error = r.outcome == HttpResult::Outcome::TooLarge
                              ? "the answer is larger than " + SizeInWords(m_maxAnswerBytes)
                          : !t->refusedChallenge.empty() ? t->refusedChallenge
                          : t->errorBuffer[0]            ? std::string(t->errorBuffer)
                                                         : std::string(curl_easy_strerror(code));
                // A proxy between us and the server may be why; the text says one was used.
                if (const std::string proxy = ProxyFor(t->request.url); !proxy.empty())
                    r.error += " (through the proxy " + proxy + ")";
            }
            finish(t);
        }

        // A request with a stop check is looked at again within a slice.
        long waitMs = watched ? static_cast<long>(kWaitSlice.count()) : 1000;
        if (nextDue != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - Clock::now());
            waitMs = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, waitMs);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }

    // Closing: nothing more is answered; the handles and their connections go.
    for (auto& [id, t] : running) {
        curl_multi_remove_handle(multi, t->easy);
        t->done = nullptr;
    }
    running.clear();
    for (void* easy : m_idle) curl_easy_cleanup(static_cast<CURL*>(easy));
    m_idle.clear();
    // The thread's GSS-API choice goes with the thread.
    m_gss->scope.reset();
}

HttpResult Fetch(HttpEngine& engine, HttpRequest request) {
    const StopCheck stop = request.stop;
    // Shared with the engine's callback, which may come after this caller has given up.
    auto answer = std::make_shared<Handover<HttpResult>>();
    const HttpEngine::RequestId id =
        engine.Start(std::move(request), [answer](HttpResult&& r) { answer->Give(std::move(r)); });
    if (id == 0) {
        HttpResult closed;
        closed.error = "the HTTP engine is closed";
        return closed;
    }
    if (std::optional<HttpResult> r = answer->Wait(stop)) return std::move(*r);
    engine.Cancel(id);
    HttpResult given;
    given.outcome = HttpResult::Outcome::Abandoned;
    given.error = "given up";
    return given;
}

}  // namespace velmoran::http
