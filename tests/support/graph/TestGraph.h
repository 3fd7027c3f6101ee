#pragma once
// A real Graph emulator (tools/graphemulator) for tests: a throw-away CA and server
// certificate, the application's RSA key and self-signed certificate (and a second pair the
// tenant does not know) made with openssl at start, the program started on 127.0.0.1 with the
// given server database, tenant and switches, stopped by PID when the object goes (and killed
// by the kernel if the test process dies).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/process/ServerProcess.h"

namespace velmoran::testing {

struct GraphOptions {
    std::filesystem::path database;
    std::string tenantId = "5d1f8a3c-2b7e-4f60-9c14-8a2e6b0d3f71";
    std::string tenantName = "velmorantest.onmicrosoft.com";
    std::string clientId = "8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47";
    // Empty: the application has no secret. Written to a file of the fixture's own (0600).
    std::string clientSecret = "Vq8~s3cr3t.emulator-Only_0042";
    // The application's certificate is registered with the tenant; `clientCertificateDays` 0
    // makes one that has already expired.
    bool registerCertificate = true;
    int clientCertificateDays = 2;
    // Addresses <account>@<each of these> name mailboxes.
    std::vector<std::string> mailDomains;
    // The tenant's users file (JSON, see tools/graphemulator/Tenant.h); empty: none.
    std::string usersJson;
    bool noConsent = false;
    int tokenLifetimeSeconds = 0;  // 0: the emulator's default
    int throttleFirst = 0;
    int throttleEvery = 0;
    int unavailable = 0;
    int throttleBatches = 0;     // whole $batch requests answered 429
    int unavailableBatches = 0;  // then 503
    int cutBatch = 0;            // this $batch's connection closed without an answer
    int unavailableTokens = 0;   // the first token requests answered 503
    int unavailableTokenEvery = 0;
    int cutTokens = 0;           // the token requests after those closed without an answer
    int retryAfterSeconds = -1;  // -1: the emulator's default
    int delayMs = 0;
    int vanishAfter = 0;
    int usersPageSize = 0;  // 0: the emulator's default
    int failUsersPage = 0;
    std::string failUsersPageMode;  // "503" or "cut"; empty: the emulator's default
    int badNextLinkPage = 0;
    std::string badNextLinkMode;  // "elsewhere" or "back"; empty: the emulator's default
    std::vector<std::string> notEnabledFor;
    std::vector<std::string> accessDeniedFor;
    bool reverseBatch = false;
    // Names in the server certificate besides IP:127.0.0.1.
    std::vector<std::string> certificateNames = {"localhost"};
};

// Options whose server database holds no mailbox (made once per test program), for tests that
// ask nothing of the mailboxes: the sign-in, the HTTP engine.
GraphOptions OptionsWithoutMailboxes();

class TestGraph {
public:
    // Throws std::runtime_error with the reason (and the emulator's output) when it cannot
    // start.
    explicit TestGraph(GraphOptions options);
    ~TestGraph();
    TestGraph(const TestGraph&) = delete;
    TestGraph& operator=(const TestGraph&) = delete;

    int Port() const { return m_process->Port(); }
    // "https://localhost:<port>": both the login base (VELMORAN_M365_LOGIN_URL) and the Graph
    // base (VELMORAN_GRAPH_URL).
    std::string BaseUrl() const;
    // BaseUrl() + "/<tenant id>/oauth2/v2.0/token": the token endpoint and the audience of a
    // client assertion.
    std::string TokenUrl() const;
    // The CA certificate that signed the server's.
    const std::filesystem::path& CaFile() const { return m_caFile; }
    const GraphOptions& Options() const { return m_options; }
    // The application's private key and certificate (PEM), and a pair the tenant does not
    // know.
    std::filesystem::path ClientKeyFile() const { return m_dir / "client.key"; }
    std::filesystem::path ClientCertificateFile() const { return m_dir / "client.pem"; }
    std::filesystem::path OtherKeyFile() const { return m_dir / "other.key"; }
    std::filesystem::path OtherCertificateFile() const { return m_dir / "other.pem"; }
    pid_t Pid() const { return m_process->Pid(); }
    // The request log so far, one entry per request and per request inside a $batch.
    std::vector<std::string> RequestLog() const;
    // The whole log file, for searching it.
    std::string RequestLogText() const;
    // The emulator's own output (errors).
    std::string Output() const;
    // Stops the emulator; waits until the process is gone. Idempotent.
    void Stop();

private:
    void MakeCertificates();

    GraphOptions m_options;
    TempDir m_dir;
    std::filesystem::path m_caFile;
    std::optional<process::ServerProcess> m_process;
};

// For a test's life: VELMORAN_M365_LOGIN_URL and VELMORAN_GRAPH_URL = the emulator's base
// address and SSL_CERT_FILE = its CA, the previous values back when it goes.
class GraphEnvironment {
public:
    explicit GraphEnvironment(const TestGraph& graph);
    ~GraphEnvironment();
    GraphEnvironment(const GraphEnvironment&) = delete;
    GraphEnvironment& operator=(const GraphEnvironment&) = delete;

private:
    std::optional<std::string> m_login;
    std::optional<std::string> m_graph;
    std::optional<std::string> m_certFile;
};

// $XDG_CONFIG_HOME pointed at a folder of the test's own for the object's life: no
// microsoft365.conf in it until WriteSecretConfig writes one.
class M365ConfigHome {
public:
    M365ConfigHome();
    ~M365ConfigHome();
    M365ConfigHome(const M365ConfigHome&) = delete;
    M365ConfigHome& operator=(const M365ConfigHome&) = delete;

    // microsoft365.conf with the emulator's tenant and application, the secret in a 0600 file.
    // Throws std::runtime_error when a file cannot be written.
    void WriteSecretConfig(const GraphOptions& options);
    // The same for another tenant, application or secret.
    void WriteSecretConfig(const std::string& tenant, const std::string& clientId,
                           const std::string& secret);
    // With the emulator's application certificate and a 0600 copy of its key instead.
    void WriteCertificateConfig(const TestGraph& graph);
    const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    std::filesystem::path Folder() const;
    TempDir m_dir;
    std::optional<std::string> m_saved;
};

}  // namespace velmoran::testing
