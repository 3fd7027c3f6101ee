#include "tests/support/exchange/TestExchange.h"

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "tests/support/EnvironmentVariables.h"
#include "tools/process/Spawn.h"
#include "tools/testca/TestCa.h"

#ifndef VELMORAN_EXCHANGE_EMULATOR
#error "VELMORAN_EXCHANGE_EMULATOR must name the exchange-emulator program"
#endif

namespace velmoran::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStartLimit{10};

}  // namespace

TestExchange::TestExchange(ExchangeOptions options) : m_options(std::move(options)) {
    MakeCertificates();
    std::vector<std::string> args = {VELMORAN_EXCHANGE_EMULATOR,
                                     "--database",
                                     m_options.database.string(),
                                     "--cert",
                                     (m_dir / "server.pem").string(),
                                     "--key",
                                     (m_dir / "server.key").string(),
                                     "--service-host",
                                     m_options.serviceHost,
                                     "--request-log",
                                     (m_dir / "requests.log").string()};
    auto add = [&](const std::string& name, const std::string& value) {
        args.push_back(name);
        args.push_back(value);
    };
    if (m_options.auth == "default") {
        // The emulator's own default.
    } else if (!m_options.auth.empty()) {
        add("--auth", m_options.auth);
    } else {
        const bool passwords = !m_options.basicPasswords.empty();
        const bool keytab = !m_options.keytab.empty();
        add("--auth", passwords && keytab ? "negotiate,basic" : (keytab ? "negotiate" : "basic"));
    }
    if (!m_options.externalUrl.empty()) {
        add("--external-url", m_options.externalUrl);
    } else if (!m_options.externalHost.empty()) {
        add("--external-host", m_options.externalHost);
    } else if (!m_options.certificateNames.empty()) {
        add("--external-host", m_options.certificateNames.front());
    }
    if (!m_options.netbiosDomain.empty()) add("--domain", m_options.netbiosDomain);
    if (!m_options.dnsDomain.empty()) add("--dns-domain", m_options.dnsDomain);
    if (!m_options.basicPasswords.empty()) {
        std::string text;
        for (const auto& [account, password] : m_options.basicPasswords)
            text += account + ":" + password + "\n";
        WriteFileBytes(m_dir / "passwords", text);
        ::chmod((m_dir / "passwords").c_str(), 0600);
        add("--basic-passwords", (m_dir / "passwords").string());
    }
    if (!m_options.keytab.empty()) add("--keytab", m_options.keytab.string());
    if (!m_options.mailDomain.empty()) add("--mail-domain", m_options.mailDomain);
    if (m_options.denyImpersonation) args.push_back("--deny-impersonation");
    if (!m_options.impersonationRefusalCode.empty())
        add("--impersonation-refusal", m_options.impersonationRefusalCode);
    for (const auto& x : m_options.impersonationRefusedFor) add("--impersonation-refused-for", x);
    for (const auto& x : m_options.challengeHeaders) add("--challenge", x);
    if (m_options.folderPageSize > 0)
        add("--folder-page-size", std::to_string(m_options.folderPageSize));
    if (m_options.vanishAfter > 0) add("--vanish-after", std::to_string(m_options.vanishAfter));
    if (m_options.searchFolderInRoot) args.push_back("--search-folder-in-root");
    if (m_options.lowerCaseHexTags) args.push_back("--lower-case-hex-tags");
    if (m_options.busy > 0) add("--busy", std::to_string(m_options.busy));
    if (m_options.busyBackOffMs >= 0)
        add("--busy-backoff", std::to_string(m_options.busyBackOffMs));
    if (m_options.unavailable > 0) add("--unavailable", std::to_string(m_options.unavailable));
    if (m_options.retryAfterSeconds >= 0)
        add("--retry-after", std::to_string(m_options.retryAfterSeconds));
    if (m_options.delayMs > 0) add("--delay", std::to_string(m_options.delayMs));
    if (m_options.drop > 0) add("--drop", std::to_string(m_options.drop));
    for (const auto& x : m_options.malformedFor) add("--malformed-for", x);
    for (const auto& x : m_options.cutFor) add("--cut-for", x);
    for (const auto& x : m_options.hugeFor) add("--huge-for", x);
    for (const auto& x : m_options.nonPrimaryFor) add("--non-primary-for", x);
    for (const auto& x : m_options.moveInProgressFor) add("--move-in-progress-for", x);
    for (const auto& x : m_options.busyFor) add("--busy-for", x);
    for (const auto& x : m_options.slowFor) add("--slow-for", x);
    if (m_options.slowMs >= 0) add("--slow", std::to_string(m_options.slowMs));
    for (const auto& [name, address] : m_options.redirectAddrFor)
        args.insert(args.end(), {"--redirect-addr-for", name, address});
    for (const auto& [name, url] : m_options.redirectUrlFor)
        args.insert(args.end(), {"--redirect-url-for", name, url});
    // The Kerberos replay cache goes beside the certificates, not to the machine's /var/tmp.
    std::vector<std::string> env = {"KRB5RCACHEDIR=" + m_dir.Path().string()};
    for (const auto& e : m_options.environment) env.push_back(e);
    process::ChildSetup setup;
    setup.environment = process::EnvironmentWith(env);
    setup.log = m_dir / "emulator.out";
    setup.dieWithParent = true;
    m_process.emplace(args, setup, kStartLimit);
}

TestExchange::~TestExchange() {
    Stop();
}

std::string TestExchange::BaseUrl() const {
    return "https://localhost:" + std::to_string(Port());
}

std::vector<std::string> TestExchange::RequestLog() const {
    std::istringstream in(ReadFileBytes(m_dir / "requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string TestExchange::Output() const {
    return ReadFileBytes(m_dir / "emulator.out");
}

void TestExchange::MakeCertificates() {
    const std::string subject = m_options.certificateNames.empty()
                                    ? std::string("127.0.0.1")
                                    : m_options.certificateNames.front();
    m_caFile = testca::MakeServerCertificate(
        {m_dir.Path(), "Velmoran Test Exchange CA", subject, m_options.certificateNames});
}

void TestExchange::Stop() {
    if (m_process) m_process->Stop();
}

ExchangeEnvironment::ExchangeEnvironment(const TestExchange& exchange)
    : m_url(GetEnv("VELMORAN_EXCHANGE_URL")), m_certFile(GetEnv("SSL_CERT_FILE")) {
    ::setenv("VELMORAN_EXCHANGE_URL", exchange.BaseUrl().c_str(), 1);
    ::setenv("SSL_CERT_FILE", exchange.CaFile().c_str(), 1);
}

ExchangeEnvironment::~ExchangeEnvironment() {
    RestoreEnv("VELMORAN_EXCHANGE_URL", m_url);
    RestoreEnv("SSL_CERT_FILE", m_certFile);
}

}  // namespace velmoran::testing
