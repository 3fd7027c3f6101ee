// Negotiate: libcurl's SPNEGO through GSS-API (RFC 4559), the ticket taken from the identity's
// in-memory cache, which the engine's thread is scoped to. libcurl names the service
// HTTP@<host of the URL>; SchemeChoice asked for that ticket before, on a thread a stop need
// not wait for, so libcurl finds it in the cache and asks no KDC itself.

#include "platform/http/auth/Mechanisms.h"

#include "platform/http/SchemeChoice.h"
#include "platform/kerberos/KerberosIdentity.h"

namespace velmoran::http::auth {

bool ApplyNegotiate(CURL* easy, const Authentication& a, HeaderList& /*headers*/,
                    std::string& refusal) {
    if (!a.identity) {
        refusal = "Negotiate needs a Kerberos identity";
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
    // libcurl answers a challenge only when a user is set; Negotiate takes the name from the
    // ticket, so an empty one.
    curl_easy_setopt(easy, CURLOPT_USERPWD, ":");
    return true;
}

}  // namespace velmoran::http::auth

namespace velmoran::http {

std::string NegotiateTicketRefusal(const kerberos::KerberosIdentity& identity,
                                   const std::string& host, const StopCheck& stop) {
    kerberos::ObtainOptions options;
    options.slice = kWaitSlice;
    options.stopRequested = stop;
    kerberos::KerberosOutcome outcome;
    if (identity.AddServiceTicket("HTTP", host, host, options, outcome)) return {};
    const std::string principal = "HTTP/" + host + "@" + identity.Principal().realm;
    switch (outcome.error) {
        case kerberos::KerberosError::UnknownPrincipal:
            return "the KDC knows no " + principal + " (no such service principal name)";
        case kerberos::KerberosError::Stopped:
            return "stopped";
        case kerberos::KerberosError::KdcUnreachable:
            return "no KDC answered for the ticket to " + principal;
        default:
            return "no ticket to " + principal +
                   (outcome.detail.empty() ? std::string() : " (" + outcome.detail + ")");
    }
}

}  // namespace velmoran::http
