#include "tools/graphemulator/GraphEmulator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/com/Secret.h"
#include "tools/graphemulator/ClientAssertion.h"
#include "tools/httpsserver/HttpsServer.h"
#include "tools/httpsserver/RequestLog.h"

namespace velmoran::graphemulator {
namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using httpsserver::Request;
using httpsserver::RequestHeader;

constexpr std::size_t kMaxBatch = 20;
constexpr const char* kGraphScope = "https://graph.microsoft.com/.default";
constexpr const char* kAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// "2026-01-02 03:04:05Z", as the identity platform writes its error timestamps.
std::string ErrorStamp() {
    std::string stamp = httpsserver::UtcTimestamp();
    stamp[10] = ' ';
    return stamp;
}

struct Reply {
    bool drop = false;
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string logSuffix;
};

Reply JsonReply(int status, const json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply FromAnswer(const GraphAnswer& answer) {
    Reply r = JsonReply(answer.status, answer.body);
    r.headers = answer.headers;
    return r;
}

// An answer with its body already written out: what a resource answered is kept so, and a
// batch is put together from such bodies without parsing or writing them again.
struct Served {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int usersPage = 0;
};
using ServedPtr = std::shared_ptr<const Served>;

ServedPtr Written(const GraphAnswer& answer) {
    auto s = std::make_shared<Served>();
    s->status = answer.status;
    s->headers = answer.headers;
    s->body = answer.body.dump();
    s->usersPage = answer.usersPage;
    return s;
}

Reply FromServed(const Served& served) {
    Reply r;
    r.status = served.status;
    r.body = served.body;
    r.headers = served.headers;
    return r;
}

std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        const auto amp = body.find('&', start);
        const std::string pair =
            body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = pair.find('=');
        if (!pair.empty()) {
            out[PercentDecode(pair.substr(0, eq), true)] =
                eq == std::string::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

// A random GUID (version 4), as the services name requests with.
std::string NewGuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// The key the emulated identity platform signs its access tokens with, made at start: its
// public half is what the keys document publishes.
class SigningKey {
public:
    SigningKey() {
        m_key = EVP_RSA_gen(2048);
        if (!m_key) throw std::runtime_error("cannot make the token signing key");
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(m_key, &der);
        if (length <= 0) throw std::runtime_error("cannot encode the token signing key");
        unsigned char sha1[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(der, static_cast<std::size_t>(length), sha1, &size, EVP_sha1(), nullptr);
        OPENSSL_free(der);
        m_kid = Base64Url(std::string_view(reinterpret_cast<const char*>(sha1), size));
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(m_key, "n", &n);
        EVP_PKEY_get_bn_param(m_key, "e", &e);
        m_n = Bytes(n);
        m_e = Bytes(e);
        BN_free(n);
        BN_free(e);
    }
    ~SigningKey() { EVP_PKEY_free(m_key); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // header.payload.signature, RS256.
    std::string Jwt(const json& payload) const {
        const json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5t", m_kid}, {"kid", m_kid}};
        const std::string input = Base64Url(header.dump()) + "." + Base64Url(payload.dump());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t size = 0;
        std::string signature;
        if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &size,
                           reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1) {
            signature.resize(size);
            if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                               reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()) != 1)
                signature.clear();
            signature.resize(size);
        }
        EVP_MD_CTX_free(ctx);
        if (signature.empty()) throw std::runtime_error("cannot sign an access token");
        return input + "." + Base64Url(signature);
    }

    json Jwk() const {
        return {{"kty", "RSA"}, {"use", "sig"},        {"kid", m_kid},
                {"x5t", m_kid}, {"n", Base64Url(m_n)}, {"e", Base64Url(m_e)}};
    }

private:
    static std::string Bytes(const BIGNUM* v) {
        std::string out(static_cast<std::size_t>(BN_num_bytes(v)), '\0');
        BN_bn2bin(v, reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }

    EVP_PKEY* m_key = nullptr;
    std::string m_kid;
    std::string m_n;
    std::string m_e;
};

}  // namespace

struct Emulator::Impl : httpsserver::Handler {
    Options options;
    std::shared_ptr<messaging::ServerDatabase> db;
    std::unique_ptr<Tenant> tenant;
    std::unique_ptr<RegisteredCertificate> certificate;
    SigningKey signingKey;
    std::atomic<long> httpRequests{0};
    std::atomic<long> graphRequests{0};
    std::atomic<long> batchRequests{0};
    std::atomic<long> tokenRequests{0};
    std::mutex tokenMutex;
    std::unordered_map<std::string, Clock::time_point> tokens;
    httpsserver::RequestLog log;
    // Last: stopped first, while what its requests use is still there.
    httpsserver::Server server;

    Reply Handle(MHD_Connection* connection, const Request& request);
    Reply Token(MHD_Connection* connection, const std::string& tenantSegment,
                const Request& request, const std::string& host);
    Reply TokenError(const TokenError& e, const std::string& host);
    // GET /{tenant}/v2.0/.well-known/openid-configuration and /{tenant}/discovery/v2.0/keys:
    // the authority's metadata a client reads before it asks for a token.
    std::optional<Reply> Metadata(const std::string& url, const std::string& method,
                                  const std::string& host);
    std::string TenantIdOrName() const {
        return options.tenantId.empty() ? options.tenantName : options.tenantId;
    }
    bool KnownTenant(const std::string& name) const;
    // The answer to one Graph request after its token was accepted: the switches, then the
    // resource. `inBatch` turns a cut connection into a 503.
    ServedPtr Serve(const GraphRequest& request, bool inBatch, bool& cut);
    // The resource's answer, written once: the database and the directory do not change, so
    // each successful answer is kept for the next request that asks the same.
    ServedPtr Resource(const GraphRequest& request);
    std::mutex secondPageMutex;
    std::string secondPageLink;  // the next link of the first users page served
    // Users page `page` with its next link off the origin, or back to the second page.
    ServedPtr WithBadNextLink(const Served& page, const std::string& origin);
    std::shared_mutex preparedMutex;
    std::unordered_map<std::string, ServedPtr> prepared;
    Reply Batch(const GraphRequest& envelope, const std::string& body);

    MHD_Result OnRequest(MHD_Connection* connection, const Request& request) override;
};

Emulator::Emulator(Options options) : m_impl(std::make_unique<Impl>()) {
    Impl& s = *m_impl;
    s.options = std::move(options);
    const HRESULT hr = messaging::ServerDatabase::Open(s.options.database, s.db);
    if (FAILED(hr) || !s.db) {
        throw std::runtime_error("cannot open the server database " + s.options.database.string());
    }
    if (s.options.tenantId.empty() && s.options.tenantName.empty())
        throw std::runtime_error("the tenant needs an id or a name");
    if (s.options.clientId.empty()) throw std::runtime_error("no application (client) id");
    if (s.options.clientSecret.empty() && s.options.clientCertificate.empty())
        throw std::runtime_error("the application needs a client secret or a certificate");
    s.tenant = std::make_unique<Tenant>(s.options.mailDomains);
    if (!s.options.usersFile.empty()) s.tenant->LoadUsers(s.options.usersFile);
    if (!s.options.clientCertificate.empty())
        s.certificate = std::make_unique<RegisteredCertificate>(s.options.clientCertificate);
    if (s.options.badNextLinkMode != "elsewhere" && s.options.badNextLinkMode != "back")
        throw std::runtime_error("a bad next link goes elsewhere or back");
    if (s.options.failUsersPageMode != "503" && s.options.failUsersPageMode != "cut")
        throw std::runtime_error("the users page fails with 503 or cut");
    const auto identity = httpsserver::TlsIdentity::Read(s.options.certFile, s.options.keyFile);
    s.log.Open(s.options.requestLog);
    s.server.Start(identity, s.options.port, s);
    m_port = s.server.Port();
}

Emulator::~Emulator() = default;

long Emulator::Requests() const {
    return m_impl->httpRequests.load();
}

bool Emulator::Impl::KnownTenant(const std::string& name) const {
    const std::string lower = Lower(name);
    return (!options.tenantId.empty() && lower == Lower(options.tenantId)) ||
           (!options.tenantName.empty() && lower == Lower(options.tenantName));
}

Reply Emulator::Impl::TokenError(const graphemulator::TokenError& e, const std::string& host) {
    const std::string trace = "00000000-0000-0000-0000-000000000000";
    const std::string time = ErrorStamp();
    json body = {
        {"error", e.error},
        {"error_description", e.description + "\r\nTrace ID: " + trace +
                                  "\r\nCorrelation ID: " + trace + "\r\nTimestamp: " + time},
        {"error_codes", json::array({e.code})},
        {"timestamp", time},
        {"trace_id", trace},
        {"correlation_id", trace},
        {"error_uri", "https://" + host + "/error?code=" + std::to_string(e.code)}};
    return JsonReply(e.status, body);
}

Reply Emulator::Impl::Token(MHD_Connection* connection, const std::string& tenantSegment,
                            const Request& request, const std::string& host) {
    const std::string& method = request.method;
    const auto fail = [&](int status, const char* error, int code, const std::string& text) {
        return TokenError({status, error, code, "AADSTS" + std::to_string(code) + ": " + text},
                          host);
    };
    if (method != "POST") {
        Reply r =
            fail(405, "invalid_request", 900561,
                 "The endpoint only accepts POST requests. Received a " + method + " request.");
        r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "POST");
        return r;
    }
    const long n = ++tokenRequests;
    if (n <= options.unavailableTokens ||
        (options.unavailableTokenEvery > 0 && n % options.unavailableTokenEvery == 0)) {
        Reply busy = fail(503, "temporarily_unavailable", 90033,
                          "A transient error has occurred. Please try again.");
        busy.headers.emplace_back("Retry-After", std::to_string(options.retryAfterSeconds));
        return busy;
    }
    if (n <= options.unavailableTokens + options.cutTokens) {
        Reply cut;
        cut.drop = true;
        return cut;
    }
    if (!KnownTenant(tenantSegment)) {
        return fail(400, "invalid_request", 90002,
                    "Tenant '" + tenantSegment +
                        "' not found. Check to make sure you have the correct tenant ID and are "
                        "signing into the correct cloud. Check with your subscription "
                        "administrator, this may happen if there are no active subscriptions for "
                        "the tenant.");
    }
    const char* type = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type || !Lower(type).starts_with("application/x-www-form-urlencoded")) {
        return fail(400, "invalid_request", 900144,
                    "The request body must contain the following parameter: 'grant_type'.");
    }
    auto form = ParseForm(request.body);
    const auto field = [&](const char* name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    const auto missing = [&](const char* name) {
        return fail(
            400, "invalid_request", 900144,
            std::string("The request body must contain the following parameter: '") + name + "'.");
    };
    if (field("grant_type").empty()) return missing("grant_type");
    if (field("grant_type") != "client_credentials") {
        return fail(400, "unsupported_grant_type", 70003,
                    "The app requested an unsupported grant type '" + field("grant_type") + "'.");
    }
    const std::string clientId = field("client_id");
    if (clientId.empty()) return missing("client_id");
    if (Lower(clientId) != Lower(options.clientId)) {
        return fail(400, "unauthorized_client", 700016,
                    "Application with identifier '" + clientId +
                        "' was not found in the directory '" + tenantSegment +
                        "'. This can happen if the application has not been installed by the "
                        "administrator of the tenant or consented to by any user in the tenant.");
    }
    const std::string scope = field("scope");
    if (scope.empty()) return missing("scope");
    if (scope != kGraphScope) {
        if (!scope.ends_with("/.default")) {
            return fail(400, "invalid_scope", 1002012,
                        "The provided value for scope " + scope +
                            " is not valid. Client credential flows must have a scope value with "
                            "/.default suffixed to the resource identifier (application ID URI).");
        }
        return fail(400, "invalid_scope", 500011,
                    "The resource principal named " + scope.substr(0, scope.size() - 9) +
                        " was not found in the tenant named " + tenantSegment + ".");
    }
    const bool hasSecret = form.count("client_secret") > 0;
    const bool hasAssertion = form.count("client_assertion") > 0;
    std::string credential = "none";
    graphemulator::TokenError refused;
    bool accepted = false;
    if (hasSecret && hasAssertion) {
        refused = {400, "invalid_request", 90014,
                   "AADSTS90014: The request must contain either 'client_assertion' or "
                   "'client_secret', not both."};
    } else if (hasSecret) {
        credential = "secret";
        const std::string& given = form["client_secret"];
        accepted = !options.clientSecret.empty() && given.size() == options.clientSecret.size() &&
                   CRYPTO_memcmp(given.data(), options.clientSecret.data(), given.size()) == 0;
        if (!accepted) {
            refused = {401, "invalid_client", 7000215,
                       "AADSTS7000215: Invalid client secret provided. Ensure the secret being "
                       "sent in the request is the client secret value, not the client secret ID, "
                       "for a secret added to app '" +
                           options.clientId + "'."};
        }
    } else if (hasAssertion) {
        credential = "certificate";
        if (field("client_assertion_type") != kAssertionType) {
            refused = {400, "invalid_request", 900144,
                       std::string("AADSTS900144: The request body must contain the following "
                                   "parameter: 'client_assertion_type' with the value '") +
                           kAssertionType + "'."};
        } else if (!certificate) {
            refused = {401, "invalid_client", 700027,
                       "AADSTS700027: The certificate with identifier used to sign the client "
                       "assertion is not registered on application. [Reason - The key was not "
                       "found.]"};
        } else {
            // The audience is the token endpoint the client posted to, the tenant named by id
            // or by name.
            const std::time_t now = std::time(nullptr);
            for (const std::string* t : {&options.tenantId, &options.tenantName}) {
                if (t->empty()) continue;
                const std::string aud = "https://" + host + "/" + *t + "/oauth2/v2.0/token";
                if (certificate->Verify(form["client_assertion"], options.clientId, aud, now,
                                        refused)) {
                    accepted = true;
                    break;
                }
                // Only an audience mismatch is worth trying the other name of the tenant for.
                if (refused.code != 50013) break;
            }
        }
    } else {
        refused = {401, "invalid_client", 7000218,
                   "AADSTS7000218: The request body must contain the following parameter: "
                   "'client_assertion' or 'client_secret'."};
    }
    for (auto& [name, value] : form) WipeString(value);
    Reply reply;
    if (!accepted) {
        reply = TokenError(refused, host);
    } else {
        // Shaped and signed as the platform's tokens are; Graph takes only those it handed out.
        const std::time_t issued = std::time(nullptr);
        const std::string tid = TenantIdOrName();
        json roles = json::array();
        if (!options.noConsent) roles = {"User.Read.All", "Mail.Read"};
        const std::string token =
            signingKey.Jwt({{"aud", "https://graph.microsoft.com"},
                            {"iss", "https://sts.windows.net/" + tid + "/"},
                            {"iat", issued},
                            {"nbf", issued},
                            {"exp", issued + options.tokenLifetimeSeconds},
                            {"appid", options.clientId},
                            {"appidacr", credential == "certificate" ? "2" : "1"},
                            {"idtyp", "app"},
                            {"oid", NewGuid()},
                            {"roles", roles},
                            {"sub", NewGuid()},
                            {"tid", tid},
                            {"uti", NewGuid()},
                            {"ver", "1.0"}});
        {
            std::lock_guard<std::mutex> lock(tokenMutex);
            const auto now = Clock::now();
            std::erase_if(tokens, [&](const auto& t) { return t.second <= now; });
            tokens[token] = now + std::chrono::seconds(options.tokenLifetimeSeconds);
        }
        reply = JsonReply(200, {{"token_type", "Bearer"},
                                {"expires_in", options.tokenLifetimeSeconds},
                                {"ext_expires_in", options.tokenLifetimeSeconds},
                                {"access_token", token}});
    }
    reply.headers.emplace_back("Cache-Control", "no-store, no-cache");
    reply.logSuffix = "credential=" + credential;
    return reply;
}

ServedPtr Emulator::Impl::Resource(const GraphRequest& request) {
    std::string key = request.method;
    for (const std::string* part : {&request.path, &request.consistencyLevel, &request.origin}) {
        key += '\x1f';
        key += *part;
    }
    for (const auto& [name, value] : request.query) {
        key += '\x1e';
        key += name;
        key += '=';
        key += value;
    }
    {
        std::shared_lock<std::shared_mutex> lock(preparedMutex);
        if (const auto it = prepared.find(key); it != prepared.end()) return it->second;
    }
    ServedPtr served = Written(ServeResource(*db, *tenant, options.graph, request));
    // Errors carry the time they were made: written anew each time.
    if (served->status < 300) {
        std::unique_lock<std::shared_mutex> lock(preparedMutex);
        prepared.emplace(std::move(key), served);
    }
    return served;
}

ServedPtr Emulator::Impl::WithBadNextLink(const Served& page, const std::string& origin) {
    json body = json::parse(page.body, nullptr, false);
    if (!body.is_object()) return std::make_shared<Served>(page);
    if (options.badNextLinkMode == "elsewhere") {
        // The same path and query on a host that is not Graph's.
        std::string link = body.value("@odata.nextLink", origin + "/v1.0/users");
        if (link.starts_with(origin))
            link = "https://elsewhere.invalid" + link.substr(origin.size());
        body["@odata.nextLink"] = link;
    } else {
        // Back to the second page, which the client has read already.
        std::lock_guard<std::mutex> lock(secondPageMutex);
        if (!secondPageLink.empty()) body["@odata.nextLink"] = secondPageLink;
    }
    auto served = std::make_shared<Served>(page);
    served->body = body.dump();
    return served;
}

ServedPtr Emulator::Impl::Serve(const GraphRequest& request, bool inBatch, bool& cut) {
    cut = false;
    const long n = ++graphRequests;
    const auto withRetry = [&](GraphAnswer a) {
        a.headers.emplace_back("Retry-After", std::to_string(options.retryAfterSeconds));
        return Written(a);
    };
    if (n <= options.throttleFirst ||
        (options.throttleEvery > 0 && n % options.throttleEvery == 0)) {
        return withRetry(GraphError(429, "TooManyRequests",
                                    "Application is over its MailboxConcurrency limit."));
    }
    if (n <= options.throttleFirst + options.unavailableFirst) {
        return withRetry(GraphError(503, "ServiceUnavailable",
                                    "The service is temporarily unavailable. Try again later."));
    }
    ServedPtr answer = Resource(request);
    if (answer->usersPage == 1 && options.badNextLinkPage > 0) {
        const json first = json::parse(answer->body, nullptr, false);
        std::lock_guard<std::mutex> lock(secondPageMutex);
        if (first.is_object() && first.contains("@odata.nextLink") &&
            first["@odata.nextLink"].is_string())
            secondPageLink = first["@odata.nextLink"].get<std::string>();
    }
    if (options.badNextLinkPage > 0 && answer->usersPage == options.badNextLinkPage)
        answer = WithBadNextLink(*answer, request.origin);
    if (options.failUsersPage > 0 && answer->usersPage == options.failUsersPage) {
        if (options.failUsersPageMode == "cut" && !inBatch) {
            cut = true;
        } else {
            answer =
                withRetry(GraphError(503, "ServiceUnavailable",
                                     "The service is temporarily unavailable. Try again later."));
        }
    }
    return answer;
}

Reply Emulator::Impl::Batch(const GraphRequest& envelope, const std::string& body) {
    const auto bad = [](const std::string& message) {
        return FromAnswer(GraphError(400, "BadRequest", message));
    };
    const json doc = json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("requests") || !doc["requests"].is_array())
        return bad("Invalid batch payload format.");
    const json& requests = doc["requests"];
    if (requests.empty()) return bad("Invalid batch payload format: no requests.");
    if (requests.size() > kMaxBatch) return bad("Limit of 20 requests exceeded.");
    std::vector<std::string> ids;
    std::map<std::string, std::size_t> byId;
    for (const auto& r : requests) {
        if (!r.is_object() || !r.contains("id") || !r["id"].is_string() || !r.contains("method") ||
            !r["method"].is_string() || !r.contains("url") || !r["url"].is_string())
            return bad("Each request needs an id, a method and a url.");
        const std::string id = r["id"].get<std::string>();
        if (!byId.emplace(Lower(id), ids.size()).second)
            return bad("Request id '" + id + "' is used more than once.");
        ids.push_back(id);
    }
    for (const auto& r : requests) {
        if (!r.contains("dependsOn")) continue;
        // Graph lets a request depend on one other request only.
        if (!r["dependsOn"].is_array() || r["dependsOn"].size() > 1)
            return bad("dependsOn must be an array of one request id.");
        for (const auto& d : r["dependsOn"]) {
            if (!d.is_string() || !byId.count(Lower(d.get<std::string>())))
                return bad("dependsOn names a request that is not in the batch.");
        }
    }
    std::vector<std::string> answers(requests.size());
    std::vector<int> state(requests.size(), 0);  // 0 new, 1 running, 2 done
    std::vector<int> statuses(requests.size(), 0);
    std::function<bool(std::size_t)> run = [&](std::size_t i) -> bool {
        if (state[i] == 2) return true;
        if (state[i] == 1) return false;  // a cycle
        state[i] = 1;
        const json& r = requests[i];
        bool failedDependency = false;
        if (r.contains("dependsOn")) {
            for (const auto& d : r["dependsOn"]) {
                const std::size_t j = byId[Lower(d.get<std::string>())];
                if (!run(j)) return false;
                if (statuses[j] < 200 || statuses[j] > 299) failedDependency = true;
            }
        }
        GraphRequest sub;
        sub.method = r["method"].get<std::string>();
        sub.origin = envelope.origin;
        if (r.contains("headers") && r["headers"].is_object()) {
            for (const auto& [name, value] : r["headers"].items()) {
                if (Lower(name) == "consistencylevel" && value.is_string())
                    sub.consistencyLevel = value.get<std::string>();
            }
        }
        ServedPtr answer;
        if (failedDependency) {
            answer = Written(
                GraphError(424, "FailedDependency", "The request depends on one that failed."));
        } else if (!SplitRelativeUrl(r["url"].get<std::string>(), sub.path, sub.query)) {
            answer = Written(
                GraphError(400, "BadRequest", "The url of a batched request must be relative."));
        } else {
            bool cut = false;
            answer = Serve(sub, true, cut);
        }
        std::string headers = "{\"Content-Type\":\"application/json\"";
        for (const auto& [name, value] : answer->headers) {
            headers += ',';
            headers += json(name).dump();
            headers += ':';
            headers += json(value).dump();
        }
        headers += '}';
        std::string& text = answers[i];
        text = "{\"id\":" + json(ids[i]).dump() + ",\"status\":" + std::to_string(answer->status) +
               ",\"headers\":" + headers + ",\"body\":";
        text += answer->body;
        text += '}';
        statuses[i] = answer->status;
        state[i] = 2;
        log.Write({"batch:" + ids[i], sub.method, sub.path, std::to_string(answer->status)});
        return true;
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!run(i)) return bad("The dependsOn of the batch's requests form a cycle.");
    }
    if (options.reverseBatch) std::reverse(answers.begin(), answers.end());
    Reply reply;
    reply.body = "{\"responses\":[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) reply.body += ',';
        reply.body += answers[i];
    }
    reply.body += "]}";
    return reply;
}

Reply Emulator::Impl::Handle(MHD_Connection* connection, const Request& request) {
    const std::string& url = request.url;
    const std::string& method = request.method;
    if (options.delayMs > 0) server.Wait(options.delayMs);
    const char* hostHeader = RequestHeader(connection, MHD_HTTP_HEADER_HOST);
    if (!hostHeader || !httpsserver::PlainHost(hostHeader))
        return FromAnswer(GraphError(400, "BadRequest", "The Host header is missing or invalid."));
    const std::string host = hostHeader;
    if (request.bodyTooLarge)
        return FromAnswer(
            GraphError(413, "RequestEntityTooLarge", "The request body is too large."));

    if (auto metadata = Metadata(url, method, host)) return *metadata;
    constexpr std::string_view tokenPath = "/oauth2/v2.0/token";
    if (url.ends_with(tokenPath)) {
        const std::string tenantSegment = url.substr(1, url.size() - 1 - tokenPath.size());
        if (!tenantSegment.empty() && tenantSegment.find('/') == std::string::npos)
            return Token(connection, tenantSegment, request, host);
    }
    if (!url.starts_with("/v1.0/"))
        return FromAnswer(GraphError(404, "NotFound", "No service is served at this path."));

    GraphRequest graph;
    graph.method = method;
    graph.path = url.substr(5);
    graph.origin = "https://" + host;
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            static_cast<QueryOptions*>(cls)->emplace_back(key ? key : "", value ? value : "");
            return MHD_YES;
        },
        &graph.query);
    if (const char* level = RequestHeader(connection, "ConsistencyLevel"))
        graph.consistencyLevel = level;

    const char* authorization = RequestHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    const std::string auth = authorization ? authorization : "";
    const auto unauthorized = [&](const std::string& message) {
        Reply r = FromAnswer(GraphError(401, "InvalidAuthenticationToken", message));
        r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
        return r;
    };
    if (auth.empty()) return unauthorized("Access token is empty.");
    if (!Lower(auth).starts_with("bearer ")) return unauthorized("Invalid authentication scheme.");
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        const auto it = tokens.find(auth.substr(7));
        if (it == tokens.end()) return unauthorized("Access token validation failure.");
        if (it->second <= Clock::now())
            return unauthorized("Lifetime validation failed, the token is expired.");
    }
    if (options.noConsent) {
        const bool directory = Lower(graph.path).starts_with("/users") &&
                               Lower(graph.path).find("/mailfolders") == std::string::npos;
        return directory ? FromAnswer(GraphError(403, "Authorization_RequestDenied",
                                                 "Insufficient privileges to complete the "
                                                 "operation."))
                         : FromAnswer(GraphError(403, "ErrorAccessDenied",
                                                 "Access is denied. Check credentials and try "
                                                 "again."));
    }
    if (graph.path == "/$batch") {
        if (method != "POST") {
            return FromAnswer(GraphError(405, "Request_BadRequest",
                                         "Specified HTTP method is not allowed for the request "
                                         "target."));
        }
        const char* type = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        if (!type || !Lower(type).starts_with("application/json")) {
            return FromAnswer(
                GraphError(400, "BadRequest", "A batch request's body must be application/json."));
        }
        const long n = ++batchRequests;
        const auto whole = [&](int status, const char* code, const char* message) {
            Reply r = FromAnswer(GraphError(status, code, message));
            r.headers.emplace_back("Retry-After", std::to_string(options.retryAfterSeconds));
            return r;
        };
        if (n == options.cutBatch) {
            Reply cut;
            cut.drop = true;
            return cut;
        }
        if (n <= options.throttleBatches)
            return whole(429, "TooManyRequests", "Application is over its request limit.");
        if (n <= options.throttleBatches + options.unavailableBatches)
            return whole(503, "ServiceUnavailable",
                         "The service is temporarily unavailable. Try again later.");
        return Batch(graph, request.body);
    }
    bool cut = false;
    Reply reply = FromServed(*Serve(graph, false, cut));
    reply.drop = cut;
    return reply;
}

std::optional<Reply> Emulator::Impl::Metadata(const std::string& url, const std::string& method,
                                              const std::string& host) {
    constexpr std::string_view openid = "/v2.0/.well-known/openid-configuration";
    constexpr std::string_view keys = "/discovery/v2.0/keys";
    const bool isOpenid = url.ends_with(openid);
    const bool isKeys = url.ends_with(keys);
    if (!isOpenid && !isKeys) return std::nullopt;
    const std::string tenantSegment =
        url.substr(1, url.size() - 1 - (isOpenid ? openid.size() : keys.size()));
    if (tenantSegment.empty() || tenantSegment.find('/') != std::string::npos) return std::nullopt;
    const bool anyTenant = tenantSegment == "common" || tenantSegment == "organizations";
    if (!anyTenant && !KnownTenant(tenantSegment)) {
        return TokenError({400, "invalid_tenant", 90002,
                           "AADSTS90002: Tenant '" + tenantSegment + "' not found."},
                          host);
    }
    if (method != "GET") {
        return TokenError({405, "invalid_request", 900561,
                           "AADSTS900561: The endpoint only accepts GET requests."},
                          host);
    }
    if (isKeys) return JsonReply(200, {{"keys", json::array({signingKey.Jwk()})}});
    const std::string base = "https://" + host + "/" + tenantSegment;
    // The issuer names the tenant by id; the multi-tenant documents leave a placeholder.
    const std::string issuer = "https://" + host + "/" +
                               (anyTenant ? std::string("{tenantid}") : TenantIdOrName()) + "/v2.0";
    return JsonReply(
        200, {{"token_endpoint", base + "/oauth2/v2.0/token"},
              {"token_endpoint_auth_methods_supported",
               {"client_secret_post", "private_key_jwt", "client_secret_basic"}},
              {"jwks_uri", base + "/discovery/v2.0/keys"},
              {"response_modes_supported", {"query", "fragment", "form_post"}},
              {"subject_types_supported", {"pairwise"}},
              {"id_token_signing_alg_values_supported", {"RS256"}},
              {"response_types_supported", {"code", "id_token", "code id_token", "id_token token"}},
              {"scopes_supported", {"openid", "profile", "email", "offline_access"}},
              {"issuer", issuer},
              {"request_uri_parameter_supported", false},
              {"userinfo_endpoint", "https://" + host + "/oidc/userinfo"},
              {"authorization_endpoint", base + "/oauth2/v2.0/authorize"},
              {"device_authorization_endpoint", base + "/oauth2/v2.0/devicecode"},
              {"http_logout_supported", true},
              {"frontchannel_logout_supported", true},
              {"end_session_endpoint", base + "/oauth2/v2.0/logout"},
              {"claims_supported",
               {"sub", "iss", "cloud_instance_name", "cloud_instance_host_name",
                "cloud_graph_host_name", "msgraph_host", "aud", "exp", "iat", "auth_time", "acr",
                "nonce", "preferred_username", "name", "tid", "ver", "at_hash", "c_hash", "email"}},
              {"kerberos_endpoint", base + "/kerberos"},
              {"tenant_region_scope", "EU"},
              {"cloud_instance_name", "microsoftonline.com"},
              {"cloud_graph_host_name", "graph.windows.net"},
              {"msgraph_host", "graph.microsoft.com"},
              {"rbac_url", "https://pas.windows.net"}});
}

MHD_Result Emulator::Impl::OnRequest(MHD_Connection* connection, const Request& request) {
    const std::string& m = request.method;
    const std::string& u = request.url;
    const long n = ++httpRequests;
    if (options.vanishAfter > 0 && n > options.vanishAfter) {
        log.Write({m, u, "vanished"});
        return MHD_NO;
    }
    Reply reply;
    try {
        reply = Handle(connection, request);
    } catch (const std::exception&) {
        reply = FromAnswer(GraphError(500, "InternalServerError", "An internal error occurred."));
    }
    if (reply.drop) {
        log.Write({m, u, "cut"});
        return MHD_NO;
    }
    // Each service names the request; the caller's own name for it comes back as it was given.
    const std::string requestId = NewGuid();
    const char* clientRequestId = RequestHeader(connection, "client-request-id");
    const std::string clientId =
        clientRequestId && httpsserver::PlainHost(clientRequestId) ? clientRequestId : requestId;
    if (u.starts_with("/v1.0/")) {
        reply.headers.emplace_back("request-id", requestId);
        reply.headers.emplace_back("client-request-id", clientId);
        reply.headers.emplace_back("OData-Version", "4.0");
        if (reply.contentType.starts_with("application/json")) {
            reply.contentType =
                "application/json;odata.metadata=minimal;odata.streaming=true;"
                "IEEE754Compatible=false;charset=utf-8";
        }
    } else {
        reply.headers.emplace_back("x-ms-request-id", requestId);
        if (clientRequestId) reply.headers.emplace_back("client-request-id", clientId);
    }
    const MHD_Result result = httpsserver::Respond(connection, reply.status, reply.body,
                                                   reply.contentType, reply.headers);
    if (reply.logSuffix.empty()) {
        log.Write({m, u, std::to_string(reply.status)});
    } else {
        log.Write({m, u, std::to_string(reply.status), reply.logSuffix});
    }
    return result;
}

}  // namespace velmoran::graphemulator
