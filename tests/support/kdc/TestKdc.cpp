#include "tests/support/kdc/TestKdc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "tools/process/Spawn.h"

namespace velmoran::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKdc = "/usr/sbin/krb5kdc";
constexpr const char* kKdbUtil = "/usr/sbin/kdb5_util";
constexpr const char* kKadminLocal = "/usr/sbin/kadmin.local";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A port free now for both UDP and TCP on 127.0.0.1. Another process may take it before the
// KDC binds it; the caller retries the start in that case.
int FreeUdpAndTcpPort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        int port = 0;
        if (tcp >= 0 && udp >= 0 &&
            ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
            const sockaddr_in same = Loopback(port);
            if (::bind(udp, reinterpret_cast<const sockaddr*>(&same), sizeof same) != 0) port = 0;
        }
        if (tcp >= 0) ::close(tcp);
        if (udp >= 0) ::close(udp);
        if (port != 0) return port;
    }
    throw std::runtime_error("cannot find a free port");
}

bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string RandomSecret() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string secret;
    for (int i = 0; i < 32; ++i) secret += kAlphabet[device() % (sizeof kAlphabet - 1)];
    return secret;
}

// Starts `args` (no shell) with the environment `env`, standard input from `input` (or
// /dev/null), standard output and error appended to `logFile`.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& input, const fs::path& logFile, bool dieWithParent) {
    return process::Spawn(args, {env, input, logFile, dieWithParent});
}

int Wait(pid_t pid) {
    return process::WaitForExit(pid);
}

}  // namespace

TestKdc::TestKdc(KdcOptions options) : m_options(std::move(options)) {
    try {
        // The database does not depend on the port, so it is made once.
        m_port = FreeUdpAndTcpPort();
        WriteProfiles();
        MakeRealm();
        for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
            if (attempt > 0) {
                m_port = FreeUdpAndTcpPort();
                WriteProfiles();
            }
            if (!Launch()) Stop();
        }
        if (m_pid < 0) throw std::runtime_error("krb5kdc did not start; log:\n" + ReadLog());
    } catch (...) {
        Stop();
        throw;
    }
}

TestKdc::~TestKdc() {
    Stop();
}

std::vector<std::string> TestKdc::Environment() const {
    // The programs get their settings from here and nothing from the test's environment
    // (which may point the resolver or Kerberos elsewhere), except the path.
    std::vector<std::string> env = {
        "KRB5_CONFIG=" + ClientProfile().string(),
        "KRB5_KDC_PROFILE=" + (m_dir / "kdc.conf").string(),
        "KRB5CCNAME=MEMORY:kdc",
        "KRB5RCACHEDIR=" + m_dir.Path().string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    return env;
}

void TestKdc::WriteProfiles() {
    const std::string listen = "127.0.0.1:" + std::to_string(m_port);
    const std::string& realm = m_options.realm;
    WriteText(
        m_dir / "kdc.conf",
        "[kdcdefaults]\n"
        " kdc_listen = " +
            listen +
            "\n"
            " kdc_tcp_listen = " +
            listen +
            "\n"
            "[realms]\n " +
            realm +
            " = {\n"
            "  database_name = " +
            (m_dir / "principal").string() +
            "\n"
            "  key_stash_file = " +
            (m_dir / "stash").string() +
            "\n"
            "  acl_file = " +
            (m_dir / "kadm5.acl").string() +
            "\n"
            "  kdc_listen = " +
            listen +
            "\n"
            "  kdc_tcp_listen = " +
            listen +
            "\n"
            "  supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
            "  default_principal_flags = +preauth\n"
            " }\n"
            "[logging]\n"
            " kdc = FILE:" +
            (m_dir / "kdc.log").string() + "\n");
    WriteText(m_dir / "krb5.conf",
              "[libdefaults]\n"
              " default_realm = " +
                  realm +
                  "\n"
                  " dns_lookup_kdc = false\n"
                  " dns_lookup_realm = false\n"
                  " rdns = false\n"
                  " dns_canonicalize_hostname = false\n"
                  "[realms]\n " +
                  realm +
                  " = {\n"
                  "  kdc = " +
                  listen +
                  "\n"
                  " }\n");
}

void TestKdc::MakeRealm() {
    const fs::path log = m_dir / "setup.log";
    // A random master password: the stash file is what the KDC reads.
    if (Wait(Spawn({kKdbUtil, "create", "-s", "-r", m_options.realm, "-P", RandomSecret()},
                   Environment(), {}, log, false)) != 0) {
        throw std::runtime_error("kdb5_util create failed:\n" + ReadFileBytes(log));
    }
    const std::string host = m_options.serviceHost;
    const std::string password = kPassword;
    Admin({
        "addprinc -pw " + password + " " + kAdministrator,
        "addprinc -pw " + password + " -allow_tix " + kDisabled,
        "addprinc -pw " + password + " -pwexpire \"1/1/2000\" " + kExpired,
        "addprinc -randkey ldap/" + host,
        "addprinc -randkey HTTP/" + host,
        "ktadd -k " + LdapKeytab().string() + " ldap/" + host,
        "ktadd -k " + HttpKeytab().string() + " HTTP/" + host,
    });
    if (!fs::exists(LdapKeytab()) || !fs::exists(HttpKeytab())) {
        throw std::runtime_error("kadmin.local made no keytab:\n" + ReadFileBytes(log));
    }
}

void TestKdc::Admin(const std::vector<std::string>& requests) {
    const fs::path input = m_dir / "kadmin.in";
    std::string text;
    for (const auto& r : requests) text += r + "\n";
    WriteText(input, text);
    const fs::path log = m_dir / "setup.log";
    const int rc =
        Wait(Spawn({kKadminLocal, "-r", m_options.realm}, Environment(), input, log, false));
    fs::remove(input);
    if (rc != 0) throw std::runtime_error("kadmin.local failed:\n" + ReadFileBytes(log));
}

std::string FakeClockLibrary() {
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
        const fs::path library = fs::path(dir) / "faketime" / "libfaketime.so.1";
        if (fs::exists(library)) return library.string();
    }
    return {};
}

bool TestKdc::Launch() {
    std::vector<std::string> env = Environment();
    if (!m_options.clockOffset.empty()) {
        const std::string library = FakeClockLibrary();
        if (library.empty()) throw std::runtime_error("libfaketime is not installed");
        env.push_back("LD_PRELOAD=" + library);
        env.push_back("FAKETIME=" + m_options.clockOffset);
    }
    // -n keeps the KDC in the foreground, so its PID is ours to stop.
    m_pid = Spawn({kKdc, "-n", "-r", m_options.realm}, env, {}, m_dir / "kdc.out", true);
    if (m_pid < 0) return false;
    // Readiness is polled, not assumed: bounded, and ended early when the KDC has exited. It
    // opens its UDP and TCP sockets together, so an accepted TCP connection means both.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        if (CanConnect(m_port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string TestKdc::ReadLog() const {
    return ReadFileBytes(m_dir / "kdc.log") + ReadFileBytes(m_dir / "kdc.out");
}

void TestKdc::Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

void TestKdc::Freeze() {
    if (m_pid > 0) ::kill(m_pid, SIGSTOP);
}

void TestKdc::Thaw() {
    if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

SilentKdc::SilentKdc() {
    m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_tcp < 0 || m_udp < 0 ||
        ::bind(m_tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_tcp, 16) != 0 ||
        ::getsockname(m_tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::bind(m_udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Close();
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
}

bool SilentKdc::Asked() const {
    pollfd p{m_udp, POLLIN, 0};
    return m_udp >= 0 && ::poll(&p, 1, 0) > 0;
}

void SilentKdc::Close() {
    if (m_tcp >= 0) ::close(m_tcp);
    if (m_udp >= 0) ::close(m_udp);
    m_tcp = m_udp = -1;
}

std::set<std::string> CredentialCacheFilesInTmp() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("krb5cc")) names.insert(name);
    }
    return names;
}

}  // namespace velmoran::testing
