#include "tests/support/graph/TestGraph.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/emulatedserver/ServerDatabase.h"
#include "tests/support/EnvironmentVariables.h"
#include "tools/process/Spawn.h"
#include "tools/testca/TestCa.h"

#ifndef VELMORAN_GRAPH_EMULATOR
#error "VELMORAN_GRAPH_EMULATOR must name the graph-emulator program"
#endif

namespace velmoran::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStartLimit{10};

// An RSA key and a self-signed certificate valid from `fromDays` to `toDays` days from now
// (both may be in the past), as an application registers one with its tenant.
void MakeClientCertificate(const fs::path& keyFile, const fs::path& certFile, long fromDays,
                           long toDays) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Velmoran Test App"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    FILE* k = ok ? std::fopen(keyFile.c_str(), "wb") : nullptr;
    ok = k && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (k) std::fclose(k);
    FILE* c = ok ? std::fopen(certFile.c_str(), "wb") : nullptr;
    ok = c && PEM_write_X509(c, cert) == 1;
    if (c) std::fclose(c);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("cannot make the application's certificate");
    ::chmod(keyFile.c_str(), 0600);
}

}  // namespace

TestGraph::TestGraph(GraphOptions options) : m_options(std::move(options)) {
    MakeCertificates();
    std::vector<std::string> args = {VELMORAN_GRAPH_EMULATOR,
                                     "--database",
                                     m_options.database.string(),
                                     "--cert",
                                     (m_dir / "server.pem").string(),
                                     "--key",
                                     (m_dir / "server.key").string(),
                                     "--client-id",
                                     m_options.clientId,
                                     "--request-log",
                                     (m_dir / "requests.log").string()};
    auto add = [&](const std::string& name, const std::string& value) {
        args.push_back(name);
        args.push_back(value);
    };
    auto addNumber = [&](const std::string& name, int value, int unset) {
        if (value != unset) add(name, std::to_string(value));
    };
    if (!m_options.tenantId.empty()) add("--tenant-id", m_options.tenantId);
    if (!m_options.tenantName.empty()) add("--tenant-name", m_options.tenantName);
    if (!m_options.clientSecret.empty()) {
        WriteFileBytes(m_dir / "secret", m_options.clientSecret + "\n");
        ::chmod((m_dir / "secret").c_str(), 0600);
        add("--client-secret-file", (m_dir / "secret").string());
    }
    if (m_options.registerCertificate)
        add("--client-certificate", ClientCertificateFile().string());
    for (const auto& d : m_options.mailDomains) add("--mail-domain", d);
    if (!m_options.usersJson.empty()) {
        WriteFileBytes(m_dir / "users.json", m_options.usersJson);
        add("--users", (m_dir / "users.json").string());
    }
    if (m_options.noConsent) args.push_back("--no-consent");
    if (m_options.reverseBatch) args.push_back("--reverse-batch");
    addNumber("--token-lifetime", m_options.tokenLifetimeSeconds, 0);
    addNumber("--throttle-first", m_options.throttleFirst, 0);
    addNumber("--throttle-every", m_options.throttleEvery, 0);
    addNumber("--unavailable", m_options.unavailable, 0);
    addNumber("--throttle-batches", m_options.throttleBatches, 0);
    addNumber("--unavailable-batches", m_options.unavailableBatches, 0);
    addNumber("--cut-batch", m_options.cutBatch, 0);
    addNumber("--unavailable-tokens", m_options.unavailableTokens, 0);
    addNumber("--unavailable-token-every", m_options.unavailableTokenEvery, 0);
    addNumber("--cut-tokens", m_options.cutTokens, 0);
    addNumber("--retry-after", m_options.retryAfterSeconds, -1);
    addNumber("--delay", m_options.delayMs, 0);
    addNumber("--vanish-after", m_options.vanishAfter, 0);
    addNumber("--users-page-size", m_options.usersPageSize, 0);
    addNumber("--fail-users-page", m_options.failUsersPage, 0);
    addNumber("--bad-next-link-page", m_options.badNextLinkPage, 0);
    if (!m_options.badNextLinkMode.empty()) add("--bad-next-link-mode", m_options.badNextLinkMode);
    if (!m_options.failUsersPageMode.empty())
        add("--fail-users-page-mode", m_options.failUsersPageMode);
    for (const auto& x : m_options.notEnabledFor) add("--not-enabled-for", x);
    for (const auto& x : m_options.accessDeniedFor) add("--access-denied-for", x);
    process::ChildSetup setup;
    setup.log = m_dir / "emulator.out";
    setup.dieWithParent = true;
    m_process.emplace(args, setup, kStartLimit);
}

TestGraph::~TestGraph() {
    Stop();
}

std::string TestGraph::BaseUrl() const {
    return "https://localhost:" + std::to_string(Port());
}

std::string TestGraph::TokenUrl() const {
    const std::string& tenant =
        m_options.tenantId.empty() ? m_options.tenantName : m_options.tenantId;
    return BaseUrl() + "/" + tenant + "/oauth2/v2.0/token";
}

std::vector<std::string> TestGraph::RequestLog() const {
    std::istringstream in(RequestLogText());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string TestGraph::RequestLogText() const {
    return fs::exists(m_dir / "requests.log") ? ReadFileBytes(m_dir / "requests.log")
                                              : std::string();
}

std::string TestGraph::Output() const {
    return ReadFileBytes(m_dir / "emulator.out");
}

void TestGraph::MakeCertificates() {
    const std::string subject = m_options.certificateNames.empty()
                                    ? std::string("127.0.0.1")
                                    : m_options.certificateNames.front();
    m_caFile = testca::MakeServerCertificate(
        {m_dir.Path(), "Velmoran Test Graph CA", subject, m_options.certificateNames});
    const long days = m_options.clientCertificateDays;
    MakeClientCertificate(ClientKeyFile(), ClientCertificateFile(), days > 0 ? 0 : -2,
                          days > 0 ? days : -1);
    MakeClientCertificate(OtherKeyFile(), OtherCertificateFile(), 0, 2);
}

void TestGraph::Stop() {
    if (m_process) m_process->Stop();
}

GraphEnvironment::GraphEnvironment(const TestGraph& graph)
    : m_login(GetEnv("VELMORAN_M365_LOGIN_URL")),
      m_graph(GetEnv("VELMORAN_GRAPH_URL")),
      m_certFile(GetEnv("SSL_CERT_FILE")) {
    ::setenv("VELMORAN_M365_LOGIN_URL", graph.BaseUrl().c_str(), 1);
    ::setenv("VELMORAN_GRAPH_URL", graph.BaseUrl().c_str(), 1);
    ::setenv("SSL_CERT_FILE", graph.CaFile().c_str(), 1);
}

GraphEnvironment::~GraphEnvironment() {
    RestoreEnv("VELMORAN_M365_LOGIN_URL", m_login);
    RestoreEnv("VELMORAN_GRAPH_URL", m_graph);
    RestoreEnv("SSL_CERT_FILE", m_certFile);
}

M365ConfigHome::M365ConfigHome() : m_saved(GetEnv("XDG_CONFIG_HOME")) {
    ::setenv("XDG_CONFIG_HOME", m_dir.Path().c_str(), 1);
}

M365ConfigHome::~M365ConfigHome() {
    RestoreEnv("XDG_CONFIG_HOME", m_saved);
}

namespace {

void WritePrivate(const std::filesystem::path& path, const std::string& text) {
    WriteFileBytes(path, text);
    if (::chmod(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make " + path.string() + " private");
}

}  // namespace

std::filesystem::path M365ConfigHome::Folder() const {
    const std::filesystem::path folder = m_dir / "velmoran";
    std::filesystem::create_directories(folder);
    return folder;
}

void M365ConfigHome::WriteSecretConfig(const GraphOptions& options) {
    WriteSecretConfig(options.tenantId, options.clientId, options.clientSecret);
}

void M365ConfigHome::WriteSecretConfig(const std::string& tenant, const std::string& clientId,
                                       const std::string& secret) {
    WritePrivate(Folder() / "secret", secret + "\n");
    WritePrivate(Folder() / "microsoft365.conf", "tenant = " + tenant + "\nclient_id = " +
                                                     clientId + "\nclient_secret_file = secret\n");
}

void M365ConfigHome::WriteCertificateConfig(const TestGraph& graph) {
    WritePrivate(Folder() / "app.key", ReadFileBytes(graph.ClientKeyFile()));
    std::filesystem::copy_file(graph.ClientCertificateFile(), Folder() / "app.pem",
                               std::filesystem::copy_options::overwrite_existing);
    WritePrivate(Folder() / "microsoft365.conf",
                 "tenant = " + graph.Options().tenantId + "\nclient_id = " +
                     graph.Options().clientId + "\ncertificate = app.pem\nprivate_key = app.key\n");
}

GraphOptions OptionsWithoutMailboxes() {
    static TempDir dir;
    static const std::filesystem::path file = [] {
        const std::filesystem::path made = dir / "server.sqlite";
        std::string error;
        auto builder = messaging::ServerBuilder::Create(made, "EXCH01", error);
        if (!builder || !builder->Commit())
            throw std::runtime_error("no server database: " + error);
        return made;
    }();
    GraphOptions options;
    options.database = file;
    return options;
}

}  // namespace velmoran::testing
