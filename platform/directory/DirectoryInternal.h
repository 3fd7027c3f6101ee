#pragma once
// What the directory client's own files share; not for its users (they include Ads.h).

#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Waits.h"
#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"

namespace velmoran::kerberos {
class KerberosIdentity;
}

namespace velmoran::directory::detail {

// A wait sleeps this long at most before it asks the abandon check again: the process's one
// slice (platform/com/Waits.h).
inline constexpr std::chrono::milliseconds kWaitSlice = com::kWaitSlice;

// The deadline and the abandon check of one network operation.
class WaitBudget {
public:
    // The calling thread's check; the deadline `limit` from now.
    explicit WaitBudget(std::chrono::milliseconds limit = WaitLimit());
    bool Abandoned() const { return m_check && m_check(); }
    bool Expired() const { return std::chrono::steady_clock::now() >= m_deadline; }
    // The next slice: at most kWaitSlice, at most what is left.
    std::chrono::milliseconds Slice() const;
    std::chrono::milliseconds Limit() const { return m_limit; }
    // How long since the budget was set: the wait a cause reports, whatever the limit was.
    std::chrono::milliseconds Elapsed() const;
    // What is left of the limit (zero once it has run out).
    std::chrono::milliseconds Remaining() const;
    const AbandonCheck& Check() const { return m_check; }

    // One result of `msgid` into *out (ldap_result's answer), or LDAP_TIMEOUT at the deadline,
    // LDAP_CANCELLED when abandoned; both leave *out null.
    int Await(LDAP* ld, int msgid, int all, LDAPMessage** out) const;
    // Waits for `events` on `fd`: 1 ready, LDAP_TIMEOUT, LDAP_CANCELLED, or -1 (errno set).
    int AwaitSocket(int fd, short events) const;

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_deadline;
    AbandonCheck m_check;
};

// `user` with a NetBIOS DOMAIN\\ replaced by its DNS domain, through the calling thread's
// lookup (SetNetBiosDnsDomainLookup); unchanged for any other form or without an answer.
std::string WithDnsDomain(const std::string& user);

// The calling thread's record of its last failure (ADsGetLastError).
void ClearLastError();
void RecordLastError(HRESULT hr, const std::string& text);
// The reason libldap or the server gave for `rc` on `ld` (Active Directory's bind codes by name).
std::string DescribeLdapFailure(LDAP* ld, int rc);
// A wait that ended without an answer: "timed out after N s" (the time the budget ran, not
// its limit) or "abandoned".
std::string DescribeWaitEnd(int rc, const WaitBudget& budget);

// The result code a caller of the directory interfaces sees for a libldap result.
HRESULT HresultFromLdap(int rc);

inline std::string Utf8(LPCWSTR text) {
    return text ? WideToAnsi(text) : std::string();
}

inline bool HasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

inline std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline timeval Seconds(int s) {
    return timeval{s, 0};
}

struct LdapMessageDeleter {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, LdapMessageDeleter>;

struct RootDse {
    std::string dnsHostName;
    std::string defaultNamingContext;
    std::vector<std::string> namingContexts;
    std::string subschemaSubentry;
    bool activeDirectory = false;
};

// Every value of `attr` in `entry`, as raw bytes.
std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr);

int ReadRootDse(LDAP* ld, RootDse& out, const WaitBudget& budget);

// Attribute name (lower case) -> the ADSI type its syntax maps to, from the server's schema.
std::map<std::string, ADSTYPE> ReadAttributeTypes(LDAP* ld, const std::string& subschema,
                                                  const WaitBudget& budget);
// The type of an attribute the schema says nothing about, from its values (ended by a null
// bv_val).
ADSTYPE TypeFromValues(const berval* values);

// The account's DN on a directory that is not Active Directory: one search for the name under
// the naming context; exactly one entry must answer.
int FindAccountDn(LDAP* ld, const std::string& base, const std::string& account, std::string& dn,
                  const WaitBudget& budget);

// The NetBIOS name the directory on `ld` gives its own domain (the crossRef of its default naming
// context below CN=Partitions); empty when it names none, names it twice, or cannot be read.
std::string ReadDomainNetBiosName(LDAP* ld, const WaitBudget& budget);

// The Cyrus SASL security properties of the GSSAPI bind inside TLS. libldap gives Cyrus SASL the
// TLS session's strength as the external SSF, and Cyrus SASL reads minssf and maxssf as bounds of
// the whole connection's strength: a SASL layer may add at most maxssf minus the external SSF.
// Inside TLS (128 bits or more) that leaves nothing, so the bind negotiates no layer, as Active
// Directory demands (it refuses a sign or seal layer inside TLS). minssf may not exceed maxssf,
// and sasl_setprop refuses maxbufsize=0 beside a minssf, a refusal libldap ignores.
inline constexpr const char kGssapiInsideTls[] = "minssf=56,maxssf=56";
// On the plain LDAP port: a confidentiality layer (sign and seal) of 56 bits at least, as strong
// as the Kerberos session key allows; a bind that cannot seal fails.
inline constexpr const char kGssapiSealed[] = "minssf=56";

// The causes a failed bind names, one wording each, wherever they arise.
inline constexpr const char kCauseNoTls[] = "the server offers no TLS";
// "the server's certificate is not trusted: <the TLS library's reason>"
inline constexpr const char kCauseUntrustedCertificate[] =
    "the server's certificate is not trusted";
// "the domain controller refused the Kerberos bind: <its diagnostic>"
std::string KerberosBindRefused(const std::string& diagnostic);
// "no service principal ldap/<host>", with the hint to type the controller's host name; `address`
// (when not empty) is the address the user typed, whose root DSE named `host`.
std::string NoServicePrincipal(const std::string& host, const std::string& address);

// Where a Kerberos bind goes: the host of the connection as typed and the server's root DSE read
// before the bind (its dnsHostName names the service when the host was typed as an address).
struct KerberosTarget {
    std::string typedHost;
    const RootDse& root;
};

// On Active Directory: a SASL GSSAPI bind as the principal of `user` (dns.domain\account or
// account@dns.domain: the realm comes from the typed name only, never from the directory), with
// a ticket obtained from the realm's KDC with `password` into a credential cache in memory and a
// service ticket for ldap/<host>@<realm>, the realm given explicitly. `insideTls`: the connection
// is in TLS (no SASL layer, the tls-server-end-point channel binding); otherwise the bind must set
// up a sealed SASL layer. After the bind the authenticated default naming context must name the
// realm's domain. S_OK with the identity in `identity` (the bound object keeps it, so that the
// caller can sign in elsewhere as the same principal without the password), or the failure with
// its cause in `reason`; a simple bind is never sent.
HRESULT BindWithKerberos(LDAP* ld, const std::string& user, std::string_view password,
                         const KerberosTarget& target, bool insideTls, const WaitBudget& budget,
                         std::string& reason,
                         std::shared_ptr<const kerberos::KerberosIdentity>& identity);

// A TCP connection to `host` (as typed: a name, a dotted quad or [v6]) and a libldap handle on
// it, LDAPv3, no referrals; the socket still blocks. LDAP_SUCCESS, or the wait's end or the
// connection's failure with `reason` (LDAP_LOCAL_ERROR: libldap refused the handle).
int OpenLdapConnection(const std::string& host, int port, bool ssl, const WaitBudget& budget,
                       LDAP** out, int& fd, std::string& reason);
// StartTLS on the LDAP port, asked again shortly while slapd still counts an answered request as
// outstanding; LDAP_SUCCESS or the failure.
int StartTls(LDAP* ld, const WaitBudget& budget);
// The CA file TLS trusts: LDAPTLS_CACERT, or the system's CA bundle (ldap.conf's TLS_CACERT on
// Debian), which a handle's new TLS context would otherwise not read.
inline constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
std::string TrustAnchorFile();
// After libldap refused the TLS handshake with `host`: the TLS library's reason for refusing the
// server's certificate, from a handshake of its own on a second connection; empty when the
// certificate was not what failed.
std::string DiagnoseCertificate(const std::string& host, int port, bool ssl,
                                const WaitBudget& budget);
// From here libldap reads `fd` without blocking, so that its waits go in slices.
void ReadWithoutBlocking(int fd);
// A dotted quad or a bracketed IPv6 address rather than a host name.
bool IsAddressLiteral(const std::string& host);

// A search of `base` whose results (all of them, for these small searches) end up in *out.
int SearchAll(LDAP* ld, const std::string& base, int scope, const char* filter,
              const char* const* attrs, int sizeLimit, const WaitBudget& budget, MessagePtr& out);

// A search object over a bound connection, which it owns from here on, with one reference.
// `where` names the server in the texts of its failures; `identity` is the Kerberos identity
// the connection was bound with (null for a simple bind), kept until the object goes.
IDirectorySearch* NewDirectorySearch(
    LDAP* ld, std::string base, std::string subschema, std::string where,
    std::shared_ptr<const kerberos::KerberosIdentity> identity = nullptr);

// The bound connection of a search object made by NewDirectorySearch; null for any other.
LDAP* ConnectionOf(IDirectorySearch* search);
// The Kerberos identity it was bound with; null for a simple bind or any other object.
std::shared_ptr<const kerberos::KerberosIdentity> IdentityOf(IDirectorySearch* search);

}  // namespace velmoran::directory::detail
