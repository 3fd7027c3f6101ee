// The bind of Active Directory: SASL GSSAPI with a Kerberos ticket obtained here for the typed
// account, so that the password goes to the KDC as a key and never to the directory.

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
        default:
            return "Kerberos refused";
    }
}

}  // namespace

HRESULT BindWithKerberos(LDAP* ld, const std::string& user, const std::string& password,
                         const std::string& namingContext, const WaitBudget& budget,
                         std::string& reason,
                         std::shared_ptr<const velmoran::kerberos::KerberosIdentity>& kept) {
    kept.reset();
    // The TLS session is the bind's only protection: never a bind, nor a ticket asked for it,
    // on a connection without it.
    if (!ldap_tls_inplace(ld)) {
        reason = "no TLS on the connection";
        return HRESULT_LOGON_FAILURE;
    }
    const std::string realm = velmoran::kerberos::RealmFromNamingContext(namingContext);
    if (realm.empty()) {
        reason = "no Kerberos realm in the directory's naming context";
        return HRESULT_LOGON_FAILURE;
    }
    const std::optional<velmoran::kerberos::PrincipalName> principal =
        velmoran::kerberos::PrincipalForUser(user, realm);
    if (!principal) {
        reason = "no Kerberos principal for that user name";
        return HRESULT_LOGON_FAILURE;
    }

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

    // The service is ldap/<the host of the connection's URL, as typed>, never a name from
    // reverse DNS.
    ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    // At least 56 bits of protection for the whole connection, all of it from TLS: no SASL
    // layer inside the TLS session.
    if (ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, kGssapiSecurityProperties) !=
        LDAP_OPT_SUCCESS) {
        reason = "SASL security settings refused";
        return HRESULT_LOGON_FAILURE;
    }

#ifdef LDAP_OPT_X_SASL_CBINDING
    // A domain controller that enforces LDAP channel binding refuses a bind inside TLS whose
    // Kerberos authenticator does not name the TLS session; Active Directory takes the
    // tls-server-end-point binding (the hash of its certificate). A directory that checks no
    // binding ignores it. A library that cannot compute it binds without it, as before.
    const int binding = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
    ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &binding);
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
        reason = principal->ToString() + ": GSSAPI bind: " + DescribeLdapFailure(ld, rc);
        return rc == LDAP_SERVER_DOWN ? HRESULT_SERVER_DOWN : HRESULT_LOGON_FAILURE;
    }
    kept = identity;
    return S_OK;
}

}  // namespace velmoran::directory::detail
