// ADsOpenObject: the connection, TLS and the bind.

#include <signal.h>

#include <optional>

#include "platform/directory/Ads.h"
#include "platform/directory/DirectoryInternal.h"
#include "platform/directory/LdapPath.h"

namespace {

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
    // libldap reads LDAPTLS_CACERT once per process; reading it here for every connection lets
    // the trusted CA change while the process runs (and tests each bring their own CA).
    if (const char* ca = std::getenv("LDAPTLS_CACERT"); ca && *ca) {
        rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
        if (rc != LDAP_OPT_SUCCESS) return rc;
    }
    // TLS options take effect only in a new context.
    int isServer = 0;
    return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
}

}  // namespace

HRESULT ADsOpenObject(LPCWSTR pathName, LPCWSTR userName, LPCWSTR password, DWORD flags,
                      REFIID riid, void** object) {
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
    const std::string secret = Utf8(password);
    if (HasNul(user) || HasNul(secret)) return E_INVALIDARG;
    // A directory takes a simple bind with an empty password as an unauthenticated bind and
    // answers it with success; no such bind is ever sent, and no connection is made for it.
    if (user.empty() || secret.empty()) return HRESULT_LOGON_FAILURE;

    // The password only ever travels inside TLS, whatever the flags say: ldaps:// when asked for
    // (or on the ldaps port), otherwise StartTLS on the LDAP port.
    const bool ssl = (flags & ADS_USE_SSL) != 0 || path->port == 636;
    const int port = path->port ? path->port : (ssl ? 636 : 389);
    const std::string url =
        std::string(ssl ? "ldaps://" : "ldap://") + path->host + ":" + std::to_string(port);

    LdapHandle handle;
    int rc = ldap_initialize(&handle.ld, url.c_str());
    if (rc != LDAP_SUCCESS || !handle.ld) return E_ADS_BAD_PATHNAME;
    LDAP* ld = handle.ld;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval network = Seconds(kNetworkTimeoutSeconds);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    timeval request = Seconds(kRequestTimeoutSeconds);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &request);
    if (SetTlsOptions(ld) != LDAP_OPT_SUCCESS) return HRESULT_LOGON_FAILURE;
    if (!ssl) {
        rc = ldap_start_tls_s(ld, nullptr, nullptr);
        if (rc != LDAP_SUCCESS)
            return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ? HRESULT_SERVER_DOWN
                                                                      : HRESULT_LOGON_FAILURE;
    }
    RootDse root;
    rc = ReadRootDse(ld, root);
    if (rc != LDAP_SUCCESS) return HresultFromLdap(rc);
    // Whatever path led here, nothing secret leaves without TLS in place.
    if (!ldap_tls_inplace(ld)) return HRESULT_LOGON_FAILURE;

    const std::string namingContext =
        !root.defaultNamingContext.empty()
            ? root.defaultNamingContext
            : (root.namingContexts.empty() ? std::string() : root.namingContexts.front());
    std::string bindDn;
    if (velmoran::directory::LooksLikeDn(user)) {
        bindDn = user;
    } else if (root.activeDirectory) {
        // Active Directory binds DOMAIN\user and user@domain itself; a bare account name is
        // made a user principal name in the domain of the naming context.
        const std::string domain = velmoran::directory::DnsDomainOfDn(root.defaultNamingContext);
        const bool qualified =
            user.find('\\') != std::string::npos || user.find('@') != std::string::npos;
        bindDn = qualified || domain.empty() ? user : user + "@" + domain;
    } else {
        std::string account = user;
        if (const auto slash = account.find('\\'); slash != std::string::npos) {
            account = account.substr(slash + 1);
        } else if (const auto at = account.rfind('@'); at != std::string::npos) {
            account = account.substr(0, at);
        }
        if (account.empty() || namingContext.empty()) return HRESULT_LOGON_FAILURE;
        rc = FindAccountDn(ld, namingContext, account, bindDn);
        if (rc != LDAP_SUCCESS) return HresultFromLdap(rc);
    }

    berval credentials{static_cast<ber_len_t>(secret.size()), const_cast<char*>(secret.data())};
    rc = ldap_sasl_bind_s(ld, bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                          nullptr);
    if (rc != LDAP_SUCCESS) {
        return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT ? HresultFromLdap(rc)
                                                            : HRESULT_LOGON_FAILURE;
    }

    *object = NewDirectorySearch(handle.Release(), path->dn.empty() ? namingContext : path->dn,
                                 root.subschemaSubentry);
    return S_OK;
}
