#include "platform/kerberos/KerberosIdentity.h"

#include <string.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gssapi/gssapi_krb5.h>

#include "platform/com/HelperThreads.h"
#include "platform/com/Secret.h"
#include "platform/kerberos/KerberosProfile.h"

namespace velmoran::kerberos {

namespace {

// One exchange with the KDC, shared by the waiting caller and the helper thread that runs it
// (com::RunOnHelperThread), in a library context of its own (a context is never used by two
// threads). The caller takes the result when it is done in time; the thread releases it when
// the caller has gone, and never touches anything of the caller's.
struct Exchange {
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    // A service ticket exchange: the names asked for and the ticket the KDC gave.
    krb5_principal client = nullptr;
    krb5_principal server = nullptr;
    krb5_creds* ticket = nullptr;
    krb5_error_code code = 0;
    std::string detail;
    Secret password;                 // wiped as soon as the library returns
    bool callerCredentials = false;  // no password: the caller's cache or client keytab
    std::function<void(Exchange&)> run;
};

void Release(Exchange& ex) {
    if (ex.context == nullptr) return;
    if (ex.ticket != nullptr) krb5_free_creds(ex.context, ex.ticket);
    ex.ticket = nullptr;
    if (ex.client != nullptr) krb5_free_principal(ex.context, ex.client);
    ex.client = nullptr;
    if (ex.server != nullptr) krb5_free_principal(ex.context, ex.server);
    ex.server = nullptr;
    if (ex.cache != nullptr) krb5_cc_destroy(ex.context, ex.cache);
    ex.cache = nullptr;
    krb5_free_context(ex.context);
    ex.context = nullptr;
}

std::string LibraryMessage(krb5_context context, krb5_error_code code) {
    if (context == nullptr) return "Kerberos error " + std::to_string(code);
    const char* message = krb5_get_error_message(context, code);
    std::string text = message != nullptr ? message : "";
    krb5_free_error_message(context, message);
    return text;
}

bool SamePrincipal(krb5_context context, krb5_ccache cache, krb5_const_principal wanted,
                   std::string& holder) {
    krb5_principal held = nullptr;
    if (krb5_cc_get_principal(context, cache, &held) != 0) return false;
    const bool same = krb5_principal_compare(context, held, wanted) != 0;
    char* name = nullptr;
    if (krb5_unparse_name(context, held, &name) == 0) {
        holder = name;
        krb5_free_unparsed_name(context, name);
    }
    krb5_free_principal(context, held);
    return same;
}

// The caller's own credentials for `principal`, copied into `memory`: the tickets of the
// default cache when it holds that principal's (kinit), else an initial ticket obtained with
// the client keytab (KRB5_CLIENT_KTNAME). The caller's cache is only read.
krb5_error_code FromCaller(krb5_context context, krb5_principal principal,
                           krb5_get_init_creds_opt* opt, krb5_ccache memory, std::string& detail) {
    std::string holder;
    krb5_ccache caller = nullptr;
    if (krb5_cc_default(context, &caller) == 0) {
        const bool same = SamePrincipal(context, caller, principal, holder);
        krb5_error_code code = same ? krb5_cc_initialize(context, memory, principal) : 0;
        if (same && code == 0) code = krb5_cc_copy_creds(context, caller, memory);
        krb5_cc_close(context, caller);
        if (same) return code;
    }
    krb5_keytab keytab = nullptr;
    krb5_error_code code = krb5_kt_client_default(context, &keytab);
    if (code == 0 && krb5_kt_have_content(context, keytab) == 0) {
        krb5_creds creds{};
        code = krb5_get_init_creds_keytab(context, &creds, principal, keytab, 0, nullptr, opt);
        if (code == 0) krb5_free_cred_contents(context, &creds);
        krb5_kt_close(context, keytab);
        return code;
    }
    if (keytab != nullptr) krb5_kt_close(context, keytab);
    detail = holder.empty() ? "no ticket in the default credential cache and no client keytab"
                            : "the default credential cache holds the tickets of " + holder +
                                  ", and there is no client keytab";
    return KRB5_CC_NOTFOUND;
}

void Run(Exchange& ex, const PrincipalName& name) {
    krb5_error_code code = KerberosProfile::Instance().NewContext(&ex.context);
    if (code != 0) {
        ex.code = code;
        ex.detail = "cannot set up Kerberos (error " + std::to_string(code) + ")";
        return;
    }
    krb5_principal principal = nullptr;
    // Built from its parts, so that nothing in the account is read as principal syntax.
    code = krb5_build_principal_ext(
        ex.context, &principal, static_cast<unsigned int>(name.realm.size()), name.realm.data(),
        static_cast<unsigned int>(name.account.size()), name.account.data(), 0);
    krb5_get_init_creds_opt* opt = nullptr;
    if (code == 0) code = krb5_cc_new_unique(ex.context, "MEMORY", nullptr, &ex.cache);
    if (code == 0) code = krb5_get_init_creds_opt_alloc(ex.context, &opt);
    if (code == 0) {
        // No prompter: an expired password is reported, never changed here.
        krb5_get_init_creds_opt_set_change_password_prompt(opt, 0);
        code = krb5_get_init_creds_opt_set_out_ccache(ex.context, opt, ex.cache);
    }
    if (code == 0 && ex.callerCredentials) {
        code = FromCaller(ex.context, principal, opt, ex.cache, ex.detail);
    } else if (code == 0) {
        krb5_creds creds{};
        code = krb5_get_init_creds_password(ex.context, &creds, principal, ex.password.c_str(),
                                            nullptr, nullptr, 0, nullptr, opt);
        ex.password.Clear();
        if (code == 0) krb5_free_cred_contents(ex.context, &creds);
    }
    ex.password.Clear();
    if (code != 0) {
        if (ex.detail.empty()) ex.detail = LibraryMessage(ex.context, code);
        if (ex.cache != nullptr) krb5_cc_destroy(ex.context, ex.cache);
        ex.cache = nullptr;
    }
    ex.code = code;
    if (opt != nullptr) krb5_get_init_creds_opt_free(ex.context, opt);
    if (principal != nullptr) krb5_free_principal(ex.context, principal);
}

// Runs `ex->run` on a thread of its own and waits for it in slices. True when it ended in time
// with no error: `ex` is then the caller's alone. Otherwise `outcome` says why; an exchange
// still running is left to end by itself.
bool Complete(const std::shared_ptr<Exchange>& ex, const ObtainOptions& options,
              KerberosOutcome& outcome) {
    const com::HelperEnd end = com::RunOnHelperThread(
        [ex] { ex->run(*ex); }, {options.stopRequested, options.limit, options.slice},
        // Left by its caller: the thread frees the exchange's context and cache itself.
        [ex] { Release(*ex); });
    switch (end) {
        case com::HelperEnd::Finished:
            break;
        case com::HelperEnd::NotStarted:
            Release(*ex);
            outcome = {KerberosError::Other, "cannot start the Kerberos exchange's thread"};
            return false;
        case com::HelperEnd::Stopped:
            outcome = {KerberosError::Stopped, "stopped"};
            return false;
        case com::HelperEnd::TimedOut:
            outcome = {
                KerberosError::KdcUnreachable,
                "no answer from the KDC within " + std::to_string(options.limit.count()) + " ms"};
            return false;
    }
    if (ex->code != 0) {
        outcome = {ClassifyKerberosError(ex->code), ex->detail};
        if (ex->code == KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN)
            outcome.error = KerberosError::UnknownPrincipal;
        Release(*ex);
        return false;
    }
    return true;
}

// A new library context for an exchange, with the process's settings.
bool NewExchangeContext(Exchange& ex, KerberosOutcome& outcome) {
    const krb5_error_code code = KerberosProfile::Instance().NewContext(&ex.context);
    if (code == 0) return true;
    ex.context = nullptr;
    outcome = {KerberosError::Other, "cannot set up Kerberos (error " + std::to_string(code) + ")"};
    return false;
}

// The initial ticket exchange's hand-over: its context and cache become the identity's.
void TakeIdentity(Exchange& ex, krb5_context& context, krb5_ccache& cache) {
    context = ex.context;
    cache = ex.cache;
    ex.context = nullptr;
    ex.cache = nullptr;
}

}  // namespace

std::chrono::seconds KerberosIdentity::KdcClockOffset() const {
    krb5_timestamp seconds = 0;
    krb5_int32 microseconds = 0;
    if (m_context == nullptr || krb5_get_time_offsets(m_context, &seconds, &microseconds) != 0)
        return std::chrono::seconds(0);
    return std::chrono::seconds(seconds);
}

KerberosError ClassifyKerberosError(krb5_error_code code) {
    switch (code) {
        case 0:
            return KerberosError::None;
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
            return KerberosError::WrongPassword;
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
            return KerberosError::UnknownPrincipal;
        case KRB5KDC_ERR_CLIENT_REVOKED:
        case KRB5KDC_ERR_NAME_EXP:
            return KerberosError::Disabled;
        case KRB5KDC_ERR_KEY_EXP:
            return KerberosError::PasswordExpired;
        case KRB5_KDC_UNREACH:
            return KerberosError::KdcUnreachable;
        case KRB5_REALM_CANT_RESOLVE:
        case KRB5_REALM_UNKNOWN:
            return KerberosError::NoKdc;
        case KRB5_KDCREP_SKEW:
            return KerberosError::LocalClockSkew;
        case KRB5KRB_AP_ERR_SKEW:
            return KerberosError::KdcClockSkew;
        default:
            return KerberosError::Other;
    }
}

std::unique_ptr<KerberosIdentity> KerberosIdentity::Obtain(const PrincipalName& principal,
                                                           std::string_view password,
                                                           const ObtainOptions& options,
                                                           KerberosOutcome& outcome) {
    outcome = {};
    if (principal.account.empty() || principal.realm.empty()) {
        outcome = {KerberosError::Other, "no principal name"};
        return nullptr;
    }
    // An empty password is refused here: a request with it would only count against the
    // account's lockout.
    if (password.empty()) {
        outcome = {KerberosError::WrongPassword, "no password given"};
        return nullptr;
    }
    auto ex = std::make_shared<Exchange>();
    // Copied once into storage that is wiped when it goes: no growth leaves a copy behind.
    ex->password = Secret(password);
    ex->run = [principal](Exchange& e) { Run(e, principal); };
    if (!Complete(ex, options, outcome)) return nullptr;
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    TakeIdentity(*ex, context, cache);
    return std::unique_ptr<KerberosIdentity>(new KerberosIdentity(principal, context, cache));
}

std::unique_ptr<KerberosIdentity> KerberosIdentity::FromCallerCredentials(
    const PrincipalName& principal, const ObtainOptions& options, KerberosOutcome& outcome) {
    outcome = {};
    if (principal.account.empty() || principal.realm.empty()) {
        outcome = {KerberosError::Other, "no principal name"};
        return nullptr;
    }
    auto ex = std::make_shared<Exchange>();
    ex->callerCredentials = true;
    ex->run = [principal](Exchange& e) { Run(e, principal); };
    if (!Complete(ex, options, outcome)) return nullptr;
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    TakeIdentity(*ex, context, cache);
    return std::unique_ptr<KerberosIdentity>(new KerberosIdentity(principal, context, cache));
}

KerberosIdentity::KerberosIdentity(PrincipalName principal, krb5_context context, krb5_ccache cache)
    : m_principal(std::move(principal)), m_context(context), m_cache(cache) {
    char* name = nullptr;
    if (krb5_cc_get_full_name(m_context, m_cache, &name) == 0 && name != nullptr) {
        m_cacheName = name;
        krb5_free_string(m_context, name);
    }
}

KerberosIdentity::~KerberosIdentity() {
    if (m_gssCred != GSS_C_NO_CREDENTIAL) {
        OM_uint32 minor = 0;
        gss_release_cred(&minor, &m_gssCred);
    }
    // Destroying the cache wipes the ticket and its session key from memory.
    if (m_cache != nullptr) krb5_cc_destroy(m_context, m_cache);
    if (m_context != nullptr) krb5_free_context(m_context);
}

gss_cred_id_t KerberosIdentity::GssCredential(std::string* detail) {
    if (m_gssCred != GSS_C_NO_CREDENTIAL) return m_gssCred;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_krb5_import_cred(&minor, m_cache, nullptr, nullptr, &m_gssCred);
    if (GSS_ERROR(major)) {
        m_gssCred = GSS_C_NO_CREDENTIAL;
        if (detail != nullptr) {
            *detail = "cannot use the Kerberos ticket (GSS-API " + std::to_string(major) + "/" +
                      std::to_string(minor) + ")";
        }
    }
    return m_gssCred;
}

GssCacheScope::GssCacheScope(const KerberosIdentity& identity) {
    OM_uint32 minor = 0;
    const char* previous = nullptr;
    if (identity.m_cacheName.empty()) return;
    const OM_uint32 major = gss_krb5_ccache_name(&minor, identity.m_cacheName.c_str(), &previous);
    m_active = !GSS_ERROR(major);
    // The library keeps the previous name only until the next change: it is copied now.
    if (m_active && previous != nullptr) {
        m_hadPrevious = true;
        m_previous = previous;
    }
}

GssCacheScope::~GssCacheScope() {
    if (!m_active) return;
    OM_uint32 minor = 0;
    gss_krb5_ccache_name(&minor, m_hadPrevious ? m_previous.c_str() : nullptr, nullptr);
}

namespace {

struct PrincipalDeleter {
    krb5_context context;
    void operator()(krb5_principal p) const {
        if (p != nullptr) krb5_free_principal(context, p);
    }
};
using PrincipalPtr = std::unique_ptr<krb5_principal_data, PrincipalDeleter>;

PrincipalPtr ServicePrincipal(krb5_context context, const std::string& realm,
                              const std::string& service, const std::string& host) {
    krb5_principal p = nullptr;
    const krb5_error_code code =
        krb5_build_principal_ext(context, &p, static_cast<unsigned int>(realm.size()), realm.data(),
                                 static_cast<unsigned int>(service.size()), service.data(),
                                 static_cast<unsigned int>(host.size()), host.data(), 0);
    if (code != 0) p = nullptr;
    return PrincipalPtr(p, PrincipalDeleter{context});
}

// Sets `ex` up to ask for service/<host>@<realm> with the tickets of the cache `cacheName`,
// copied into a memory cache of the exchange's own: a thread left running never touches the
// identity's cache, which may be gone by the time the KDC answers.
bool PrepareServiceRequest(Exchange& ex, const std::string& cacheName, const std::string& realm,
                           const std::string& service, const std::string& host,
                           KerberosOutcome& outcome) {
    if (!NewExchangeContext(ex, outcome)) return false;
    krb5_ccache shared = nullptr;
    krb5_error_code code = krb5_cc_resolve(ex.context, cacheName.c_str(), &shared);
    if (code == 0) code = krb5_cc_get_principal(ex.context, shared, &ex.client);
    if (code == 0) code = krb5_cc_new_unique(ex.context, "MEMORY", nullptr, &ex.cache);
    if (code == 0) code = krb5_cc_initialize(ex.context, ex.cache, ex.client);
    if (code == 0) code = krb5_cc_copy_creds(ex.context, shared, ex.cache);
    if (shared != nullptr) krb5_cc_close(ex.context, shared);
    if (code == 0) {
        PrincipalPtr server = ServicePrincipal(ex.context, realm, service, host);
        ex.server = server.release();
        if (ex.server == nullptr) code = ENOMEM;
    }
    if (code != 0) {
        outcome = {ClassifyKerberosError(code), LibraryMessage(ex.context, code)};
        Release(ex);
        return false;
    }
    ex.run = [](Exchange& e) {
        krb5_creds request{};
        request.client = e.client;
        request.server = e.server;
        e.code = krb5_get_credentials(e.context, 0, e.cache, &request, &e.ticket);
        if (e.code != 0) e.detail = LibraryMessage(e.context, e.code);
    };
    return true;
}

}  // namespace

bool KerberosIdentity::AddServiceTicket(const std::string& service, const std::string& host,
                                        const std::string& alias, const ObtainOptions& options,
                                        KerberosOutcome& outcome) const {
    outcome = {};
    const std::string& realm = m_principal.realm;
    auto ex = std::make_shared<Exchange>();
    if (!PrepareServiceRequest(*ex, m_cacheName, realm, service, host, outcome)) return false;
    if (!Complete(ex, options, outcome)) return false;
    const krb5_creds* ticket = ex->ticket;
    krb5_error_code code = krb5_cc_store_cred(m_context, m_cache, ex->ticket);
    if (code != 0) {
        outcome = {KerberosError::Other, LibraryMessage(m_context, code)};
        Release(*ex);
        return false;
    }
    // The names a client naming service@alias may look for: the realm of the profile's host
    // mapping (what GSS-API computes), the referral realm (none), and the identity's realm.
    std::string lowered = alias;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<PrincipalPtr> names;
    for (const std::string& spelling : {alias, lowered}) {
        names.push_back(ServicePrincipal(m_context, realm, service, spelling));
        names.push_back(ServicePrincipal(m_context, "", service, spelling));
    }
    krb5_context environment = nullptr;
    if (krb5_init_context(&environment) == 0) {
        krb5_principal mapped = nullptr;
        // The name exactly as GSS-API builds it (the host in lower case, the mapped realm).
        if (krb5_sname_to_principal(environment, alias.c_str(), service.c_str(), KRB5_NT_SRV_HST,
                                    &mapped) == 0) {
            krb5_principal copy = nullptr;
            if (krb5_copy_principal(m_context, mapped, &copy) == 0)
                names.push_back(PrincipalPtr(copy, PrincipalDeleter{m_context}));
            krb5_free_principal(environment, mapped);
        }
        char** realms = nullptr;
        if (krb5_get_host_realm(environment, alias.c_str(), &realms) == 0 && realms != nullptr) {
            for (int i = 0; realms[i] != nullptr; ++i)
                names.push_back(ServicePrincipal(m_context, realms[i], service, lowered));
            krb5_free_host_realm(environment, realms);
        }
        krb5_free_context(environment);
    }
    for (const PrincipalPtr& name : names) {
        if (!name || krb5_principal_compare(m_context, name.get(), ticket->server)) continue;
        krb5_creds copy = *ticket;
        copy.server = name.get();
        krb5_cc_store_cred(m_context, m_cache, &copy);
    }
    Release(*ex);
    return true;
}

int KerberosIdentity::AbandonedExchanges() {
    return com::ProcessEndingThreads().JoinEnded();
}

}  // namespace velmoran::kerberos
