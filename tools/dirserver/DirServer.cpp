#include "tools/dirserver/DirServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tools/ldif/Ldif.h"
#include "tools/process/Spawn.h"
#include "tools/testca/TestCa.h"

#ifndef VELMORAN_DIRSERVER_SCHEMA
#error "VELMORAN_DIRSERVER_SCHEMA must name exchange.schema"
#endif

namespace velmoran::dirserver {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port the kernel considers free now. Another process may take it before slapd binds it;
// the caller retries the start in that case.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// True once /proc/PID is gone or the process is a zombie nobody reaped yet.
bool ProcessGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// `extraEnv` ("NAME=value") is added to (and overrides) this process's environment for the
// child alone.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& logFile, bool dieWithParent,
            const std::vector<std::string>& extraEnv = {}) {
    process::ChildSetup setup;
    if (!extraEnv.empty()) setup.environment = process::EnvironmentWith(extraEnv);
    setup.log = logFile;
    setup.dieWithParent = dieWithParent;
    return process::Spawn(args, setup);
}

// "attr: value", or "attr:: base64" when the value is not a safe LDIF string.
std::string Line(const std::string& attr, const std::string& value) {
    return ldif::LdifLine(attr, value) + "\n";
}

std::string FirstRdnValue(const std::string& dn) {
    const auto eq = dn.find('=');
    const auto comma = dn.find(',');
    if (eq == std::string::npos) return dn;
    return dn.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
}

}  // namespace

fs::path SchemaFile() {
    return fs::path(VELMORAN_DIRSERVER_SCHEMA);
}

int RunProgram(const std::vector<std::string>& args, const fs::path& logFile) {
    if (args.empty()) return -1;
    return process::WaitForExit(Spawn(args, logFile, false));
}

std::string LdifHeader(const std::string& baseDn) {
    const std::string org = FirstRdnValue(baseDn);
    return "dn: " + baseDn +
           "\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\n" +
           Line("dc", org) + Line("o", org) + "\ndn: ou=People," + baseDn +
           "\nobjectClass: top\nobjectClass: organizationalUnit\nou: People\n\n";
}

std::string LdifEntry(const Recipient& r, const std::string& baseDn) {
    std::string out = Line("dn", "uid=" + r.account + ",ou=People," + baseDn);
    out += "objectClass: top\nobjectClass: velmoranRecipient\n";
    out += Line("uid", r.account);
    out += Line("objectCategory", r.objectCategory);
    if (r.cn) out += Line("cn", *r.cn);
    if (r.sAMAccountName) out += Line("sAMAccountName", *r.sAMAccountName);
    if (r.mailEnabled) out += Line("mailNickname", r.account);
    if (r.legacyExchangeDN) out += Line("legacyExchangeDN", *r.legacyExchangeDN);
    if (r.mail) out += Line("mail", *r.mail);
    if (r.recipientTypeDetails) out += Line("msExchRecipientTypeDetails", *r.recipientTypeDetails);
    if (r.targetAddress) out += Line("targetAddress", *r.targetAddress);
    if (r.displayName) out += Line("displayName", *r.displayName);
    if (r.homeServerName) out += Line("msExchHomeServerName", *r.homeServerName);
    if (r.homeMdb) out += Line("homeMDB", *r.homeMdb);
    if (r.hidden)
        out += std::string("msExchHideFromAddressLists: ") + (*r.hidden ? "TRUE" : "FALSE") + "\n";
    if (r.password) out += Line("userPassword", *r.password);
    return out + "\n";
}

DirServer::DirServer(Options options) : m_options(std::move(options)) {
    if (m_options.workDir.empty()) {
        std::string templ = (fs::temp_directory_path() / "velmoran-slapd-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary directory");
        m_dir = templ;
        m_ownsDir = true;
    } else {
        m_dir = m_options.workDir;
        fs::create_directories(m_dir);
    }
    m_logFile = m_dir / "slapd.log";
    try {
        if (m_options.tls) MakeCertificates();
        LoadData();
        // A port found free may be taken before slapd binds it: try a few fresh ones.
        for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
            m_ldapPort = FreePort();
            m_ldapsPort = m_options.tls ? FreePort() : 0;
            WriteConfig();
            Launch();
            if (!WaitUntilListening()) Stop();
        }
        if (m_pid < 0) throw std::runtime_error("slapd did not start; log:\n" + ReadLog());
    } catch (...) {
        Stop();
        if (m_ownsDir) {
            std::error_code ignored;
            fs::remove_all(m_dir, ignored);
        }
        throw;
    }
}

DirServer::~DirServer() {
    Stop();
    if (m_ownsDir) {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
}

std::string DirServer::HostPort() const {
    return "127.0.0.1:" + std::to_string(m_ldapPort);
}

std::string DirServer::ReadLog() const {
    return ReadText(m_logFile);
}

int DirServer::CountBinds() const {
    // slapd logs a received simple bind as "BIND dn=... method=128" (a success adds a second
    // "BIND ... mech=" line), and one whose name is no DN as "do_bind: invalid dn (...)".
    std::istringstream log(ReadLog());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if ((line.find(" BIND dn=") != std::string::npos &&
             line.find(" method=") != std::string::npos) ||
            line.find(" do_bind: invalid dn (") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

int DirServer::CountSaslBinds(const std::string& mechanism) const {
    // A completed bind is logged as "BIND dn=<entry> mech=<MECH> ..." (a simple one as
    // mech=SIMPLE).
    std::istringstream log(ReadLog());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(" BIND dn=") != std::string::npos &&
            (line.find(" mech=" + mechanism + " ") != std::string::npos ||
             line.ends_with(" mech=" + mechanism))) {
            ++count;
        }
    }
    return count;
}

int DirServer::CountSimpleBinds() const {
    std::istringstream log(ReadLog());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(" BIND dn=") != std::string::npos &&
            line.find(" method=128") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::vector<CompletedBind> DirServer::CompletedBinds() const {
    // At loglevel stats slapd logs a TLS session as "conn=<n> fd=<f> TLS established
    // tls_ssf=<bits> ssf=<bits> ..." and a completed bind as "conn=<n> op=<o> BIND dn=<dn>
    // mech=<MECH> bind_ssf=<bits> ssf=<bits>" (the DN is quoted and may hold spaces).
    static const std::regex tls(R"(conn=(\d+) fd=\d+ TLS established tls_ssf=(\d+) )");
    static const std::regex bind(
        R"(conn=(\d+) op=\d+ BIND dn=".*" mech=(\S+) bind_ssf=(\d+) ssf=(\d+)$)");
    std::map<int, int> tlsSsf;
    std::vector<CompletedBind> binds;
    std::istringstream log(ReadLog());
    std::smatch match;
    for (std::string line; std::getline(log, line);) {
        if (std::regex_search(line, match, tls)) {
            tlsSsf[std::stoi(match[1])] = std::stoi(match[2]);
        } else if (std::regex_search(line, match, bind)) {
            CompletedBind b;
            b.connection = std::stoi(match[1]);
            b.mechanism = match[2];
            b.bindSsf = std::stoi(match[3]);
            b.ssf = std::stoi(match[4]);
            const auto session = tlsSsf.find(b.connection);
            b.tlsSsf = session == tlsSsf.end() ? 0 : session->second;
            binds.push_back(b);
        }
    }
    return binds;
}

std::string DirServer::GssapiConfig() const {
    if (!m_options.gssapi) return {};
    const GssapiOptions& k = *m_options.gssapi;
    std::string realm;
    for (const char c : k.realm)
        realm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The GSSAPI mechanism names a bound principal uid=<name>,cn=<realm>,cn=gssapi,cn=auth
    // (normalised to lower case); it is the person entry of that account.
    std::string cbinding;
    switch (k.channelBinding) {
        case ChannelBinding::None:
            break;
        case ChannelBinding::TlsUnique:
            cbinding = "sasl-cbinding tls-unique\n";
            break;
        case ChannelBinding::TlsEndpoint:
            cbinding = "sasl-cbinding tls-endpoint\n";
            break;
    }
    if (!k.securityProperties.empty()) cbinding += "sasl-secprops " + k.securityProperties + "\n";
    return "sasl-host " + k.host + "\n" + "sasl-realm " + k.realm + "\n" + cbinding +
           "authz-regexp \"^uid=([^,/]+),cn=" + realm +
           ",cn=gssapi,cn=auth$\" \"uid=$1,ou=People," + m_options.baseDn + "\"\n";
}

std::vector<std::string> DirServer::GssapiEnvironment() const {
    if (!m_options.gssapi) return {};
    const GssapiOptions& k = *m_options.gssapi;
    // The replay cache goes beside the database, not to the machine's /var/tmp.
    return {"KRB5_KTNAME=FILE:" + k.keytab.string(), "KRB5_CONFIG=" + k.profile.string(),
            "KRB5RCACHEDIR=" + m_dir.string(), "KRB5CCNAME=MEMORY:slapd"};
}

void DirServer::MakeCertificates() {
    m_caFile =
        testca::MakeServerCertificate({m_dir, "Velmoran Test CA", "127.0.0.1", m_options.dnsNames,
                                       "digitalSignature,keyEncipherment"});
}

void DirServer::WriteConfig() {
    std::string rootDse = "dn:\ndefaultNamingContext: " + m_options.baseDn + "\n";
    for (const auto& line : m_options.rootDseLines) rootDse += line + "\n";
    if (!m_options.netBiosDomain.empty())
        rootDse += "configurationNamingContext: cn=Configuration," + m_options.baseDn + "\n";
    WriteText(m_dir / "rootdse.ldif", rootDse);

    std::string conf;
    conf += "include /etc/ldap/schema/core.schema\n";
    conf += "include /etc/ldap/schema/cosine.schema\n";
    conf += "include /etc/ldap/schema/inetorgperson.schema\n";
    conf += "include \"" + SchemaFile().string() + "\"\n";
    conf += "pidfile \"" + (m_dir / "slapd.pid").string() + "\"\n";
    conf += "argsfile \"" + (m_dir / "slapd.args").string() + "\"\n";
    conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    conf += "rootDSE \"" + (m_dir / "rootdse.ldif").string() + "\"\n";
    if (m_options.tls) {
        conf += "TLSCACertificateFile \"" + m_caFile.string() + "\"\n";
        conf += "TLSCertificateFile \"" + (m_dir / "server.pem").string() + "\"\n";
        conf += "TLSCertificateKeyFile \"" + (m_dir / "server.key").string() + "\"\n";
        // Debian's slapd is built on GnuTLS: the suite is a GnuTLS priority string.
        if (m_options.tlsAtMost12) conf += "TLSCipherSuite NORMAL:-VERS-TLS1.3\n";
    }
    if (m_options.refusePlainBind) conf += "security simple_bind=128\n";
    conf += GssapiConfig();
    // The search lookup of an account runs before the bind, so anonymous users may find entries
    // by their account names; everything else is for bound users, and no one reads passwords.
    conf += "access to dn.base=\"\" by * read\n";
    conf += std::string("access to dn.base=\"cn=Subschema\" by * ") +
            (m_options.schemaReadable ? "read\n" : "none\n");
    conf += "access to attrs=userPassword by anonymous auth by * none\n";
    conf += "access to attrs=entry,uid,sAMAccountName,objectClass by * read\n";
    // A domain's NetBIOS name is public, as its LDAP ping gives it to anyone: a client reads it
    // before it binds to a controller it found only as a search domain.
    conf += "access to attrs=nCName,nETBIOSName by * read\n";
    conf += "access to * by users read by * none\n";
    conf += "database mdb\nmaxsize 4294967296\n";
    conf += "suffix \"" + m_options.baseDn + "\"\n";
    conf += "rootdn \"cn=manager," + m_options.baseDn + "\"\n";
    conf += "directory \"" + (m_dir / "db").string() + "\"\n";
    conf += "index objectClass eq\nindex uid,sAMAccountName eq\n";
    // An unpaged search stops at 1,000 entries (sizeLimitExceeded); a paged one gets them all
    // in pages of at most 1,000, as Active Directory's MaxPageSize does.
    const std::string limits =
        " size.soft=1000 size.hard=1000 size.pr=1000 size.prtotal=unlimited\n";
    conf += "limits anonymous" + limits;
    conf += "limits users" + limits;
    WriteText(m_dir / "slapd.conf", conf);
}

void DirServer::LoadData() {
    fs::create_directories(m_dir / "db");
    m_ldapPort = 389;  // placeholder for the configuration slapadd reads; not listened on
    WriteConfig();
    const fs::path ldif = m_dir / "data.ldif";
    std::string data = m_options.ldif.empty() ? LdifHeader(m_options.baseDn) : m_options.ldif;
    if (!m_options.netBiosDomain.empty()) {
        const std::string configuration = "cn=Configuration," + m_options.baseDn;
        data += "\ndn: " + configuration +
                "\nobjectClass: organizationalRole\ncn: Configuration\n\ndn: cn=Partitions," +
                configuration + "\nobjectClass: organizationalRole\ncn: Partitions\n\ndn: cn=" +
                m_options.netBiosDomain + ",cn=Partitions," + configuration +
                "\nobjectClass: crossRef\ncn: " + m_options.netBiosDomain +
                "\nnCName: " + m_options.baseDn + "\nnETBIOSName: " + m_options.netBiosDomain +
                "\n\n";
    }
    WriteText(ldif, data);
    const fs::path log = m_dir / "slapadd.log";
    if (RunProgram({kSlapadd, "-q", "-f", (m_dir / "slapd.conf").string(), "-l", ldif.string()},
                   log) != 0) {
        throw std::runtime_error("slapadd failed:\n" + ReadText(log));
    }
    fs::remove(ldif);
    // The entries live in the server now; a large organisation's text need not stay in memory.
    m_options.ldif.clear();
    m_options.ldif.shrink_to_fit();
}

void DirServer::Launch() {
    std::string urls = "ldap://127.0.0.1:" + std::to_string(m_ldapPort) + "/";
    if (m_options.tls) urls += " ldaps://127.0.0.1:" + std::to_string(m_ldapsPort) + "/";
    // -d keeps slapd in the foreground, so its PID is ours to stop, and writes the operation
    // statistics (binds, searches) to the log that tests read.
    m_pid = Spawn({kSlapd, "-d", "stats", "-h", urls, "-f", (m_dir / "slapd.conf").string()},
                  m_logFile, true, GssapiEnvironment());
    if (m_pid < 0) throw std::runtime_error("cannot start slapd");
}

bool DirServer::WaitUntilListening() {
    // Readiness is polled, not assumed: bounded, and ended early when slapd has exited.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        if (CanConnect(m_ldapPort) && (!m_options.tls || CanConnect(m_ldapsPort))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void DirServer::Pause() {
    if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0) return;
    // kill() returns before every thread of slapd has stopped; a caller that goes on at once
    // could still be answered. Wait until the whole process reports itself stopped.
    int status = 0;
    while (::waitpid(m_pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
}

void DirServer::Resume() {
    if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

void DirServer::Stop() {
    if (m_pid <= 0) return;
    // The database is throw-away, and slapd's orderly shutdown takes seconds: kill it outright.
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Someone else may have reaped it; it is gone once /proc no longer shows it alive.
    while (!ProcessGone(m_pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_pid = -1;
}

}  // namespace velmoran::dirserver
