#pragma once
// The one place that chooses how a server is signed in to, once per server, from the
// challenges of its 401 to an anonymous first request:
//   1. Negotiate, when it is offered and the caller has a Kerberos identity for which a ticket
//      to the server's HTTP/<host> service can be had;
//   2. otherwise NTLM (NTLMv2 answers only, over the engine's verified TLS), when it is offered
//      and the caller typed a password;
//   3. Basic last, when it is offered, nothing stronger can work and the caller typed a
//      password; it goes to the configured origin only. A `Basic realm=..., Negotiate`
//      challenge without a Kerberos identity takes this way.
// A caller without a password (a ticket or a keytab) signs in with Negotiate only, and the
// refusal says so when the server asks for NTLM or Basic. Every refusal names the schemes the
// server offered and why none could be used.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/Authentication.h"
#include "platform/http/Challenges.h"
#include "platform/http/Waits.h"

namespace velmoran::http {

// What the caller can prove itself with.
struct SignInMeans {
    std::string account;  // as typed: DOMAIN\user, dns.domain\user or user@dns.domain
    std::shared_ptr<const Secret> password;                      // null or empty: none was typed
    std::shared_ptr<const kerberos::KerberosIdentity> identity;  // null: no Kerberos
    // Asked only when Negotiate is offered and there is an identity: empty when a ticket for
    // the server can be had, else why not (no HTTP/<host> principal, the KDC silent, stopped).
    std::function<std::string()> negotiateRefusal;
};

struct SchemeChoice {
    Authentication authentication;  // scheme None: none could be used
    std::string refusal;            // why none, when None
};

// `origin`: the server's (Origin.h), the only place the password goes.
SchemeChoice ChooseScheme(const std::vector<AuthChallenge>& offered, const SignInMeans& means,
                          const std::string& origin);

// For SignInMeans::negotiateRefusal: asks the KDC for the identity's ticket to HTTP/<host> (the
// host of the server's address, as libcurl names the service), put into the identity's cache so
// that libcurl's Negotiate finds it there. The exchange runs on a helper thread and the wait
// gives up when `stop` says so. Empty when the ticket is in; else why not, naming the principal.
std::string NegotiateTicketRefusal(const kerberos::KerberosIdentity& identity,
                                   const std::string& host, const StopCheck& stop);

}  // namespace velmoran::http
