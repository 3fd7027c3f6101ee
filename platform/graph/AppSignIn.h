#pragma once
// The application's sign-in to Microsoft 365: OAuth 2.0 client credentials against the
// identity platform's v2.0 token endpoint ($VELMORAN_M365_LOGIN_URL, by default the public
// cloud's, + "/<tenant>/oauth2/v2.0/token") for the scope https://graph.microsoft.com/.default,
// with a signed client assertion (certificate) or a client secret.
//
// The access token lives in this object's memory only and is renewed some time before it
// expires; it is never written anywhere and never part of an error text, nor is the secret or
// the key. Any thread may ask for the token; one renewal runs at a time and the others wait
// for it in short slices, each asking the stop check it hands in.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graph/M365Config.h"
#include "platform/http/Waits.h"

namespace velmoran::graph {

// The identity platform's error codes that `text` names ("AADSTS" and its digits), in order,
// read by hand over a bounded length: a run of more digits than a code has names none, and at
// most a few codes are read.
std::vector<std::string> AadstsCodes(std::string_view text);

// A token's lifetime as the identity platform states it (expires_in) is held to a minute at
// least and a day at most. Tests of renewal, which cannot wait a minute, lower the least;
// zero restores it.
inline constexpr std::chrono::seconds kShortestTokenLifetime{60};
inline constexpr std::chrono::seconds kLongestTokenLifetime{24 * 3600};
void SetShortestTokenLifetime(std::chrono::seconds shortest);

class ClientCertificate;

class AppSignIn {
public:
    using Clock = std::chrono::steady_clock;

    // The settings file, its key or secret file read and checked. On failure returns null and
    // `error` says what to fix.
    static std::shared_ptr<AppSignIn> FromConfigFile(const std::filesystem::path& file,
                                                     std::string& error);
    // The settings given, their key or secret file read and checked now.
    static std::shared_ptr<AppSignIn> Create(const M365Config& config, std::string& error);
    // The tenant and application of `config` with a client secret held in memory (the files
    // `config` names are not read): the secret is copied, trailing white space dropped as from
    // a secret file's line, and wiped when this object goes.
    static std::shared_ptr<AppSignIn> WithSecret(const M365Config& config, std::string_view secret,
                                                 std::string& error);
    ~AppSignIn();
    AppSignIn(const AppSignIn&) = delete;
    AppSignIn& operator=(const AppSignIn&) = delete;

    // Bounds the token request (30 s unless set).
    void SetTimeout(std::chrono::milliseconds timeout);
    // How often a token request that met a service fault (429, 5xx, a cut connection) is sent
    // in all (4 unless set), and the longest wait between two (60 s unless set).
    void SetRetries(int attempts, std::chrono::milliseconds longestWait);

    const std::string& TokenUrl() const { return m_tokenUrl; }

    // A bearer token valid for a while yet: the kept one, or a new one (when renewing it fails
    // for a passing reason, the kept one while it lasts). On failure returns
    // false and `cause` says why in one sentence (the identity platform's AADSTS code and its
    // first line when it gave one). A refusal of the credential or configuration is kept: later
    // calls return it without asking again, since it will not heal during a run.
    // The waits for the identity platform, or for another thread's renewal, end as soon as
    // `stop` says the caller gave them up (empty: never).
    bool AccessToken(Secret& token, std::string& cause, const http::StopCheck& stop = {});

    // The kept token while it is valid, without asking the endpoint or waiting for a renewal
    // (for a send on a thread that must not wait); false when none is.
    bool KeptToken(Secret& token);

    // The token was refused where it was presented (HTTP 401): the next call asks for a new
    // one. Another token than the kept one is ignored.
    void Invalidate(const Secret& token);

    struct Renewal {
        bool ok = false;
        bool lasting = false;  // a refusal that a retry would not change
        bool passing = false;  // a service fault (busy, throttled, cut) worth asking again
        std::string retryAfter;
        Secret token;
        std::string cause;
        std::chrono::seconds lifetime{0};  // held to kShortestTokenLifetime..kLongestTokenLifetime
    };
    // What the token endpoint's answer (HTTP `status`, `body`) means: a token and its lifetime,
    // or the cause. Every answer ends in one of the two, however hostile. The body is wiped.
    Renewal ReadAnswer(long status, std::string& body) const;

private:
    AppSignIn() = default;
    // The token endpoint for `config` set; null when the login address is not usable.
    static std::shared_ptr<AppSignIn> ForTenant(const M365Config& config, std::string& error);
    Renewal Request(std::chrono::milliseconds timeout, const http::StopCheck& stop) const;
    // Request, asked again after a service fault as the endpoint's Retry-After says, a bounded
    // number of times; the waits are given up when `abandon` says so.
    struct RequestLimits {
        std::chrono::milliseconds timeout;
        int attempts;
        std::chrono::milliseconds longestWait;
    };
    Renewal RequestUntilAnswered(const RequestLimits& limits, const http::StopCheck& abandon) const;
    std::string Scrub(std::string text) const;

    M365Config m_config;
    std::string m_tokenUrl;
    Secret m_secret;
    std::unique_ptr<ClientCertificate> m_certificate;
    std::chrono::milliseconds m_timeout{30000};
    int m_attempts = 4;
    std::chrono::milliseconds m_longestWait{60000};

    std::mutex m_mutex;
    std::condition_variable m_renewed;
    bool m_renewing = false;
    Secret m_token;
    Clock::time_point m_expires{};      // the token is not used from here on
    Clock::time_point m_renewAt{};      // a new one is asked for from here on
    Clock::time_point m_waitedOutAt{};  // a renewal last waited out every attempt in vain
    std::string m_lastingCause;
};

}  // namespace velmoran::graph
