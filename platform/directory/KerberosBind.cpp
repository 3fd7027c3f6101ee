// The bind of Active Directory: SASL GSSAPI with a Kerberos ticket obtained here for the typed
// account, so that the password goes to the KDC as a key and never to the directory, with a
// sealed SASL layer on the plain LDAP port or inside a TLS session on a TLS port.

#include <sasl/sasl.h>

#include <atomic>
#include <optional>

#include "platform/directory/DirectoryInternal.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosNames.h"

namespace velmoran::directory {

namespace {
std::atomic<bool> g_callerCredentials{false};
}  // namespace

void SetCallerKerberosCredentials(bool use) {
    g_callerCredentials.store(use);
}

bool CallerKerberosCredentials() {
    return g_callerCredentials.load();
}

}  // namespace velmoran::directory

namespace velmoran::directory::detail {

namespace {

using velmoran::kerberos::KerberosError;

// The GSSAPI mechanism takes everything it needs from the ticket and the connection; anything
// it might still ask for gets its default, never a prompt.
int Interact(LDAP*, unsigned, void*, void* prompts) {
    for (auto* p = static_cast<sasl_interact_t*>(prompts); p->id != SASL_CB_LIST_END; ++p) {
        const char* value = p->defresult != nullptr ? p->defresult : "";
        p->result = value;
        p->len = static_cast<unsigned>(std::char_traits<char>::length(value));
    }
    return LDAP_SUCCESS;
}

std::string KerberosCause(KerberosError error) {
    switch (error) {
        case KerberosError::WrongPassword:
            return "password incorrect";
        case KerberosError::UnknownPrincipal:
            return "no such account";
        case KerberosError::Disabled:
            return "account disabled";
        case KerberosError::PasswordExpired:
            return "password expired";
        case KerberosError::KdcUnreachable:
            return "KDC unreachable";
        case KerberosError::NoKdc:
            return "no KDC known for the realm";
        case KerberosError::LocalClockSkew:
            return "this computer's clock is off: the Kerberos library here refused the domain "
                   "controller's answer, whose time lies further from the local clock than "
                   "Kerberos allows; set this computer's clock";
        case KerberosError::KdcClockSkew:
            return "the domain controller refused the request because its clock and this "
                   "computer's lie further apart than Kerberos allows; set the clock that is off";
        default:
            return "Kerberos refused";
    }
}

// The domain the authenticated directory says it serves, read over the bound connection.
std::string AuthenticatedNamingContext(LDAP* ld, const WaitBudget& budget, int& rc) {
    const char* attrs[] = {"defaultNamingContext", nullptr};
    MessagePtr res;
    rc = SearchAll(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 1, budget, res);
    if (rc != LDAP_SUCCESS) return {};
    LDAPMessage* entry = ldap_first_entry(ld, res.get());
    const auto values =
        entry ? Values(ld, entry, "defaultNamingContext") : std::vector<std::string>{};
    return values.size() == 1 ? values.front() : std::string();
}

}  // namespace

std::string KerberosBindRefused(const std::string& diagnostic) {
    return "the domain controller refused the Kerberos bind: " + diagnostic;
}

// Active Directory's, and the Kerberos library's, default tolerance between two clocks.
constexpr std::chrono::minutes kAllowedClockSkew{5};

// "3 hours", "2 days": how far apart, roughly, in the largest unit that fits, rounded to the
// nearest (a clock a day off, measured a second short of it, is still "24 hours" off).
std::string Span(std::chrono::seconds apart) {
    const long long s = apart.count() < 0 ? -apart.count() : apart.count();
    const auto nearest = [s](long long unit) { return std::to_string((s + unit / 2) / unit); };
    if (s >= 2 * 86400) return nearest(86400) + " days";
    if (s >= 2 * 3600) return nearest(3600) + " hours";
    return nearest(60) + " minutes";
}

// A refused bind when the initial ticket showed the clocks too far apart: the clocks first,
// then which side refused. Empty when the clocks agree well enough to be no cause.
std::string ClockCause(const velmoran::kerberos::KerberosIdentity& identity, int rc,
                       const std::string& diagnostic) {
    const std::chrono::seconds offset = identity.KdcClockOffset();
    if (std::chrono::abs(offset) <= kAllowedClockSkew) return {};
    // The client's GSS-API failure stays here; the server's comes back in the bind's answer.
    const bool local =
        rc == LDAP_LOCAL_ERROR || diagnostic.find("gss_init_sec_context") != std::string::npos;
    return std::string("this computer's clock is ") + Span(offset) +
           (offset.count() < 0 ? " ahead of" : " behind") +
           " the domain controller's (as its KDC's answer showed), more than the " +
           std::to_string(kAllowedClockSkew.count()) + " minutes Kerberos allows; " +
           (local ? "the Kerberos library here refused the bind"
                  : "the domain controller refused the Kerberos bind") +
           " (" + diagnostic + "); set the clock that is wrong";
}

std::string NoServicePrincipal(const std::string& host, const std::string& address) {
    std::string text = "no service principal ldap/" + host;
    if (!address.empty()) text += " (the name " + address + " gives in its root DSE)";
    return text + "; type the domain controller's host name as the server";
}

HRESULT BindWithKerberos(LDAP* ld, const std::string& user, std::string_view password,
                         const KerberosTarget& target, bool insideTls, const WaitBudget& budget,
                         std::string& reason,
                         std::shared_ptr<const velmoran::kerberos::KerberosIdentity>& kept) {
    kept.reset();
    // The realm, and with it the KDC that gets a key derived from the password, comes from what
    // the user typed only: a NetBIOS name or a bare account names none, and the root DSE was
    // read without authentication.
    const std::optional<velmoran::kerberos::PrincipalName> principal =
        velmoran::kerberos::PrincipalForUser(user, "");
    if (!principal) {
        reason = "no Kerberos realm in the user name " + user +
                 " (type dns.domain\\account or account@dns.domain)";
        return HRESULT_LOGON_FAILURE;
    }
    // Real domain controllers have no ldap/<address> service: a host typed as an address is
    // named by the controller's own dnsHostName, which mutual authentication then proves.
    // Host names are case-insensitive; Kerberos service names of hosts are written in lower case.
    std::string serviceHost = Lower(target.typedHost);
    std::string address;
    if (IsAddressLiteral(target.typedHost)) {
        address = target.typedHost;
        serviceHost = Lower(target.root.dnsHostName);
        if (serviceHost.empty() || IsAddressLiteral(serviceHost)) {
            reason = "the server " + address +
                     " was typed as an address and its root DSE names no host (dnsHostName); "
                     "type the domain controller's host name as the server";
            return HRESULT_LOGON_FAILURE;
        }
    }
    // The connection's URL host, as libldap hands it to the SASL mechanism (brackets dropped).
    std::string connectionHost = target.typedHost;
    if (connectionHost.size() > 2 && connectionHost.front() == '[')
        connectionHost = connectionHost.substr(1, connectionHost.size() - 2);

    velmoran::kerberos::ObtainOptions options;
    options.limit = budget.Remaining();
    options.slice = kWaitSlice;
    options.stopRequested = [&budget] { return budget.Abandoned(); };
    velmoran::kerberos::KerberosOutcome outcome;
    // The identity, and with it the ticket cache, lives until the bind returns, or with the
    // bound object when the bind succeeds.
    // No password (where the program allows it): the caller's own tickets or client keytab.
    const std::shared_ptr<const velmoran::kerberos::KerberosIdentity> identity =
        password.empty()
            ? velmoran::kerberos::KerberosIdentity::FromCallerCredentials(*principal, options,
                                                                          outcome)
            : velmoran::kerberos::KerberosIdentity::Obtain(*principal, password, options, outcome);
    if (!identity) {
        if (outcome.error == KerberosError::Stopped) {
            reason = DescribeWaitEnd(LDAP_CANCELLED, budget);
            return HRESULT_CANCELLED;
        }
        reason = principal->ToString() + ": " + KerberosCause(outcome.error);
        if (!outcome.detail.empty()) reason += " (" + outcome.detail + ")";
        return HRESULT_LOGON_FAILURE;
    }
    if (budget.Abandoned()) {
        reason = DescribeWaitEnd(LDAP_CANCELLED, budget);
        return HRESULT_CANCELLED;
    }
    // The service ticket for ldap/<host>@<realm>, asked for by its full name, so that neither a
    // [domain_realm] line of the machine's profile nor a referral sends the request elsewhere.
    options.limit = budget.Remaining();
    if (!identity->AddServiceTicket("ldap", serviceHost, connectionHost, options, outcome)) {
        if (outcome.error == KerberosError::Stopped) {
            reason = DescribeWaitEnd(LDAP_CANCELLED, budget);
            return HRESULT_CANCELLED;
        }
        reason = principal->ToString() + ": " +
                 (outcome.error == KerberosError::UnknownPrincipal
                      ? NoServicePrincipal(serviceHost + "@" + principal->realm, address)
                      : KerberosCause(outcome.error) + " (" + outcome.detail + ")");
        return HRESULT_LOGON_FAILURE;
    }

    // The service is ldap/<the host of the connection's URL, as typed>, never a name from
    // reverse DNS; the ticket filed for it above is the one for serviceHost.
    ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    if (ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS,
                        insideTls ? kGssapiInsideTls : kGssapiSealed) != LDAP_OPT_SUCCESS) {
        reason = "SASL security settings refused";
        return HRESULT_LOGON_FAILURE;
    }

#ifdef LDAP_OPT_X_SASL_CBINDING
    // A domain controller that enforces LDAP channel binding refuses a bind inside TLS whose
    // Kerberos authenticator does not name the TLS session; Active Directory takes the
    // tls-server-end-point binding (the hash of its certificate). A directory that checks no
    // binding ignores it. A library that cannot compute it binds without it, as before.
    if (insideTls) {
        const int binding = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
        ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &binding);
    }
#endif

    // GSS-API calls of this thread read the identity's cache for as long as the bind runs.
    const velmoran::kerberos::GssCacheScope scope(*identity);
    if (!scope.Active()) {
        reason = principal->ToString() + ": the ticket cache cannot be used";
        return HRESULT_LOGON_FAILURE;
    }
    // The asynchronous form, one round trip at a time, each answer awaited in slices.
    LDAPMessage* result = nullptr;
    const char* mechanism = nullptr;
    int rc = LDAP_SUCCESS;
    for (;;) {
        int msgid = -1;
        rc = ldap_sasl_interactive_bind(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                        Interact, nullptr, result, &mechanism, &msgid);
        ldap_msgfree(result);
        result = nullptr;
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) break;
        const int type = budget.Await(ld, msgid, LDAP_MSG_ALL, &result);
        if (type == LDAP_TIMEOUT || type == LDAP_CANCELLED) {
            reason = "bind: " + DescribeWaitEnd(type, budget);
            return type == LDAP_CANCELLED ? HRESULT_CANCELLED : HRESULT_TIMEOUT;
        }
        if (type < 0 || result == nullptr) {
            rc = LDAP_SERVER_DOWN;
            ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
            reason = "bind: " + DescribeLdapFailure(ld, rc);
            return HRESULT_SERVER_DOWN;
        }
    }
    if (rc != LDAP_SUCCESS) {
        const std::string diagnostic = DescribeLdapFailure(ld, rc);
        const std::string clocks = ClockCause(*identity, rc, diagnostic);
        reason = principal->ToString() + ": " +
                 (clocks.empty() ? KerberosBindRefused(diagnostic) : clocks);
        return rc == LDAP_SERVER_DOWN ? HRESULT_SERVER_DOWN : HRESULT_LOGON_FAILURE;
    }
    if (!insideTls) {
        // The layer the mechanism agreed on: without one, nothing more is sent.
        ber_len_t ssf = 0;
        if (ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf) != LDAP_OPT_SUCCESS || ssf < 56) {
            reason = principal->ToString() + ": the Kerberos bind set up no sealed layer";
            return HRESULT_LOGON_FAILURE;
        }
    }
    // The domain the directory names now that it is authenticated must be the realm's.
    const std::string namingContext = AuthenticatedNamingContext(ld, budget, rc);
    if (rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED) {
        reason = "root DSE: " + DescribeWaitEnd(rc, budget);
        return rc == LDAP_CANCELLED ? HRESULT_CANCELLED : HRESULT_TIMEOUT;
    }
    const std::string served = velmoran::kerberos::RealmFromNamingContext(namingContext);
    if (served != principal->realm) {
        reason = principal->ToString() + ": the directory serves " +
                 (namingContext.empty() ? std::string("no domain it names") : namingContext) +
                 ", not the domain of the realm " + principal->realm;
        return HRESULT_LOGON_FAILURE;
    }
    kept = identity;
    return S_OK;
}

}  // namespace velmoran::directory::detail
