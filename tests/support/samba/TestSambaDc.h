#pragma once
// A real Samba Active Directory domain controller for tests: Debian's samba, provisioned with
// samba-tool into a temporary directory of its own (its own smb.conf, never /etc/samba), with
// Samba's security defaults, on the loopback address 127.0.0.2 only, so that its fixed ports
// (DNS 53, Kerberos 88, LDAP 389 and 636, the global catalog's 3268 and 3269) collide with
// nothing. It runs as a process group of its own, stopped by its PID when the object goes (and
// killed by the kernel if the test process dies).
//
// The domain CORP (DNS corp.example.test, realm CORP.EXAMPLE.TEST), its controller
// dc1.corp.example.test. Its schema gains the two Exchange attributes mailbox entries carry
// (exchange-schema.ldif); its users:
//   Administrator        kAdminPassword
//   disabled             kUserPassword, account disabled
//   Mailboxes()          kUserPassword, mail-enabled users (mailNickname, legacyExchangeDN and,
//                        for some, msExchHideFromAddressLists)
// Its log, at "1 auth_audit:4 auth_json_audit:4", holds one JSON line per authentication (the
// KDC's requests) and authorisation (each LDAP bind, with how it was protected).
//
// Provisioning takes 10 to 40 seconds: a test program makes one controller for all its tests.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace velmoran::testing {

struct SambaMailbox {
    std::string account;
    std::string legacyExchangeDN;
    // msExchHideFromAddressLists; absent when empty.
    std::string hidden;
};

class TestSambaDc {
public:
    static constexpr const char* kAddress = "127.0.0.2";
    static constexpr const char* kHost = "dc1.corp.example.test";
    static constexpr const char* kDnsDomain = "corp.example.test";
    static constexpr const char* kRealm = "CORP.EXAMPLE.TEST";
    static constexpr const char* kNetBiosDomain = "CORP";
    static constexpr const char* kBaseDn = "DC=corp,DC=example,DC=test";
    static constexpr const char* kAdminPassword = "Samba-Admin-Secret-1";
    static constexpr const char* kUserPassword = "Samba-User-Secret-1";

    // Provisions and starts the controller; throws std::runtime_error with the reason (and the
    // tool's output) when it cannot.
    TestSambaDc();
    ~TestSambaDc();
    TestSambaDc(const TestSambaDc&) = delete;
    TestSambaDc& operator=(const TestSambaDc&) = delete;

    // The mail-enabled users, in the order they were added.
    static const std::vector<SambaMailbox>& Mailboxes();
    // The legacyExchangeDNs a search for visible mailboxes finds (hidden ones left out).
    static std::vector<std::string> VisibleMailboxes();

    // The certificate authority of the TLS certificate the controller makes for itself at its
    // first start (LDAPS on 636 and 3269).
    std::filesystem::path CaFile() const { return m_dir / "private/tls/ca.pem"; }

    // A service account `account` (password kUserPassword) holding the service principal
    // `spn` (HTTP/<host>, as an Exchange server's web services register theirs), and the keys of
    // `spn` exported into the keytab `keytab`, as samba-tool does both. Throws
    // std::runtime_error with the tool's output when it cannot.
    void AddServicePrincipal(const std::string& account, const std::string& spn,
                             const std::filesystem::path& keytab) const;

    // The controller's output and log so far: the audit lines among them.
    std::string ReadLog() const;
    // Lines of ReadLog() that contain every one of `parts`.
    int CountLogLines(const std::vector<std::string>& parts) const;

    void Stop();

private:
    void Run(const std::vector<std::string>& args, const std::string& what) const;
    void Provision();
    void Populate();
    void Launch();

    TempDir m_dir;
    pid_t m_pid = -1;
};

}  // namespace velmoran::testing
