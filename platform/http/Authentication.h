#pragma once
// How one request proves who sends it. Each request names its own: nothing of it is kept by the
// engine between requests. The secrets (a token, a password) are held in the one wiping type,
// shared rather than copied, so that a request asked again carries no new copy.

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/Secret.h"

namespace velmoran::kerberos {
class KerberosIdentity;
}

namespace velmoran::http {

enum class Scheme {
    None,       // nothing is sent; a 401 comes back with the server's challenges
    Bearer,     // Authorization: Bearer <token>
    Negotiate,  // Kerberos through GSS-API (SPNEGO), with a given identity's tickets
    Ntlm,       // libcurl's NTLM with the typed password, NTLMv2 answers only
    Basic,      // the user and password, only to the origin named
};

// "Negotiate", "NTLM", "Basic", "Bearer", "no sign-in": as a cause names the scheme.
std::string_view SchemeName(Scheme scheme);

struct Authentication {
    Scheme scheme = Scheme::None;
    // Ntlm: "DOMAIN\user", "dns.domain\user" or a whole "user@dns.domain" (NtlmAccount gives
    // it); Basic: the account as typed.
    std::string user;
    // Bearer: the token; Ntlm and Basic: the password (UTF-8).
    std::shared_ptr<const Secret> secret;
    // Negotiate: whose tickets GSS-API takes (one engine signs in for one identity).
    std::shared_ptr<const kerberos::KerberosIdentity> identity;
    // When not empty, the one origin (Origin.h) the request may go to: a password or token is
    // never sent anywhere else, whatever address a caller was handed.
    std::string origin;
};

Authentication BearerAuthentication(std::shared_ptr<const Secret> token, std::string origin = {});
Authentication NegotiateAuthentication(std::shared_ptr<const kerberos::KerberosIdentity> identity);
Authentication NtlmAuthentication(std::string_view account, std::shared_ptr<const Secret> password,
                                  std::string origin);
Authentication BasicAuthentication(std::string account, std::shared_ptr<const Secret> password,
                                   std::string origin);

// The account as NTLM's AUTHENTICATE_MESSAGE carries it, for libcurl (which splits a user at
// its first backslash into domain and user): "DOMAIN\user" and "dns.domain\user" as typed; a
// user principal name "user@dns.domain" whole, with no domain, as the NTLM documents ask for
// that form.
std::string NtlmAccount(std::string_view typed);

}  // namespace velmoran::http
