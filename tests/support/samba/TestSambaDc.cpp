#include "tests/support/samba/TestSambaDc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/process/Spawn.h"

extern char** environ;

namespace velmoran::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSamba = "/usr/sbin/samba";
constexpr const char* kSambaTool = "/usr/bin/samba-tool";
constexpr const char* kSpnUpdate = "/usr/sbin/samba_spnupdate";
constexpr const char* kLdbModify = "/usr/bin/ldbmodify";
constexpr const char* kLdbAdd = "/usr/bin/ldbadd";
constexpr const char* kSetsid = "/usr/bin/setsid";

// This process's environment without what points the test's own lookups and Kerberos
// elsewhere: the controller and its tools resolve and authenticate as themselves.
std::vector<std::string> ToolEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LD_PRELOAD" || name.starts_with("RESOLV_WRAPPER") ||
            name.starts_with("NSS_WRAPPER") || name.starts_with("KRB5") || name == "LOCALDOMAIN")
            continue;
        env.push_back(entry);
    }
    return env;
}

std::string Substituted(std::string text) {
    const std::string key = "${BASEDN}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), TestSambaDc::kBaseDn);
    return text;
}

// unicodePwd's value: the password in double quotes, UTF-16LE, base64 for LDIF.
std::string UnicodePwd(const std::string& password) {
    const std::string quoted = "\"" + password + "\"";
    std::string utf16;
    for (char c : quoted) {
        utf16 += c;
        utf16 += '\0';
    }
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < utf16.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(utf16[i]) << 16;
        if (i + 1 < utf16.size()) n |= static_cast<unsigned char>(utf16[i + 1]) << 8;
        if (i + 2 < utf16.size()) n |= static_cast<unsigned char>(utf16[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < utf16.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < utf16.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

bool CanConnect(int port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, TestSambaDc::kAddress, &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

const std::vector<SambaMailbox>& TestSambaDc::Mailboxes() {
    static const std::vector<SambaMailbox> mailboxes = {
        {"mbx1", "/o=Corp/ou=First Administrative Group/cn=Recipients/cn=mbx1", ""},
        {"mbx2", "/o=Corp/ou=First Administrative Group/cn=Recipients/cn=mbx2", "FALSE"},
        {"mbx3", "/o=Corp/ou=First Administrative Group/cn=Recipients/cn=mbx3", "TRUE"},
        {"mbx4", "/o=Corp/ou=First Administrative Group/cn=Recipients/cn=mbx4, \"quoted\"", ""},
    };
    return mailboxes;
}

std::vector<std::string> TestSambaDc::VisibleMailboxes() {
    std::vector<std::string> out;
    for (const SambaMailbox& m : Mailboxes())
        if (m.hidden != "TRUE") out.push_back(m.legacyExchangeDN);
    return out;
}

TestSambaDc::TestSambaDc() {
    for (const char* program : {kSamba, kSambaTool, kLdbModify, kLdbAdd, kSetsid}) {
        if (::access(program, X_OK) != 0)
            throw std::runtime_error(std::string(program) +
                                     " is missing: scripts/setup installs samba and ldb-tools");
    }
    Provision();
    Populate();
    Launch();
}

TestSambaDc::~TestSambaDc() {
    Stop();
}

void TestSambaDc::Run(const std::vector<std::string>& args, const std::string& what) const {
    const fs::path log = m_dir / "tools.log";
    const auto before = ReadFileBytes(log).size();
    const pid_t pid = process::Spawn(args, {ToolEnvironment(), {}, log, true});
    const int status = pid < 0 ? -1 : process::WaitForExit(pid);
    if (status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(status) + "):\n" +
                                 ReadFileBytes(log).substr(before));
}

void TestSambaDc::Provision() {
    const fs::path root = m_dir.Path();
    const std::string dirs = "  private dir = " + (root / "private").string() +
                             "\n"
                             "  state directory = " +
                             (root / "state").string() +
                             "\n"
                             "  cache directory = " +
                             (root / "cache").string() +
                             "\n"
                             "  lock directory = " +
                             (root / "lock").string() +
                             "\n"
                             "  pid directory = " +
                             (root / "pid").string() +
                             "\n"
                             "  ncalrpc dir = " +
                             (root / "ncalrpc").string() +
                             "\n"
                             "  binddns dir = " +
                             (root / "bind-dns").string() + "\n";
    for (const char* sub : {"private", "state", "cache", "lock", "pid", "etc"})
        fs::create_directories(root / sub);
    const std::string common =
        "[global]\n"
        "  netbios name = DC1\n"
        "  realm = CORP.EXAMPLE.TEST\n"
        "  workgroup = CORP\n"
        "  server role = active directory domain controller\n"
        "  interfaces = 127.0.0.2/8\n"
        "  bind interfaces only = yes\n"
        "  log level = 1 auth_audit:4 auth_json_audit:4\n" +
        dirs;
    // The provisioning reads this file only; it writes the domain's databases below `root`.
    WriteFileBytes(root / "provision.conf", common);
    Run({kSambaTool, "domain", "provision", "--configfile=" + (root / "provision.conf").string(),
         "--targetdir=" + root.string(), "--realm=" + std::string(kRealm),
         "--domain=" + std::string(kNetBiosDomain), "--server-role=dc",
         "--dns-backend=SAMBA_INTERNAL", "--adminpass=" + std::string(kAdminPassword),
         "--host-name=dc1", "--host-ip=" + std::string(kAddress)},
        "samba-tool domain provision");
    // The controller's own settings: the directory, the KDC and DNS; no file service, and DNS
    // answers its own zones only (no forwarder: nothing leaves the machine).
    WriteFileBytes(root / "etc" / "smb.conf", common +
                                                  "  server services = ldap cldap kdc dns\n"
                                                  "  dns forwarder =\n");
}

void TestSambaDc::Populate() {
    const fs::path root = m_dir.Path();
    const std::string sam = (root / "private" / "sam.ldb").string();
    const std::string config = "--configfile=" + (root / "etc" / "smb.conf").string();
    const fs::path schemaDir = VELMORAN_SAMBA_SCHEMA_DIR;
    // A schema change is taken only with this option; the class change needs the new attributes
    // loaded, which a second run does.
    for (const char* file : {"exchange-schema.ldif", "exchange-user-class.ldif"}) {
        WriteFileBytes(root / file, Substituted(ReadFileBytes(schemaDir / file)));
        Run({kLdbModify, "-H", sam, "--option=dsdb:schema update allowed=true",
             (root / file).string()},
            std::string("ldbmodify ") + file);
    }
    std::string users;
    const auto user = [&](const std::string& account, const std::string& cn, int control) {
        users += "dn: CN=" + cn + ",CN=Users," + std::string(kBaseDn) +
                 "\nobjectClass: user\nsAMAccountName: " + account +
                 "\nuserPrincipalName: " + account + "@" + kDnsDomain +
                 "\nunicodePwd:: " + UnicodePwd(kUserPassword) +
                 "\nuserAccountControl: " + std::to_string(control) + "\n";
    };
    user("disabled", "Disabled User", 514);
    users += "\n";
    for (const SambaMailbox& m : Mailboxes()) {
        user(m.account, "Mailbox " + m.account, 512);
        users += "mailNickname: " + m.account + "\nlegacyExchangeDN: " + m.legacyExchangeDN + "\n";
        if (!m.hidden.empty()) users += "msExchHideFromAddressLists: " + m.hidden + "\n";
        users += "\n";
    }
    WriteFileBytes(root / "users.ldif", users);
    Run({kLdbAdd, "-H", sam, (root / "users.ldif").string()}, "ldbadd users");
    // The controller's own service names (ldap/<host> among them), which a running controller
    // registers by itself some time after its start.
    Run({kSpnUpdate, config}, "samba_spnupdate");
}

void TestSambaDc::AddServicePrincipal(const std::string& account, const std::string& spn,
                                      const fs::path& keytab) const {
    const std::string config = "--configfile=" + (m_dir / "etc" / "smb.conf").string();
    Run({kSambaTool, "user", "add", account, kUserPassword, config}, "samba-tool user add");
    Run({kSambaTool, "spn", "add", spn, account, config}, "samba-tool spn add");
    Run({kSambaTool, "domain", "exportkeytab", keytab.string(), "--principal=" + spn, config},
        "samba-tool domain exportkeytab");
}

void TestSambaDc::Launch() {
    const fs::path root = m_dir.Path();
    // setsid makes the controller the leader of a process group of its own (same PID, no fork):
    // its worker processes go with it.
    m_pid = process::Spawn(
        {kSetsid, kSamba, "-i", "--configfile=" + (root / "etc" / "smb.conf").string()},
        {ToolEnvironment(), {}, root / "samba.out", true});
    if (m_pid < 0) throw std::runtime_error("cannot start samba");
    for (int i = 0; i < 1200; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("samba ended at its start:\n" + ReadLog());
        }
        if (CanConnect(389, SOCK_STREAM) && CanConnect(88, SOCK_STREAM) &&
            CanConnect(53, SOCK_STREAM))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    throw std::runtime_error("samba did not open its ports within a minute:\n" + ReadLog());
}

std::string TestSambaDc::ReadLog() const {
    return ReadFileBytes(m_dir / "samba.out");
}

int TestSambaDc::CountLogLines(const std::vector<std::string>& parts) const {
    std::istringstream lines(ReadLog());
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        bool all = true;
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) ++n;
    }
    return n;
}

void TestSambaDc::Stop() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status != -1) {
        ::kill(-m_pid, SIGKILL);
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Workers that outlived their leader go as well.
    ::kill(-m_pid, SIGKILL);
    m_pid = -1;
}

}  // namespace velmoran::testing
