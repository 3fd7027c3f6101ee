#pragma once
// A private MIT Kerberos KDC on 127.0.0.1 for tests: Debian's krb5kdc with a throw-away realm
// and database in a temporary directory, configured through KRB5_KDC_PROFILE and KRB5_CONFIG
// in its own environment only (this process's Kerberos settings are left alone). The KDC
// answers on one free port over UDP and TCP, and is stopped by PID when the object goes (and
// killed by the kernel if the test process dies).
//
// The principals, all in Realm():
//   administrator        password kPassword
//   disabled             password kPassword, tickets not allowed
//   expired              password kPassword, password expired
//   ldap/<service host>  random key, in LdapKeytab()
//   HTTP/<service host>  random key, in HttpKeytab()
// Every principal needs pre-authentication, as in Active Directory, so a wrong password is
// told apart from a broken reply.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace velmoran::testing {

struct KdcOptions {
    std::string realm = "EXAMPLE.TEST";
    // The host of the directory and web services, named in their service principals.
    std::string serviceHost = "dc1.example.test";
    // The KDC's clock set off from this machine's by this much (libfaketime's offset, such as
    // "+1d"); empty: the machine's own. A test that sets it needs FakeClockLibrary().
    std::string clockOffset{};
};

// libfaketime, which sets a program's clock off; empty when it is not installed.
std::string FakeClockLibrary();

class TestKdc {
public:
    static constexpr const char* kAdministrator = "administrator";
    static constexpr const char* kDisabled = "disabled";
    static constexpr const char* kExpired = "expired";
    static constexpr const char* kPassword = "Kdc-Secret-1";

    // Makes the realm and starts the KDC; throws std::runtime_error with the reason when it
    // cannot.
    explicit TestKdc(KdcOptions options = {});
    ~TestKdc();
    TestKdc(const TestKdc&) = delete;
    TestKdc& operator=(const TestKdc&) = delete;

    const std::string& Realm() const { return m_options.realm; }
    const std::string& ServiceHost() const { return m_options.serviceHost; }
    // The KDC listens on this port of 127.0.0.1, UDP and TCP.
    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    std::filesystem::path LdapKeytab() const { return m_dir / "ldap.keytab"; }
    std::filesystem::path HttpKeytab() const { return m_dir / "http.keytab"; }
    // A client profile naming this KDC directly (no DNS), for programs run by a test.
    std::filesystem::path ClientProfile() const { return m_dir / "krb5.conf"; }
    const std::filesystem::path& Directory() const { return m_dir.Path(); }
    // The KDC's log: one line per request it answered (AS_REQ, TGS_REQ with the outcome).
    std::string ReadLog() const;

    // Runs kadmin.local on this realm's database with the given requests, one per line.
    void Admin(const std::vector<std::string>& requests);

    // Stops the KDC (a KDC that is down); waits until the process is gone. Idempotent.
    void Stop();
    // Freezes the KDC (SIGSTOP) into one that takes every request and answers none: its
    // sockets stay open, the kernel queues the datagrams and completes the TCP handshakes.
    // Thaw lets it answer what it was sent meanwhile. Stop works on a frozen KDC.
    void Freeze();
    void Thaw();

private:
    void WriteProfiles();
    void MakeRealm();
    bool Launch();
    std::vector<std::string> Environment() const;

    KdcOptions m_options;
    TempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A KDC that takes every request and never answers: a UDP socket nobody reads and a TCP
// socket whose connections the kernel accepts and nobody serves.
class SilentKdc {
public:
    SilentKdc();
    ~SilentKdc() { Close(); }
    SilentKdc(const SilentKdc&) = delete;
    SilentKdc& operator=(const SilentKdc&) = delete;
    int Port() const { return m_port; }
    // A request has arrived (and is left unanswered).
    bool Asked() const;
    void Close();

private:
    int m_tcp = -1;
    int m_udp = -1;
    int m_port = 0;
};

// The names of the credential cache files in /tmp (krb5cc*), to prove a test left none.
std::set<std::string> CredentialCacheFilesInTmp();

}  // namespace velmoran::testing
