#pragma once
// Microsoft Graph and the Microsoft identity platform's token endpoint for tests and the demo,
// on one HTTPS port on 127.0.0.1: POST /{tenant}/oauth2/v2.0/token (client credentials with a
// client secret or a certificate's signed assertion), and Graph v1.0 with the tokens it hands
// out (users, their mail folders, $batch), answered from a server database (mailboxes and
// folders) and a tenant directory (Tenant.h). Switches make it throttle, fail and vanish the
// way the cloud service does. Built on libmicrohttpd (a thread per connection) with GnuTLS.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/graphemulator/GraphApi.h"

namespace velmoran::graphemulator {

struct Options {
    std::filesystem::path database;
    std::filesystem::path certFile;  // PEM, the server's certificate (its chain after it)
    std::filesystem::path keyFile;   // PEM, its private key
    int port = 0;                    // 0: any free port

    // The tenant: its id (a GUID) and its *.onmicrosoft.com name; either names it in the
    // token endpoint's path.
    std::string tenantId;
    std::string tenantName;
    // Addresses <account>@<mail domain> name the mailbox of that account; none: no address
    // does but the users file's.
    std::vector<std::string> mailDomains;
    std::filesystem::path usersFile;  // the tenant's users (Tenant.h); empty: none listed

    // The one registered application: its client id, its client secret (none: no secret
    // accepted) and its certificate (PEM, public; none: no assertion accepted).
    std::string clientId;
    std::string clientSecret;
    std::filesystem::path clientCertificate;
    // Admin consent to the application's Graph permissions not given: every Graph request
    // answers 403.
    bool noConsent = false;
    int tokenLifetimeSeconds = 3599;

    GraphSettings graph;
    // Graph requests that carry an accepted token (each request inside a $batch counts as
    // one, the $batch itself not) numbered from 1: the first `throttleFirst`, and every
    // `throttleEvery`th, answer 429; the first `unavailableFirst` after those answer 503; both with
    // Retry-After.
    int throttleFirst = 0;
    int throttleEvery = 0;
    int unavailableFirst = 0;
    // $batch requests (with an accepted token) numbered from 1: the first `throttleBatches` are
    // answered 429 as a whole, the next `unavailableBatches` 503, with Retry-After, none of their
    // requests served (the $batch request itself counts against the service's limits).
    int throttleBatches = 0;
    int unavailableBatches = 0;
    // The $batch request of this number (from 1, with an accepted token) has its connection
    // closed without an answer, as a connection lost on the way (0: none).
    int cutBatch = 0;
    // Token requests (POST to the token endpoint) numbered from 1: the first
    // `unavailableTokens`, and every `unavailableTokenEvery`th, answer 503 with Retry-After, as
    // the identity platform does when it sheds load; the first `cutTokens` after those have
    // their connection closed without an answer.
    int unavailableTokens = 0;
    int unavailableTokenEvery = 0;
    int cutTokens = 0;
    int retryAfterSeconds = 1;
    int delayMs = 0;  // every HTTP request waits this long before its answer
    // After this many HTTP requests every further connection is closed without an answer
    // (0: never).
    int vanishAfter = 0;
    // Users page N (1 the first) fails each time it is asked for: "503" or "cut" (the
    // connection closed without an answer; a $batch answers 503 inside instead).
    int failUsersPage = 0;
    std::string failUsersPageMode = "503";
    // Users page N (1 the first) carries a next link that a client must not follow:
    // "elsewhere" (the same path on another host) or "back" (the link to the second page).
    int badNextLinkPage = 0;
    std::string badNextLinkMode = "elsewhere";
    // A $batch answers its requests in the reverse order (Graph does not keep the order).
    bool reverseBatch = false;
    // One line per HTTP request and per request inside a $batch, none when empty:
    // "<UTC time> <method> <path> <status>[ credential=secret|certificate|none]" and
    // "<UTC time>  batch:<id> <method> <path> <status>". Never a header's value, a query,
    // a token, a secret or an assertion.
    std::filesystem::path requestLog;
};

class Emulator {
public:
    // Opens the database and the files, starts listening; throws std::runtime_error with the
    // reason when it cannot.
    explicit Emulator(Options options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    int Port() const { return m_port; }
    // The HTTP requests it has been sent so far.
    long Requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace velmoran::graphemulator
