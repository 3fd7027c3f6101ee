#pragma once
// A real Exchange emulator (tools/exchangeemulator) for tests: a throw-away CA and server
// certificate made with openssl at start, the program started on 127.0.0.1 with the given
// server database and switches, stopped by PID when the object goes (and killed by the kernel
// if the test process dies).

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/process/ServerProcess.h"

namespace velmoran::testing {

struct ExchangeOptions {
    std::filesystem::path database;
    // The emulator's --auth: "negotiate", "ntlm" and "basic" joined by ',' ("negotiate,ntlm"
    // is an on-premises server's default), or "both" (negotiate,basic). Empty: Basic for the
    // passwords and Negotiate for the keytab, whichever are given. "default": the emulator's
    // own default (negotiate,ntlm).
    std::string auth;
    // Basic and NTLM: account -> password (written to a file of the fixture's own).
    std::map<std::string, std::string> basicPasswords;
    // The accounts' domain (empty: the emulator's defaults, VELMORAN and the mail domain).
    std::string netbiosDomain;
    std::string dnsDomain;
    // Negotiate: the keytab of HTTP/<serviceHost>.
    std::filesystem::path keytab;
    std::string serviceHost = "localhost";
    // Names in the server certificate besides IP:127.0.0.1 (a test of a host mismatch gives
    // another name).
    std::vector<std::string> certificateNames = {"localhost"};
    // The host of the EwsUrl Autodiscover hands out, with the port listened on (empty: the
    // first certificate name, else the service host); externalUrl: the whole base instead.
    std::string externalHost;
    std::string externalUrl;
    std::string mailDomain;  // empty: the emulator's default, velmoran.test
    // Impersonation refused to everyone with ErrorImpersonationDenied (the same as
    // impersonationRefusalCode = "ErrorImpersonationDenied" with no mailboxes listed).
    bool denyImpersonation = false;
    // "ErrorImpersonateUserDenied", "ErrorImpersonationDenied" or "ErrorImpersonationFailed"
    // (empty: allowed), for the mailboxes listed (primary SMTP address or legacyExchangeDN);
    // no mailbox listed: for every mailbox. Delegate access keeps working.
    std::string impersonationRefusalCode;
    std::vector<std::string> impersonationRefusedFor;
    // The WWW-Authenticate values of a 401, one header each, sent as given (empty: from the
    // auth mode). Only the schemes the emulator has are accepted whatever these offer.
    std::vector<std::string> challengeHeaders;
    // FindFolder answers at most this many folders a request (0: all at once).
    int folderPageSize = 0;
    // After this many requests the emulator is gone: listener and connections closed (0: never).
    int vanishAfter = 0;
    // A typed SearchFolder among each root's children.
    bool searchFolderInRoot = false;
    // Hex values (property tags) written in lower case.
    bool lowerCaseHexTags = false;
    int busy = 0;
    int busyBackOffMs = -1;  // -1: the emulator's default
    int unavailable = 0;
    int retryAfterSeconds = -1;
    int delayMs = 0;
    int drop = 0;
    std::vector<std::string> malformedFor;
    std::vector<std::string> cutFor;
    std::vector<std::string> hugeFor;
    std::vector<std::string> nonPrimaryFor;
    std::vector<std::string> moveInProgressFor;
    // EWS requests naming these are throttled every time (ErrorServerBusy, busyBackOffMs).
    std::vector<std::string> busyFor;
    // Requests naming these are held slowMs (-1: the emulator's default) before their answer.
    std::vector<std::string> slowFor;
    int slowMs = -1;
    // Autodiscover of these mailboxes (LegacyDN or e-mail address -> target) redirects:
    // Action redirectAddr to the address, or redirectUrl to the URL ("/path": on the emulator).
    std::vector<std::pair<std::string, std::string>> redirectAddrFor;
    std::vector<std::pair<std::string, std::string>> redirectUrlFor;
    // Added to the emulator's environment ("NAME=value"), e.g. KRB5_CONFIG.
    std::vector<std::string> environment;
};

class TestExchange {
public:
    // Throws std::runtime_error with the reason (and the emulator's output) when it cannot
    // start.
    explicit TestExchange(ExchangeOptions options);
    ~TestExchange();
    TestExchange(const TestExchange&) = delete;
    TestExchange& operator=(const TestExchange&) = delete;

    int Port() const { return m_process->Port(); }
    // "https://localhost:<port>"
    std::string BaseUrl() const;
    // The CA certificate that signed the server's.
    const std::filesystem::path& CaFile() const { return m_caFile; }
    pid_t Pid() const { return m_process->Pid(); }
    // The request log so far, one entry per request (method path operation auth=... status
    // mailbox=...).
    std::vector<std::string> RequestLog() const;
    // The emulator's own output (errors).
    std::string Output() const;
    // Stops the emulator; waits until the process is gone. Idempotent.
    void Stop();

private:
    void MakeCertificates();

    ExchangeOptions m_options;
    TempDir m_dir;
    std::filesystem::path m_caFile;
    std::optional<process::ServerProcess> m_process;
};

// For a test's life: VELMORAN_EXCHANGE_URL = the emulator's base address and SSL_CERT_FILE =
// its CA, the previous values back when it goes.
class ExchangeEnvironment {
public:
    explicit ExchangeEnvironment(const TestExchange& exchange);
    ~ExchangeEnvironment();
    ExchangeEnvironment(const ExchangeEnvironment&) = delete;
    ExchangeEnvironment& operator=(const ExchangeEnvironment&) = delete;

private:
    std::optional<std::string> m_url;
    std::optional<std::string> m_certFile;
};

}  // namespace velmoran::testing
