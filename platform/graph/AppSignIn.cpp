#include "platform/graph/AppSignIn.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/com/Secret.h"
#include "platform/graph/ClientAssertion.h"
#include "platform/graph/GraphRequests.h"
#include "platform/messaging/Transport.h"

namespace velmoran::graph {

namespace {

constexpr const char* kDefaultLoginUrl = "https://login.microsoftonline.com";
constexpr const char* kScope = "https://graph.microsoft.com/.default";
constexpr const char* kAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// Renewed this long before the end (or half the lifetime, when that is shorter), so that a
// request sent with it does not meet its end on the way.
constexpr std::chrono::minutes kRenewMargin{5};
constexpr std::size_t kMaxCertificateBytes = 256 * 1024;
// After a renewal that waited out all its attempts, renewals ask once each for this long.
constexpr std::chrono::seconds kQuietAfterWaitingOut{60};
std::atomic<long long> g_shortestTokenLifetime{kShortestTokenLifetime.count()};
// An error code of the identity platform has at most this many digits.
constexpr std::size_t kAadstsDigits = 9;
constexpr std::uint64_t kNoAadstsCodeAbove = 1000000000;

std::string_view FirstLineOf(std::string_view text) {
    std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    return line;
}

std::string FirstLine(const std::string& text) {
    return std::string(FirstLineOf(text));
}

// What the administrator should look at, by the identity platform's error code.
std::string HintFor(const std::string& code, const std::string& error) {
    if (code == "7000215") return "the client secret was refused; check client_secret_file";
    if (code == "7000222") return "the client secret has expired; add a new one to the application";
    if (code == "700027" || code == "700024" || code == "7000274" || code == "700023") {
        return "the certificate's signed assertion was refused; is this certificate (and its key) "
               "the one registered with the application, and is it still valid?";
    }
    if (code == "90002" || code == "900023" || code == "90023" || code == "90013") {
        return "the tenant was not found; check tenant";
    }
    if (code == "700016") return "the application was not found in the tenant; check client_id";
    if (code == "7000112") return "the application is disabled in the tenant";
    if (code == "65001" || code == "650057" || code == "501051" || code == "500011") {
        return "the application has no administrator's consent for its Microsoft Graph "
               "permission (Mail.Read as an application permission); grant admin consent";
    }
    if (error == "invalid_client") return "the application's credential was refused";
    if (error == "unauthorized_client") return "the application may not sign in this way";
    if (error == "invalid_scope") return "the Microsoft Graph scope was refused";
    return {};
}

std::string ReadSmallFile(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file.string() + ": cannot be read";
        return {};
    }
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxCertificateBytes) {
            error = file.string() + ": is too large for a certificate";
            return {};
        }
    }
    if (text.empty()) error = file.string() + ": is empty";
    return text;
}

// The value of `key` among the top-level members of the JSON object `body`, when it is a string
// without escapes (a token is printable ASCII): moved into wiping storage and overwritten in
// `body` with zeros, which leave the text the same JSON. Empty when there is no such member.
Secret TakeTopLevelString(std::string& body, std::string_view key) {
    int depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            const std::size_t start = i + 1;
            std::size_t end = start;
            while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
            if (end >= body.size()) return {};
            i = end;
            if (depth != 1 || std::string_view(body).substr(start, end - start) != key) continue;
            std::size_t at = end + 1;
            while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
            if (at >= body.size() || body[at] != ':') continue;
            ++at;
            while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
            if (at >= body.size() || body[at] != '"') return {};
            const std::size_t first = at + 1;
            const std::size_t last = body.find_first_of("\"\\", first);
            if (last == std::string::npos || body[last] != '"') return {};
            Secret value(std::string_view(body).substr(first, last - first));
            std::fill(body.begin() + static_cast<std::ptrdiff_t>(first),
                      body.begin() + static_cast<std::ptrdiff_t>(last), '0');
            return value;
        }
    }
    return {};
}

}  // namespace

void SetShortestTokenLifetime(std::chrono::seconds shortest) {
    g_shortestTokenLifetime.store(shortest.count() > 0 ? shortest.count()
                                                       : kShortestTokenLifetime.count());
}

std::vector<std::string> AadstsCodes(std::string_view text) {
    constexpr std::string_view kPrefix = "AADSTS";
    constexpr std::size_t kMostCodes = 8;
    std::vector<std::string> codes;
    for (std::size_t at = text.find(kPrefix);
         at != std::string_view::npos && codes.size() < kMostCodes;
         at = text.find(kPrefix, at + 1)) {
        std::size_t end = at + kPrefix.size();
        while (end < text.size() && end - at - kPrefix.size() <= kAadstsDigits &&
               std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        const std::size_t digits = end - at - kPrefix.size();
        // A longer run of digits is no code of the platform's.
        if (digits > 0 && digits <= kAadstsDigits)
            codes.emplace_back(text.substr(at + kPrefix.size(), digits));
    }
    return codes;
}

std::shared_ptr<AppSignIn> AppSignIn::FromConfigFile(const std::filesystem::path& file,
                                                     std::string& error) {
    const auto config = LoadM365Config(file, error);
    if (!config) return nullptr;
    return Create(*config, error);
}

std::shared_ptr<AppSignIn> AppSignIn::ForTenant(const M365Config& config, std::string& error) {
    const std::string base = HttpsBaseUrl("VELMORAN_M365_LOGIN_URL", kDefaultLoginUrl, error);
    if (base.empty()) return nullptr;
    std::shared_ptr<AppSignIn> signIn(new AppSignIn());
    signIn->m_config = config;
    signIn->m_tokenUrl = base + "/" + config.tenant + "/oauth2/v2.0/token";
    return signIn;
}

std::shared_ptr<AppSignIn> AppSignIn::Create(const M365Config& config, std::string& error) {
    std::shared_ptr<AppSignIn> signIn = ForTenant(config, error);
    if (!signIn) return nullptr;
    if (!config.certificateFile.empty()) {
        std::string certificate = ReadSmallFile(config.certificateFile, error);
        if (certificate.empty()) return nullptr;
        auto key = ReadPrivateFile(config.privateKeyFile, error);
        if (!key) return nullptr;
        std::string loadError;
        signIn->m_certificate = ClientCertificate::Load(certificate, key->view(), loadError);
        if (!signIn->m_certificate) {
            error = config.certificateFile.string() + ", " + config.privateKeyFile.string() + ": " +
                    loadError;
            return nullptr;
        }
    } else {
        auto secret = ReadPrivateFile(config.clientSecretFile, error);
        if (!secret) return nullptr;
        signIn->m_secret = Secret(FirstLineOf(secret->view()));
        if (signIn->m_secret.empty()) {
            error = config.clientSecretFile.string() + ": holds no secret on its first line";
            return nullptr;
        }
    }
    return signIn;
}

std::shared_ptr<AppSignIn> AppSignIn::WithSecret(const M365Config& config, std::string_view secret,
                                                 std::string& error) {
    std::shared_ptr<AppSignIn> signIn = ForTenant(config, error);
    if (!signIn) return nullptr;
    signIn->m_config.certificateFile.clear();
    signIn->m_config.privateKeyFile.clear();
    signIn->m_config.clientSecretFile.clear();
    signIn->m_secret = Secret(FirstLineOf(secret));
    if (signIn->m_secret.empty()) {
        error = "The client secret is empty.";
        return nullptr;
    }
    return signIn;
}

AppSignIn::~AppSignIn() = default;

void AppSignIn::SetTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeout = timeout;
}

std::string AppSignIn::Scrub(std::string text) const {
    return HideSecrets(text, {m_secret.view()});
}

AppSignIn::Renewal AppSignIn::Request(std::chrono::milliseconds timeout,
                                      const http::StopCheck& stop) const {
    Renewal renewal;
    Secret form;
    form.Append("client_id=" + FormEncode(m_config.clientId) + "&scope=" + FormEncode(kScope) +
                "&grant_type=client_credentials");
    if (m_certificate) {
        if (m_certificate->Expired()) {
            renewal.lasting = true;
            renewal.cause = "Microsoft 365 sign-in: the application's certificate (" +
                            m_config.certificateFile.string() +
                            ") has expired; register a new one with the application";
            return renewal;
        }
        Secret assertion = m_certificate->Assertion(m_tokenUrl, m_config.clientId,
                                                    std::chrono::system_clock::now());
        if (assertion.empty()) {
            renewal.cause = "Microsoft 365 sign-in: the client assertion could not be signed";
            return renewal;
        }
        form.Append("&client_assertion_type=" + FormEncode(kAssertionType) + "&client_assertion=");
        FormEncodeInto(assertion.view(), form);
    } else {
        form.Append("&client_secret=");
        FormEncodeInto(m_secret.view(), form);
    }
    http::HttpResult post = PostForm(m_tokenUrl, std::move(form), timeout, stop);
    switch (post.outcome) {
        case http::HttpResult::Outcome::Answered: {
            Renewal answered = ReadAnswer(post.status, post.body);
            // The answer held the token as text.
            WipeString(post.body);
            answered.retryAfter = std::move(post.retryAfter);
            return answered;
        }
        case http::HttpResult::Outcome::Abandoned:
            renewal.cause = "Microsoft 365 sign-in: given up";
            return renewal;
        default:
            // A connection refused or cut on the way may pass; a request that already waited
            // its whole time limit is not made to wait that long again.
            renewal.passing = post.outcome == http::HttpResult::Outcome::Failed;
            renewal.cause = "the identity platform could not be reached: the token endpoint " +
                            m_tokenUrl + " (" + Scrub(post.error) + ")";
            return renewal;
    }
}

AppSignIn::Renewal AppSignIn::ReadAnswer(long status, std::string& body) const {
    Renewal renewal;
    std::string prefix = "Microsoft 365 sign-in of application " + m_config.clientId +
                         " to tenant " + m_config.tenant + " failed: ";
    // Throttling and a service fault are the platform's, not the credential's: the first words
    // say so, whatever the answer's body holds.
    renewal.passing = status == 429 || status >= 500;
    if (status == 429) {
        prefix = "the identity platform throttled the sign-in (429); " + prefix;
    } else if (status >= 500) {
        prefix = "the identity platform is unavailable (" + std::to_string(status) + "); " + prefix;
    }
    // The token is taken out of the text before the JSON parser reads it: the parser keeps
    // what it reads in buffers of its own, which it outgrows and frees as they are.
    Secret token = TakeTopLevelString(body, "access_token");
    const SecretJson answer = ParseSecretJsonAnswer(body);
    if (answer.is_discarded() || !answer.is_object()) {
        renewal.cause = prefix + "the token endpoint answered HTTP " + std::to_string(status) +
                        " without a JSON answer";
        return renewal;
    }
    const auto text = [&](const char* key) {
        const auto it = answer.find(key);
        if (it == answer.end() || !it->is_string()) return std::string();
        const WipedString& value = it->get_ref<const WipedString&>();
        return std::string(value.data(), value.size());
    };
    if (status == 200) {
        // The value the text held in its place, a string, or the token was none.
        if (const auto it = answer.find("access_token"); it == answer.end() || !it->is_string())
            token.Clear();
        std::string type = text("token_type");
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Read without any conversion that could overflow, then held to a minute and a day:
        // a lifetime past that would be renewed at once or never.
        long long seconds = 0;
        if (const auto it = answer.find("expires_in"); it != answer.end()) {
            if (it->is_number_unsigned()) {
                seconds = static_cast<long long>(std::min<std::uint64_t>(
                    it->get<std::uint64_t>(), kLongestTokenLifetime.count()));
            } else if (it->is_string()) {
                const WipedString& s = it->get_ref<const WipedString&>();
                if (!s.empty() && std::all_of(s.begin(), s.end(),
                                              [](unsigned char c) { return std::isdigit(c); })) {
                    seconds = s.size() > 6 ? kLongestTokenLifetime.count()
                                           : std::stoll(std::string(s.data(), s.size()));
                }
            }
        }
        if (seconds > 0)
            seconds = std::clamp<long long>(seconds, g_shortestTokenLifetime.load(),
                                            kLongestTokenLifetime.count());
        // The token goes into an Authorization header: printable characters only.
        const std::string_view tokenText = token.view();
        const bool printable = std::all_of(tokenText.begin(), tokenText.end(),
                                           [](unsigned char c) { return c > 0x20 && c < 0x7F; });
        if (token.empty() || !printable || type != "bearer" || seconds <= 0) {
            renewal.cause = prefix + "the token endpoint's answer holds no usable bearer token";
            return renewal;
        }
        renewal.ok = true;
        renewal.token = std::move(token);
        renewal.lifetime = std::chrono::seconds(seconds);
        return renewal;
    }

    const std::string error = text("error");
    const std::string description = Scrub(FirstLine(text("error_description")));
    std::string code;
    if (const std::vector<std::string> codes = AadstsCodes(description); !codes.empty()) {
        code = codes.front();
    } else if (const auto it = answer.find("error_codes");
               it != answer.end() && it->is_array() && !it->empty() &&
               it->front().is_number_unsigned() &&
               it->front().get<std::uint64_t>() < kNoAadstsCodeAbove) {
        code = std::to_string(it->front().get<std::uint64_t>());
    }
    std::string cause = HintFor(code, error);
    if (cause.empty()) {
        cause = "the token endpoint answered HTTP " + std::to_string(status);
        if (!error.empty()) cause += " (" + Scrub(error) + ")";
    }
    if (!description.empty()) {
        const bool ended = cause.back() == '?' || cause.back() == '.';
        cause += std::string(ended ? " " : ". ") + "The identity platform said: " + description;
    } else if (!code.empty()) {
        cause += " (AADSTS" + code + ")";
    }
    renewal.cause = prefix + cause;
    // A 4xx refusal says the configuration or credential is wrong; a 5xx, throttling or a
    // timeout on the way may pass.
    renewal.lasting = status >= 400 && status < 500 && status != 408 && status != 429;
    return renewal;
}

void AppSignIn::SetRetries(int attempts, std::chrono::milliseconds longestWait) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attempts = std::max(1, attempts);
    m_longestWait = longestWait;
}

AppSignIn::Renewal AppSignIn::RequestUntilAnswered(const RequestLimits& limits,
                                                   const http::StopCheck& abandon) const {
    for (int attempt = 1;; ++attempt) {
        Renewal renewal = Request(limits.timeout, abandon);
        if (!renewal.passing) return renewal;
        if (attempt >= limits.attempts) {
            renewal.cause += " (asked " + std::to_string(attempt) + " times)";
            return renewal;
        }
        if (!SlicedWait(RetryDelay(renewal.retryAfter, limits.longestWait), abandon)) {
            renewal.passing = false;
            renewal.cause = "Microsoft 365 sign-in: given up";
            return renewal;
        }
    }
}

bool AppSignIn::KeptToken(Secret& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_token.empty() || Clock::now() >= m_expires) return false;
    token = m_token;
    return true;
}

bool AppSignIn::AccessToken(Secret& token, std::string& cause, const http::StopCheck& stop) {
    const http::StopCheck& abandon = stop;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto now = Clock::now();
        if (!m_token.empty() && now < m_renewAt) break;
        if (!m_lastingCause.empty()) {
            cause = m_lastingCause;
            return false;
        }
        if (!m_renewing) {
            m_renewing = true;
            // While the kept token lasts, a passing fault is not waited out: the kept token
            // serves this call, and the next one asks again. Nor is it right after a renewal
            // that waited out every attempt: each mailbox of a run would wait as long again.
            const bool keptServes = !m_token.empty() && now < m_expires;
            const bool justWaitedOut =
                m_waitedOutAt != Clock::time_point{} && now - m_waitedOutAt < kQuietAfterWaitingOut;
            const RequestLimits limits{m_timeout, keptServes || justWaitedOut ? 1 : m_attempts,
                                       m_longestWait};
            lock.unlock();
            Renewal renewal = RequestUntilAnswered(limits, abandon);
            lock.lock();
            m_renewing = false;
            const auto got = Clock::now();
            if (renewal.ok) {
                m_token = std::move(renewal.token);
                const auto lifetime = std::chrono::duration_cast<Clock::duration>(renewal.lifetime);
                const auto margin = std::min<Clock::duration>(kRenewMargin, lifetime / 2);
                // Counted from before the request went out would be safer still; from its
                // answer the error is the request's own duration, well inside the margin.
                m_expires = got + lifetime - margin / 4;
                m_renewAt = got + lifetime - margin;
                m_waitedOutAt = {};
            } else if (renewal.lasting) {
                m_lastingCause = renewal.cause;
            } else if (renewal.passing && limits.attempts > 1) {
                m_waitedOutAt = got;
            }
            m_renewed.notify_all();
            if (renewal.ok) break;
            // A passing failure (no answer, a server error) while the kept token still has
            // time left: that token serves, and the next call tries again.
            if (!renewal.lasting && !m_token.empty() && got < m_expires) break;
            cause = std::move(renewal.cause);
            return false;
        }
        // Another thread is renewing: the kept token serves while it lasts.
        if (!m_token.empty() && now < m_expires) break;
        m_renewed.wait_for(lock, kWaitSlice);
        if (abandon && abandon()) {
            cause = "Microsoft 365 sign-in: given up";
            return false;
        }
    }
    token = m_token;
    return true;
}

void AppSignIn::Invalidate(const Secret& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!token.empty() && token == m_token) {
        m_token.Clear();
        m_renewAt = m_expires = Clock::time_point{};
    }
}

}  // namespace velmoran::graph
