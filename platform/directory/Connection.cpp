// ADsOpenObject: the connection, TLS and the bind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/com/HelperThreads.h"
#include "platform/com/Secret.h"
#include "platform/directory/Ads.h"
#include "platform/directory/DirectoryInternal.h"
#include "platform/directory/LdapPath.h"

// Documented in ldap_open(3); Debian's ldap.h leaves out its prototype.
extern "C" int ldap_init_fd(ber_socket_t fd, int proto, const char* url, LDAP** ldp);

namespace {

// LDAP_PROTO_TCP of ldap_init_fd.
constexpr int kLdapProtoTcp = 1;

using velmoran::directory::LdapPath;
using namespace velmoran::directory::detail;

struct LdapHandle {
    LDAP* ld = nullptr;
    ~LdapHandle() {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    LDAP* Release() { return std::exchange(ld, nullptr); }
};

int SetTlsOptions(LDAP* ld) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc != LDAP_OPT_SUCCESS) return rc;
    // A handle's new TLS context reads neither ldap.conf nor the system store: without a CA file
    // it trusts nothing. LDAPTLS_CACERT is read here for every connection (libldap reads it once
    // per process), so that the trusted CA may change while the process runs; without it, the
    // system's CA bundle, as Debian's ldap.conf names it.
    rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, TrustAnchorFile().c_str());
    if (rc != LDAP_OPT_SUCCESS) return rc;
    // Nothing older than TLS 1.2. libldap built on GnuTLS does not apply this floor in the
    // handshake (and its priority-string route leaks with every context), so the session's
    // version is checked as well once the handshake is done, before anything is sent over it.
    int floor = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    rc = ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &floor);
    if (rc != LDAP_OPT_SUCCESS) return rc;
    // TLS options take effect only in a new context.
    int isServer = 0;
    return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
}

// Records the cause for ADsGetLastError and hands the result back.
HRESULT Failed(HRESULT hr, const std::string& where, const std::string& reason) {
    RecordLastError(hr, where + ": " + reason);
    return hr;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// The host's addresses; the name lookup, too, is waited for in slices. It runs on a helper
// thread, which a wait that gives up leaves to finish alone: getaddrinfo cannot be cut short.
int Resolve(const std::string& host, int port, const WaitBudget& budget,
            std::unique_ptr<addrinfo, AddrInfoDeleter>& out, std::string& reason) {
    struct Lookup {
        int status = 0;
        addrinfo* result = nullptr;
        ~Lookup() {
            if (result) freeaddrinfo(result);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    const velmoran::com::HelperEnd end = velmoran::com::RunOnHelperThread(
        [lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            lookup->status = getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->result);
        },
        {budget.Check(), budget.Remaining(), kWaitSlice});
    if (end == velmoran::com::HelperEnd::NotStarted) {
        reason = "the name lookup's thread cannot be started";
        return LDAP_LOCAL_ERROR;
    }
    if (end != velmoran::com::HelperEnd::Finished) {
        const int rc = end == velmoran::com::HelperEnd::Stopped ? LDAP_CANCELLED : LDAP_TIMEOUT;
        reason = "name lookup " + DescribeWaitEnd(rc, budget);
        return rc;
    }
    if (lookup->status != 0) {
        reason = lookup->status == EAI_NONAME || lookup->status == EAI_NODATA
                     ? std::string("no such host")
                     : gai_strerror(lookup->status);
        return LDAP_CONNECT_ERROR;
    }
    out.reset(std::exchange(lookup->result, nullptr));
    return LDAP_SUCCESS;
}

// A blocking TCP socket connected to the host, or -1 with the reason.
int ConnectTcp(const std::string& host, int port, const WaitBudget& budget, int& rc,
               std::string& reason) {
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses;
    rc = Resolve(host, port, budget, addresses, reason);
    if (rc != LDAP_SUCCESS) return -1;
    reason = "no address";
    rc = LDAP_CONNECT_ERROR;
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // As libldap does for the sockets it opens itself: a request is one write, and with
        // Nagle's algorithm the first one after the TLS handshake waits for the server's delayed
        // acknowledgement of the handshake's last record (about 40 ms every connection).
        const int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                const int ready = budget.AwaitSocket(fd, POLLOUT);
                if (ready == LDAP_TIMEOUT || ready == LDAP_CANCELLED) {
                    close(fd);
                    rc = ready;
                    reason = "connection " + DescribeWaitEnd(ready, budget);
                    return -1;
                }
                socklen_t len = sizeof err;
                if (ready < 0)
                    err = errno;
                else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err == 0) {
            // libldap reads and writes it blocking until the TLS handshake is done.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            rc = LDAP_SUCCESS;
            return fd;
        }
        close(fd);
        reason = err == ECONNREFUSED ? std::string("connection refused") : std::strerror(err);
    }
    return -1;
}

// The TLS handshake (libldap's, on a blocking socket, where it sleeps in recv). A watchdog
// shuts the socket down when the budget runs out or the check abandons the wait, which ends
// the handshake at once.
int HandshakeWithin(LDAP* ld, int fd, const WaitBudget& budget) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int cut = LDAP_SUCCESS;
    const auto watch = [&] {
        std::unique_lock lock(mutex);
        const velmoran::com::StopCheck stop = [&] {
            return budget.Abandoned() || budget.Expired();
        };
        if (velmoran::com::SlicedWaitUntil(
                lock, finished, [&] { return done; }, stop))
            return;
        cut = budget.Abandoned() ? LDAP_CANCELLED : LDAP_TIMEOUT;
        shutdown(fd, SHUT_RDWR);
    };
    std::thread watchdog;
    try {
        watchdog = std::thread(watch);
    } catch (const std::system_error&) {
        return LDAP_LOCAL_ERROR;  // no handshake without the watchdog that bounds it
    }
    const int rc = ldap_install_tls(ld);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    return rc != LDAP_SUCCESS && cut != LDAP_SUCCESS ? cut : rc;
}

// One request's answer within the budget: the result code the server gave, or why none came.
int AwaitResultCode(LDAP* ld, int msgid, const WaitBudget& budget) {
    LDAPMessage* raw = nullptr;
    const int type = budget.Await(ld, msgid, LDAP_MSG_ALL, &raw);
    if (type == LDAP_TIMEOUT || type == LDAP_CANCELLED) return type;
    if (type < 0) {
        int rc = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        return rc;
    }
    int err = LDAP_OTHER;
    const int prc = ldap_parse_result(ld, raw, &err, nullptr, nullptr, nullptr, nullptr, 1);
    return prc == LDAP_SUCCESS ? err : prc;
}

// The text of a wait's end or of libldap's or the server's failure.
std::string Why(LDAP* ld, int rc, const WaitBudget& budget) {
    if (rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED) return DescribeWaitEnd(rc, budget);
    return DescribeLdapFailure(ld, rc);
}

// Why a TLS handshake failed: a server that closed the connection (or answered with no TLS at
// all) offers none; one whose certificate the TLS library refused (an unknown issuer, another
// host's name, expired) is not trusted, with the library's reason.
std::string HandshakeFailure(LDAP* ld, int rc, const std::string& certificateRefusal) {
    if (!certificateRefusal.empty())
        return std::string(kCauseUntrustedCertificate) + ": " + certificateRefusal;
    const std::string detail = DescribeLdapFailure(ld, rc);
    const std::string lower = Lower(detail);
    const bool certificate =
        lower.find("cert") != std::string::npos || lower.find("verif") != std::string::npos ||
        lower.find("issuer") != std::string::npos || lower.find("trust") != std::string::npos ||
        lower.find("hostname") != std::string::npos;
    if (!certificate && (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR))
        return std::string(kCauseNoTls) + " (" + detail + ")";
    return std::string(kCauseUntrustedCertificate) + ": " + detail;
}

// What a located controller that is not Active Directory must show before the simple bind, and
// before StartTLS too, so that it learns nothing but that a client asked for its root DSE.
bool LocatedHostQualifies(const std::string& host,
                          const velmoran::directory::LocatedController* located,
                          std::string& reason) {
    if (located == nullptr || velmoran::directory::HostInDnsDomain(host, located->sourceDomain))
        return true;
    reason = "DNS named " + host + ", a host outside " + located->sourceDomain +
             ", as the domain's controller, and the directory there is not Active Directory: a "
             "directory of another kind gets the password only under a name inside the domain "
             "that its certificate proves";
    return false;
}

// A controller found only as a search domain names the typed NetBIOS name as its own domain's,
// read anonymously before anything derived from the password goes to it.
bool LocatedNetBiosNameConfirmed(LDAP* ld, const velmoran::directory::LocatedController* located,
                                 const WaitBudget& budget, std::string& reason) {
    if (located == nullptr || located->netBiosName.empty()) return true;
    const std::string wanted = WideToAnsi(located->netBiosName);
    const std::string named = ReadDomainNetBiosName(ld, budget);
    if (!named.empty() && Lower(named) == Lower(wanted)) return true;
    reason = named.empty() ? "the directory names no NetBIOS name for its domain before a bind, so "
                             "nothing shows that it serves " +
                                 wanted
                           : "the directory names its domain " + named + ", not " + wanted;
    return false;
}

HRESULT WaitFailure(int rc) {
    if (rc == LDAP_CANCELLED) return HRESULT_CANCELLED;
    if (rc == LDAP_TIMEOUT) return HRESULT_TIMEOUT;
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ? HRESULT_SERVER_DOWN
                                                              : HRESULT_LOGON_FAILURE;
}

}  // namespace

namespace velmoran::directory::detail {

int OpenLdapConnection(const std::string& typedHost, int port, bool ssl, const WaitBudget& budget,
                       LDAP** out, int& fd, std::string& reason) {
    *out = nullptr;
    std::string host = typedHost;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    int rc = LDAP_SUCCESS;
    fd = ConnectTcp(host, port, budget, rc, reason);
    if (fd < 0) return rc;
    const std::string url =
        std::string(ssl ? "ldaps://" : "ldap://") + typedHost + ":" + std::to_string(port);
    rc = ldap_init_fd(fd, kLdapProtoTcp, url.c_str(), out);
    if (rc != LDAP_SUCCESS || !*out) {
        close(fd);
        fd = -1;
        reason = ldap_err2string(rc);
        return rc == LDAP_SUCCESS ? LDAP_LOCAL_ERROR : rc;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(*out, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(*out, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    return LDAP_SUCCESS;
}

int StartTls(LDAP* ld, const WaitBudget& budget) {
    // slapd may still count the root DSE read as outstanding for a moment after its answer,
    // and refuses StartTLS meanwhile ("operations are outstanding"): asked again shortly.
    int rc = LDAP_SUCCESS;
    for (int attempt = 1;; ++attempt) {
        int msgid = -1;
        rc = ldap_start_tls(ld, nullptr, nullptr, &msgid);
        if (rc == LDAP_SUCCESS) rc = AwaitResultCode(ld, msgid, budget);
        if (rc != LDAP_OPERATIONS_ERROR || attempt == 5 || budget.Abandoned() ||
            budget.Remaining() < std::chrono::milliseconds(100))
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
}

void ReadWithoutBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool IsAddressLiteral(const std::string& host) {
    if (host.size() > 2 && host.front() == '[') return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace velmoran::directory::detail

namespace {

HRESULT OpenDirectory(LPCWSTR pathName, LPCWSTR userName, LPCWSTR password, DWORD flags,
                      REFIID riid, const velmoran::directory::LocatedController* located,
                      void** object) {
    velmoran::directory::detail::ClearLastError();
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(riid == IID_IDirectorySearch || riid == IID_IUnknown)) return E_NOINTERFACE;
    if (!pathName) return E_ADS_BAD_PATHNAME;
    // A server that closes its end while a request is written would otherwise end the whole
    // program with SIGPIPE; the write's error is handled like any other lost connection.
    static const bool pipeIgnored = [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    static_cast<void>(pipeIgnored);
    const std::optional<LdapPath> path = velmoran::directory::ParseLdapPath(pathName);
    if (!path) return E_ADS_BAD_PATHNAME;
    const std::string user = Utf8(userName);
    const velmoran::Secret secret = velmoran::WideToAnsiSecret(
        password ? std::u16string_view(password) : std::u16string_view());
    if (HasNul(user) || secret.view().find('\0') != std::string_view::npos) return E_INVALIDARG;
    // A directory takes a simple bind with an empty password as an unauthenticated bind and
    // answers it with success; no such bind is ever sent, and no connection is made for it.
    if (user.empty() || (secret.empty() && !velmoran::directory::CallerKerberosCredentials()))
        return Failed(HRESULT_LOGON_FAILURE, path->host, "no account or no password given");

    // A typed TLS port (ldaps, the global catalog's) speaks TLS from the first byte; on the
    // LDAP port the anonymous root DSE read comes first, in the clear: it decides between
    // Kerberos with a sealed SASL layer (Active Directory) and StartTLS with a simple bind. A
    // root DSE that lies gains nothing: Kerberos proves the server by mutual authentication,
    // and StartTLS by the server's certificate.
    const bool ssl = (flags & ADS_USE_SSL) != 0 || path->port == 636 || path->port == 3269;
    const int port = path->port ? path->port : (ssl ? 636 : 389);
    const std::string where = path->host + ":" + std::to_string(port);

    // One limit for the whole connection and bind, however the time is shared between steps.
    const WaitBudget budget;
    int rc = LDAP_SUCCESS;
    std::string reason;
    int fd = -1;
    LdapHandle handle;
    rc = OpenLdapConnection(path->host, port, ssl, budget, &handle.ld, fd, reason);
    if (rc != LDAP_SUCCESS)
        return Failed(rc == LDAP_LOCAL_ERROR ? E_ADS_BAD_PATHNAME : WaitFailure(rc), where, reason);
    LDAP* ld = handle.ld;
    if (SetTlsOptions(ld) != LDAP_OPT_SUCCESS)
        return Failed(HRESULT_LOGON_FAILURE, where, "TLS settings refused");
    RootDse root;
    if (!ssl) {
        ReadWithoutBlocking(fd);
        rc = ReadRootDse(ld, root, budget);
        if (rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED)
            return Failed(WaitFailure(rc), where, "root DSE: " + Why(ld, rc, budget));
        // A directory that answers nothing before TLS is asked again inside it.
        if (rc == LDAP_SUCCESS && root.activeDirectory) {
            if (!LocatedNetBiosNameConfirmed(ld, located, budget, reason))
                return Failed(HRESULT_DOMAIN_NOT_CONFIRMED, where, reason);
            std::shared_ptr<const velmoran::kerberos::KerberosIdentity> identity;
            const HRESULT hr =
                BindWithKerberos(ld, WithDnsDomain(user), secret.view(),
                                 KerberosTarget{path->host, root}, false, budget, reason, identity);
            if (hr != S_OK) return Failed(hr, where, reason);
            *object = NewDirectorySearch(handle.Release(),
                                         path->dn.empty() ? root.defaultNamingContext : path->dn,
                                         root.subschemaSubentry, where, std::move(identity));
            return S_OK;
        }
        if (rc == LDAP_SUCCESS && !LocatedHostQualifies(path->host, located, reason))
            return Failed(HRESULT_DOMAIN_NOT_CONFIRMED, where, reason);
        // StartTLS reads and writes on a blocking socket until the handshake is done.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        rc = StartTls(ld, budget);
        if (rc != LDAP_SUCCESS) {
            const std::string why =
                rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED
                    ? DescribeWaitEnd(rc, budget)
                    : std::string(kCauseNoTls) + " (" + DescribeLdapFailure(ld, rc) + ")";
            return Failed(WaitFailure(rc), where, "StartTLS: " + why);
        }
    }
    rc = HandshakeWithin(ld, fd, budget);
    if (rc != LDAP_SUCCESS) {
        std::string why;
        if (rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED) {
            why = DescribeWaitEnd(rc, budget);
        } else {
            why = HandshakeFailure(ld, rc, DiagnoseCertificate(path->host, port, ssl, budget));
        }
        return Failed(WaitFailure(rc), where, "TLS handshake: " + why);
    }
    // Whatever the TLS library made of the floor, the session must be TLS 1.2 or later.
    char* tlsVersion = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, &tlsVersion) != LDAP_OPT_SUCCESS || !tlsVersion)
        return Failed(HRESULT_LOGON_FAILURE, where, "TLS handshake: no protocol version");
    const std::string protocol = tlsVersion;
    ldap_memfree(tlsVersion);
    // OpenSSL names it TLSv1.2, GnuTLS TLS1.2.
    std::string number = protocol.starts_with("TLS") ? protocol.substr(3) : std::string();
    if (number.starts_with("v")) number.erase(0, 1);
    if (number.empty() || number == "1" || number == "1.0" || number == "1.1")
        return Failed(HRESULT_LOGON_FAILURE, where,
                      "TLS handshake: " + protocol + ", below TLS 1.2");
    // From here libldap reads without blocking, so that a server frozen in the
    // middle of a message cannot hold a wait past its slice.
    ReadWithoutBlocking(fd);
    root = RootDse{};
    rc = ReadRootDse(ld, root, budget);
    if (rc != LDAP_SUCCESS)
        return Failed(
            rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED ? WaitFailure(rc) : HresultFromLdap(rc),
            where, "root DSE: " + Why(ld, rc, budget));
    // Whatever path led here, nothing secret leaves without TLS in place.
    if (!ldap_tls_inplace(ld)) return Failed(HRESULT_LOGON_FAILURE, where, "no TLS");

    const std::string namingContext =
        !root.defaultNamingContext.empty()
            ? root.defaultNamingContext
            : (root.namingContexts.empty() ? std::string() : root.namingContexts.front());
    if (root.activeDirectory) {
        // Active Directory inside TLS: Kerberos with the channel binding and no SASL layer,
        // never a simple bind, whatever form the name has.
        if (!LocatedNetBiosNameConfirmed(ld, located, budget, reason))
            return Failed(HRESULT_DOMAIN_NOT_CONFIRMED, where, reason);
        std::shared_ptr<const velmoran::kerberos::KerberosIdentity> identity;
        const HRESULT hr =
            BindWithKerberos(ld, WithDnsDomain(user), secret.view(),
                             KerberosTarget{path->host, root}, true, budget, reason, identity);
        if (hr != S_OK) return Failed(hr, where, reason);
        *object = NewDirectorySearch(handle.Release(), path->dn.empty() ? namingContext : path->dn,
                                     root.subschemaSubentry, where, std::move(identity));
        return S_OK;
    }
    // TLS verified the certificate for the host as named; a name DNS handed out must also be
    // one of the typed domain's.
    if (!LocatedHostQualifies(path->host, located, reason) ||
        !LocatedNetBiosNameConfirmed(ld, located, budget, reason))
        return Failed(HRESULT_DOMAIN_NOT_CONFIRMED, where, reason);
    // Only a Kerberos bind proves an account without its password.
    if (secret.empty())
        return Failed(HRESULT_LOGON_FAILURE, where,
                      "no password given, and the directory is not Active Directory, where the "
                      "caller's Kerberos credentials would serve");
    std::string bindDn;
    if (velmoran::directory::LooksLikeDn(user)) {
        bindDn = user;
    } else {
        // The account follows the last backslash: the credential check puts the DNS domain in
        // front of what the user typed after DOMAIN\\.
        std::string account = user;
        if (const auto slash = account.rfind('\\'); slash != std::string::npos) {
            account = account.substr(slash + 1);
        } else if (const auto at = account.rfind('@'); at != std::string::npos) {
            account = account.substr(0, at);
        }
        if (account.empty() || namingContext.empty())
            return Failed(HRESULT_LOGON_FAILURE, where, "no such account");
        rc = FindAccountDn(ld, namingContext, account, bindDn, budget);
        if (rc != LDAP_SUCCESS) {
            return Failed(
                rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED ? WaitFailure(rc) : HresultFromLdap(rc),
                where,
                rc == LDAP_INVALID_CREDENTIALS ? std::string("no such account")
                                               : "account lookup: " + Why(ld, rc, budget));
        }
    }

    berval credentials{static_cast<ber_len_t>(secret.size()), const_cast<char*>(secret.c_str())};
    int msgid = -1;
    rc = ldap_sasl_bind(ld, bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                        &msgid);
    if (rc == LDAP_SUCCESS) rc = AwaitResultCode(ld, msgid, budget);
    if (rc != LDAP_SUCCESS) {
        const HRESULT hr = rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED
                               ? WaitFailure(rc)
                               : HRESULT_LOGON_FAILURE;
        return Failed(hr, where, "bind: " + Why(ld, rc, budget));
    }

    *object = NewDirectorySearch(handle.Release(), path->dn.empty() ? namingContext : path->dn,
                                 root.subschemaSubentry, where);
    return S_OK;
}

}  // namespace

HRESULT ADsOpenObject(LPCWSTR pathName, LPCWSTR userName, LPCWSTR password, DWORD flags,
                      REFIID riid, void** object) {
    return OpenDirectory(pathName, userName, password, flags, riid, nullptr, object);
}

namespace velmoran::directory {

bool HostInDnsDomain(std::string_view host, std::string_view dnsDomain) {
    const auto trimmed = [](std::string_view name) {
        if (!name.empty() && name.back() == '.') name.remove_suffix(1);
        return detail::Lower(std::string(name));
    };
    const std::string name = trimmed(host);
    const std::string domain = trimmed(dnsDomain);
    if (name.empty() || domain.empty() || detail::IsAddressLiteral(name) ||
        name.find(':') != std::string::npos)
        return false;
    if (name == domain) return true;
    return name.size() > domain.size() && name.ends_with(domain) &&
           name[name.size() - domain.size() - 1] == '.';
}

HRESULT OpenLocatedDirectory(const std::u16string& path, const std::u16string& user,
                             std::u16string_view password, const LocatedController& located,
                             IDirectorySearch** out) {
    // A NUL would end the text the bind takes: another password than the one given.
    if (password.find(u'\0') != std::u16string_view::npos) return E_INVALIDARG;
    const WideSecret terminated(password);
    return OpenDirectory(path.c_str(), user.c_str(), terminated.c_str(), ADS_SECURE_AUTHENTICATION,
                         IID_IDirectorySearch, &located, reinterpret_cast<void**>(out));
}

}  // namespace velmoran::directory
