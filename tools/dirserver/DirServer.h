#pragma once
// A private OpenLDAP server on 127.0.0.1 for tests, benchmarks and the demo: its own
// configuration, database, certificates and free ports in a temporary directory, stopped by
// PID when the object goes (and killed by the kernel if the process that started it dies).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::dirserver {

// What slapd needs to accept SASL GSSAPI binds: its keytab for ldap/<host>@<realm> (given to
// slapd alone through KRB5_KTNAME) and a Kerberos profile for it (KRB5_CONFIG), the host it is
// known by and its realm. A bound principal <name>@<realm> is the entry uid=<name>,ou=People.
// `channelBinding` is slapd's sasl-cbinding: the TLS channel binding it hands the mechanism, as
// a domain controller that enforces LDAP channel binding checks it.
enum class ChannelBinding { None, TlsUnique, TlsEndpoint };
struct GssapiOptions {
    std::filesystem::path keytab;
    std::filesystem::path profile;
    std::string host;
    std::string realm;
    ChannelBinding channelBinding = ChannelBinding::None;
    // slapd's sasl-secprops, e.g. "minssf=56": a SASL bind must set up a security layer of that
    // strength (outside TLS), as a domain controller that requires LDAP signing demands.
    std::string securityProperties;
};

struct Options {
    std::string baseDn = "dc=velmoran,dc=test";
    // The entries to load before start (LDIF text, the base entry first).
    std::string ldif;
    // StartTLS on the LDAP port and an ldaps:// port, with a certificate made at start.
    bool tls = true;
    // Holds the TLS sessions to TLS 1.2, the last version with a tls-unique channel binding
    // (TLS 1.3 has none).
    bool tlsAtMost12 = false;
    // Extra DNS names for the server certificate (IP:127.0.0.1 is always present).
    std::vector<std::string> dnsNames;
    // Refuse simple binds outside TLS ("security simple_bind=128").
    bool refusePlainBind = false;
    // False: the subschema entry is closed to every client, as on a directory that does not
    // let its users read the schema.
    bool schemaReadable = true;
    // Extra root DSE lines ("attribute: value"), e.g. supportedCapabilities.
    std::vector<std::string> rootDseLines;
    // Not empty: the NetBIOS name the directory gives its domain, as Active Directory publishes
    // it: a configuration naming context in the root DSE, below whose cn=Partitions a crossRef
    // ties the base DN (nCName) to this name (nETBIOSName).
    std::string netBiosDomain;
    // Where to put the working directory; a fresh temporary one when empty.
    std::filesystem::path workDir;
    // SASL GSSAPI binds with Kerberos tickets of this realm (see GssapiOptions).
    std::optional<GssapiOptions> gssapi;
};

// A bind the server completed, from its log: the connection's number, the mechanism (SIMPLE
// for a simple bind), the strength of the SASL security layer the bind set up (0: none), the
// strength of the whole connection after it, and that of the connection's TLS session (0:
// none).
struct CompletedBind {
    int connection = -1;
    std::string mechanism;
    int bindSsf = -1;
    int ssf = -1;
    int tlsSsf = 0;
};

class DirServer {
public:
    // Starts the server; throws std::runtime_error with the reason when it cannot.
    explicit DirServer(Options options);
    ~DirServer();
    DirServer(const DirServer&) = delete;
    DirServer& operator=(const DirServer&) = delete;

    int LdapPort() const { return m_ldapPort; }
    // 0 when started without TLS.
    int LdapsPort() const { return m_ldapsPort; }
    // The CA certificate that signed the server's certificate (empty without TLS).
    const std::filesystem::path& CaFile() const { return m_caFile; }
    const std::filesystem::path& LogFile() const { return m_logFile; }
    const std::string& BaseDn() const { return m_options.baseDn; }
    pid_t Pid() const { return m_pid; }
    // "127.0.0.1:<ldap port>", what a user would type as the server.
    std::string HostPort() const;

    // The server's log so far (connection and operation statistics).
    std::string ReadLog() const;
    // Counts the simple-bind operations the server has received so far.
    int CountBinds() const;
    // Counts the binds the server completed with the SASL mechanism `mechanism`, and the
    // simple binds it received (method 128), from its log.
    int CountSaslBinds(const std::string& mechanism) const;
    int CountSimpleBinds() const;
    // The binds completed so far, in the order of the log.
    std::vector<CompletedBind> CompletedBinds() const;

    // Freezes and thaws the server process (a server that stops answering).
    void Pause();
    void Resume();
    // Stops the server; waits until the process is gone. Idempotent.
    void Stop();

private:
    void WriteConfig();
    std::string GssapiConfig() const;
    std::vector<std::string> GssapiEnvironment() const;
    void MakeCertificates();
    void LoadData();
    void Launch();
    bool WaitUntilListening();

    Options m_options;
    std::filesystem::path m_dir;
    bool m_ownsDir = false;
    std::filesystem::path m_caFile;
    std::filesystem::path m_logFile;
    int m_ldapPort = 0;
    int m_ldapsPort = 0;
    pid_t m_pid = -1;
};

// Runs a program (no shell) with `args`, standard output and error to `logFile` (or discarded);
// returns its exit status, or -1 when it could not be run.
int RunProgram(const std::vector<std::string>& args, const std::filesystem::path& logFile = {});

// The path of the schema file shipped beside this library.
std::filesystem::path SchemaFile();

// LDIF building for the recipient schema.
struct Recipient {
    std::string account;            // uid, also the RDN
    std::optional<std::string> cn;  // absent when empty optional
    std::optional<std::string> legacyExchangeDN;
    std::optional<std::string> mail;  // the primary SMTP address
    bool mailEnabled = true;          // mailNickname = account
    std::optional<bool> hidden;       // msExchHideFromAddressLists
    // msExchRecipientTypeDetails (decimal) and targetAddress, as a hybrid's cloud mailbox has them.
    std::optional<std::string> recipientTypeDetails;
    std::optional<std::string> targetAddress;
    // Where an on-premises mailbox lives.
    std::optional<std::string> displayName;
    std::optional<std::string> homeServerName;  // msExchHomeServerName
    std::optional<std::string> homeMdb;         // homeMDB
    std::string objectCategory = "person";
    std::optional<std::string> sAMAccountName;
    std::optional<std::string> password;
};

// The base entry and ou=People.
std::string LdifHeader(const std::string& baseDn);
std::string LdifEntry(const Recipient& r, const std::string& baseDn);

}  // namespace velmoran::dirserver
