#pragma once
// An Exchange server for tests and the demo: POX Autodiscover and EWS over HTTPS on
// 127.0.0.1, answered from a server database (platform/emulatedserver) opened read-only, with
// the sign-in of an on-premises EWS virtual directory (Windows authentication: Negotiate with
// Kerberos and NTLM; Basic when switched on) and switches that make it fail the way a real
// server or network does. Built on libmicrohttpd (a thread per connection, so a slow
// answer holds up no other) with its GnuTLS support.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"
#include "tools/exchangeemulator/Accounts.h"
#include "tools/exchangeemulator/EwsProtocol.h"

namespace velmoran::exchangeemulator {

// The schemes a 401 offers (in this order) and the server takes.
struct AuthSchemes {
    bool negotiate = false;
    bool ntlm = false;
    bool basic = false;
};

// "negotiate", "ntlm" and "basic" joined by ',' or '+' (e.g. "negotiate,ntlm"), or "both"
// (Negotiate and Basic); false when the text is none of these.
bool ParseAuthSchemes(std::string_view text, AuthSchemes& out);

struct Options {
    std::filesystem::path database;
    std::filesystem::path certFile;  // PEM, the server's certificate (its chain after it)
    std::filesystem::path keyFile;   // PEM, its private key
    int port = 0;                    // 0: any free port
    // The host of HTTP/<serviceHost> in the keytab, the Basic realm, and the computer NTLM's
    // target information names.
    std::string serviceHost = "localhost";
    std::filesystem::path keytab;  // Kerberos with the keys of this keytab
    // Basic and NTLM: account (compared without case) -> password.
    std::map<std::string, std::string> basicPasswords;
    // The domain whose accounts sign in (empty DNS name: the mail domain; empty NetBIOS name:
    // the DNS name's first label in capitals).
    AccountDomain domain{"", ""};
    // Default: Negotiate and NTLM, as an on-premises EWS virtual directory offers them. There
    // Negotiate is offered even without a keytab (a server with no HTTP/ service principal
    // still offers it); a Kerberos token is then refused. Named explicitly, Negotiate needs
    // the keytab and NTLM and Basic the passwords.
    std::optional<AuthSchemes> auth;
    // The WWW-Authenticate values a 401 carries, one header each, sent as given (empty: one per
    // scheme of the auth mode). Only the schemes of the auth mode are ever accepted.
    std::vector<std::string> challengeHeaders;
    // protocol.externalUrl empty: "https://<externalHost, else serviceHost>:<the port
    // listened on>".
    ProtocolSettings protocol;
    std::string externalHost;
    int busy = 0;               // the first N EWS requests answer ErrorServerBusy
    int busyBackOffMs = 100;    // the back-off they give
    int unavailable = 0;        // the first N requests answer HTTP 503
    int retryAfterSeconds = 1;  // the Retry-After of a 503
    int delayMs = 0;            // every request waits this long before its answer
    int drop = 0;               // every Nth request's connection is closed without an answer
    // After this many requests the server is gone: the next request is not answered and the
    // process ends, its listener and open connections closed by the system (0: never).
    int vanishAfter = 0;
    // Requests naming one of these (an Autodiscover LegacyDN or e-mail address, an EWS target
    // SMTP address) get malformed XML, an answer cut off half-way, or one of 17 MiB.
    std::vector<std::string> malformedFor;
    std::vector<std::string> cutFor;
    std::vector<std::string> hugeFor;
    // EWS requests naming one of these are throttled every time (ErrorServerBusy with the
    // back-off above), as Exchange throttles a mailbox's own budget.
    std::vector<std::string> busyFor;
    // Requests naming one of these are held this long before their answer, past any other.
    std::vector<std::string> slowFor;
    int slowMs = 5000;
    // One line per request, none when empty: "<UTC time> <method> <path> <operation>
    // auth=yes|no <status>[-cut|-huge|-malformed]|dropped|vanished mailbox=<what the request
    // named>[ access=impersonate|delegate] scheme=negotiate|ntlm|basic|none" (blanks in
    // client-given text become '_'; the access part on EWS requests that name a mailbox; the
    // scheme the request's Authorization header used, or the one that signed its connection
    // in). Never a header's value.
    std::filesystem::path requestLog;
};

// Reads `account:password` lines (blank lines and lines starting with '#' skipped). Throws
// std::runtime_error when the file cannot be read or a line has no colon.
std::map<std::string, std::string> ReadPasswordFile(const std::filesystem::path& file);

class Emulator {
public:
    // Opens the database, loads the certificate and starts listening; throws
    // std::runtime_error with the reason when it cannot.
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

}  // namespace velmoran::exchangeemulator
