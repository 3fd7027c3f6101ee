#pragma once
// A Kerberos identity obtained with the typed account and password: an initial ticket in a
// credential cache held in this process's memory only (never a file, never the user's own
// cache), destroyed with the object. A SASL GSSAPI bind (libldap with Cyrus SASL) or a
// Negotiate exchange made inside a GssCacheScope of the identity authenticates with it; code
// that takes a GSS-API credential uses GssCredential(). The password itself never leaves the
// machine.
//
// The exchange with the KDC is bounded: MIT Kerberos waits up to about 25 seconds on one KDC
// that takes the request and never answers (10 s over TCP, then 15 s over UDP), and it offers
// no setting to shorten that. So the exchange runs on a thread of its own while the caller
// waits in short slices, testing its stop request; past the limit, or when stopped, the
// caller gets KdcUnreachable (or Stopped) at once and the exchange is left to end by itself,
// its cache destroyed and its copy of the password wiped when it does, its thread joined
// once it has ended. The service ticket exchange runs the same way.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gssapi/gssapi.h>
#include <krb5/krb5.h>

#include "platform/kerberos/KerberosNames.h"

namespace velmoran::kerberos {

enum class KerberosError {
    None,
    WrongPassword,
    UnknownPrincipal,
    // The account is disabled or locked out.
    Disabled,
    PasswordExpired,
    // A KDC was found but none answered in time (or the network refused).
    KdcUnreachable,
    // No KDC is known for the realm (no DNS service record, no profile entry).
    NoKdc,
    // The caller's stop request ended the wait.
    Stopped,
    // The KDC's answer came, and this computer's Kerberos library refused it: its times lie
    // further from the local clock than the allowed skew.
    LocalClockSkew,
    // The KDC refused the request: its clock and the time in the request lie further apart
    // than it allows.
    KdcClockSkew,
    // Anything else (unsupported encryption, a malformed name, ...).
    Other,
};

struct KerberosOutcome {
    KerberosError error = KerberosError::None;
    // The library's own message for a detail line (never holds the password).
    std::string detail;
};

// The class of a library error code.
KerberosError ClassifyKerberosError(krb5_error_code code);

struct ObtainOptions {
    // The longest the caller waits for the KDC exchange.
    std::chrono::milliseconds limit{std::chrono::seconds(10)};
    // The length of one wait slice, after which stopRequested is asked.
    std::chrono::milliseconds slice{std::chrono::milliseconds(100)};
    // Asked between slices; true ends the wait with Stopped.
    std::function<bool()> stopRequested;
};

class KerberosIdentity {
public:
    // Asks the realm's KDC for an initial ticket of `principal` with `password` (UTF-8). The
    // password is copied only into a buffer that is wiped after the exchange; the caller's
    // own buffer is the caller's. An empty password is WrongPassword with no request sent. On
    // failure: nullptr, and `outcome` says why.
    static std::unique_ptr<KerberosIdentity> Obtain(const PrincipalName& principal,
                                                    std::string_view password,
                                                    const ObtainOptions& options,
                                                    KerberosOutcome& outcome);
    // The caller's own credentials for `principal`, with no password: the tickets of the
    // default credential cache (after kinit) when they are that principal's, otherwise an
    // initial ticket obtained with the client keytab (KRB5_CLIENT_KTNAME, or the library's
    // default client keytab). Copied into a memory cache as Obtain's; the caller's cache is
    // only read. Neither there: nullptr, with the principal the cache holds, if any, in the
    // outcome's detail.
    static std::unique_ptr<KerberosIdentity> FromCallerCredentials(const PrincipalName& principal,
                                                                   const ObtainOptions& options,
                                                                   KerberosOutcome& outcome);
    ~KerberosIdentity();
    KerberosIdentity(const KerberosIdentity&) = delete;
    KerberosIdentity& operator=(const KerberosIdentity&) = delete;

    const PrincipalName& Principal() const { return m_principal; }
    // "MEMORY:<unique>", the cache holding the ticket (in this process only).
    const std::string& CacheName() const { return m_cacheName; }
    // A GSS-API credential on the cache, made at the first call and released with the object;
    // GSS_C_NO_CREDENTIAL when the library refuses (`detail` then says why).
    gss_cred_id_t GssCredential(std::string* detail = nullptr);

    // Puts a service ticket for service/<host>@<the identity's realm> into the cache, the realm
    // given explicitly (no [domain_realm] mapping and no referral chooses another), and files it
    // as well under each name GSS-API may ask the cache for when a SASL or Negotiate client names
    // the service service@<alias> (the host the connection was made to, which may be an address):
    // that client then authenticates to the service named here, and its mutual authentication
    // proves the server holds that service's key. One TGS exchange with the realm's KDC, run
    // and waited for as Obtain's (on a copy of the cache, so that an exchange left running
    // never touches this one). On failure false, with `outcome` saying why (UnknownPrincipal:
    // the KDC knows no such service; KdcUnreachable past the limit; Stopped).
    bool AddServiceTicket(const std::string& service, const std::string& host,
                          const std::string& alias, const ObtainOptions& options,
                          KerberosOutcome& outcome) const;

    // How far the KDC's clock is ahead of this machine's (negative: behind), as the library
    // measured it from the initial ticket's answer; zero when it measured nothing.
    std::chrono::seconds KdcClockOffset() const;

    // Exchanges left to run on after their caller stopped waiting and not yet ended (for tests
    // and an orderly exit). Their threads are joined once they have ended: here, when another
    // exchange is left, or when the program ends.
    static int AbandonedExchanges();

    friend class GssCacheScope;

private:
    KerberosIdentity(PrincipalName principal, krb5_context context, krb5_ccache cache);

    PrincipalName m_principal;
    krb5_context m_context = nullptr;
    krb5_ccache m_cache = nullptr;
    std::string m_cacheName;
    gss_cred_id_t m_gssCred = GSS_C_NO_CREDENTIAL;
};

// While it lives, GSS-API calls of this thread that name no credential (the SASL GSSAPI
// mechanism of libldap, libcurl's Negotiate) use the identity's memory cache instead of the
// user's default one; the thread's previous choice comes back when it goes. Other threads are
// not affected.
class GssCacheScope {
public:
    explicit GssCacheScope(const KerberosIdentity& identity);
    ~GssCacheScope();
    GssCacheScope(const GssCacheScope&) = delete;
    GssCacheScope& operator=(const GssCacheScope&) = delete;
    // False when the library refused the cache (the calls then find no ticket at all).
    bool Active() const { return m_active; }

private:
    bool m_active = false;
    bool m_hadPrevious = false;
    std::string m_previous;
};

}  // namespace velmoran::kerberos
