// ADsOpenObject and IDirectorySearch over libldap.

#include <ldap.h>
#include <ldap_schema.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/directory/LdapPath.h"

namespace {

using velmoran::directory::LdapPath;
using Clock = std::chrono::steady_clock;

// How long a connection attempt and each synchronous request of the bind may take.
constexpr int kNetworkTimeoutSeconds = 15;
constexpr int kRequestTimeoutSeconds = 30;
// Servers cap a page at their own limit (Active Directory: 1,000), and some refuse a larger
// request outright, so a caller's larger page size is clamped to this.
constexpr int kMaxPageSize = 1000;
// Client-side time limit of a search when the caller sets none: no read may wait forever.
constexpr int kDefaultSearchTimeoutSeconds = 120;
// A row read that fails this many times in a row ends the rows (S_ADS_NOMORE_ROWS): callers
// retry failed reads, and a dead or frozen server must not keep them looping.
constexpr int kMaxRowReadFailures = 3;

constexpr const char* kActiveDirectoryCapability = "1.2.840.113556.1.4.800";

HRESULT HresultFromLdap(int rc) {
    switch (rc) {
        case LDAP_SUCCESS:
            return S_OK;
        case LDAP_INVALID_CREDENTIALS:
        case LDAP_INAPPROPRIATE_AUTH:
        case LDAP_CONFIDENTIALITY_REQUIRED:
        case LDAP_STRONG_AUTH_REQUIRED:
        case LDAP_UNWILLING_TO_PERFORM:
            return HRESULT_LOGON_FAILURE;
        case LDAP_SERVER_DOWN:
        case LDAP_CONNECT_ERROR:
            return HRESULT_SERVER_DOWN;
        case LDAP_TIMEOUT:
        case LDAP_TIMELIMIT_EXCEEDED:
            return HRESULT_TIMEOUT;
        case LDAP_FILTER_ERROR:
        case LDAP_PARAM_ERROR:
        case LDAP_INVALID_DN_SYNTAX:
            return E_ADS_BAD_PARAMETER;
        case LDAP_NO_MEMORY:
            return E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

std::string Utf8(LPCWSTR text) {
    return text ? WideToAnsi(text) : std::string();
}

bool HasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

timeval Seconds(int s) {
    return timeval{s, 0};
}

struct LdapMessageDeleter {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, LdapMessageDeleter>;

struct RootDse {
    std::string defaultNamingContext;
    std::vector<std::string> namingContexts;
    std::string subschemaSubentry;
    bool activeDirectory = false;
};

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr) {
    std::vector<std::string> out;
    berval** values = ldap_get_values_len(ld, entry, attr);
    if (!values) return out;
    for (int i = 0; values[i]; ++i) out.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ldap_value_free_len(values);
    return out;
}

int ReadRootDse(LDAP* ld, RootDse& out) {
    const char* attrs[] = {"defaultNamingContext", "namingContexts", "supportedCapabilities",
                           "subschemaSubentry", nullptr};
    timeval tv = Seconds(kRequestTimeoutSeconds);
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                                     const_cast<char**>(attrs), 0, nullptr, nullptr, &tv, 1, &raw);
    MessagePtr res(raw);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage* entry = ldap_first_entry(ld, res.get());
    if (!entry) return LDAP_NO_SUCH_OBJECT;
    const auto dnc = Values(ld, entry, "defaultNamingContext");
    if (!dnc.empty()) out.defaultNamingContext = dnc.front();
    out.namingContexts = Values(ld, entry, "namingContexts");
    const auto sub = Values(ld, entry, "subschemaSubentry");
    if (!sub.empty()) out.subschemaSubentry = sub.front();
    for (const auto& cap : Values(ld, entry, "supportedCapabilities")) {
        if (cap == kActiveDirectoryCapability) out.activeDirectory = true;
    }
    return LDAP_SUCCESS;
}

// Attribute name (lower case) -> the ADSI type its syntax maps to, from the server's schema.
// Without the schema's word on an attribute (a directory that does not let its users read the
// schema), values that are all LDAP booleans are taken as one: read as a string, a FALSE would
// count as true wherever a caller asks for the value as a boolean.
ADSTYPE TypeFromValues(berval** values) {
    for (int i = 0; values[i]; ++i) {
        const std::string_view raw(values[i]->bv_val, values[i]->bv_len);
        if (raw != "TRUE" && raw != "FALSE") return ADSTYPE_CASE_IGNORE_STRING;
    }
    return ADSTYPE_BOOLEAN;
}

std::map<std::string, ADSTYPE> ReadAttributeTypes(LDAP* ld, const std::string& subschema) {
    std::map<std::string, ADSTYPE> types;
    if (subschema.empty()) return types;
    const char* attrs[] = {"attributeTypes", nullptr};
    timeval tv = Seconds(kRequestTimeoutSeconds);
    LDAPMessage* raw = nullptr;
    const int rc =
        ldap_search_ext_s(ld, subschema.c_str(), LDAP_SCOPE_BASE, "(objectClass=subschema)",
                          const_cast<char**>(attrs), 0, nullptr, nullptr, &tv, 1, &raw);
    MessagePtr res(raw);
    if (rc != LDAP_SUCCESS) return types;
    LDAPMessage* entry = ldap_first_entry(ld, res.get());
    if (!entry) return types;
    std::map<std::string, std::string> syntaxOf;  // name -> syntax OID, or "^sup" when inherited
    for (const auto& text : Values(ld, entry, "attributeTypes")) {
        int code = 0;
        const char* err = nullptr;
        LDAPAttributeType* at =
            ldap_str2attributetype(text.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
        if (!at) continue;
        // "^" marks a supertype's name still to be resolved to its syntax.
        std::string syntax;
        if (at->at_syntax_oid) {
            syntax = at->at_syntax_oid;
        } else if (at->at_sup_oid) {
            syntax = '^';
            syntax += Lower(at->at_sup_oid);
        }
        if (at->at_names) {
            for (int i = 0; at->at_names[i]; ++i) syntaxOf[Lower(at->at_names[i])] = syntax;
        }
        ldap_attributetype_free(at);
    }
    for (const auto& [name, first] : syntaxOf) {
        std::string syntax = first;
        for (int depth = 0; depth < 16 && syntax.starts_with("^"); ++depth) {
            const auto sup = syntaxOf.find(syntax.substr(1));
            syntax = sup == syntaxOf.end() ? std::string() : sup->second;
        }
        ADSTYPE type = ADSTYPE_CASE_IGNORE_STRING;
        if (syntax == "1.3.6.1.4.1.1466.115.121.1.7")
            type = ADSTYPE_BOOLEAN;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.27")
            type = ADSTYPE_INTEGER;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.12")
            type = ADSTYPE_DN_STRING;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.44")
            type = ADSTYPE_PRINTABLE_STRING;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.36")
            type = ADSTYPE_NUMERIC_STRING;
        types[name] = type;
    }
    return types;
}

// The column's storage, hung on hReserved until FreeColumn.
struct ColumnStorage {
    std::u16string name;
    std::vector<std::u16string> strings;
    std::vector<ADSVALUE> values;
};

struct SearchState {
    std::vector<std::string> attrs;
    std::string filter;
    int msgid = -1;
    berval* cookie = nullptr;
    LDAPMessage* current = nullptr;
    bool done = false;
    bool anyRow = false;
    int failures = 0;

    ~SearchState() {
        if (current) ldap_msgfree(current);
        if (cookie) ber_bvfree(cookie);
    }
};

class DirectorySearch final : public RefCounted<IDirectorySearch> {
public:
    DirectorySearch(LDAP* ld, std::string base, std::string subschema)
        : m_ld(ld), m_base(std::move(base)), m_subschema(std::move(subschema)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {IID_IDirectorySearch});
    }

    HRESULT SetSearchPreference(PADS_SEARCHPREF_INFO prefs, DWORD count) override {
        if (!prefs && count > 0) return E_INVALIDARG;
        bool allAccepted = true;
        for (DWORD i = 0; i < count; ++i) {
            ADS_SEARCHPREF_INFO& p = prefs[i];
            p.dwStatus = ApplyPreference(p);
            if (p.dwStatus != ADS_STATUS_S_OK) allAccepted = false;
        }
        return allAccepted ? S_OK : S_ADS_ERRORSOCCURRED;
    }

    HRESULT ExecuteSearch(LPCWSTR filter, LPCWSTR* attributeNames, DWORD count,
                          PADS_SEARCH_HANDLE handle) override {
        if (!handle) return E_POINTER;
        *handle = nullptr;
        auto state = std::make_unique<SearchState>();
        state->filter = filter && *filter ? Utf8(filter) : std::string("(objectClass=*)");
        if (HasNul(state->filter)) return E_ADS_BAD_PARAMETER;
        if (count != static_cast<DWORD>(-1)) {
            if (count > 0 && !attributeNames) return E_INVALIDARG;
            for (DWORD i = 0; i < count; ++i) {
                const std::string name = Utf8(attributeNames[i]);
                if (name.empty() || HasNul(name)) return E_ADS_BAD_PARAMETER;
                state->attrs.push_back(name);
            }
        }
        if (!m_typesLoaded) {
            m_types = ReadAttributeTypes(m_ld, m_subschema);
            m_typesLoaded = true;
        }
        const int rc = SendPage(*state);
        if (rc != LDAP_SUCCESS) return HresultFromLdap(rc);
        SearchState* raw = state.release();
        m_searches.insert(raw);
        *handle = raw;
        return S_OK;
    }

    HRESULT AbandonSearch(ADS_SEARCH_HANDLE handle) override {
        SearchState* s = Find(handle);
        if (!s) return E_ADS_BAD_PARAMETER;
        Finish(*s);
        return S_OK;
    }

    HRESULT GetFirstRow(ADS_SEARCH_HANDLE handle) override {
        SearchState* s = Find(handle);
        if (!s) return E_ADS_BAD_PARAMETER;
        // Rows are streamed, not kept: the first row can be had only before any other.
        if (s->anyRow || s->done) return s->anyRow ? E_NOTIMPL : S_ADS_NOMORE_ROWS;
        return Advance(*s);
    }

    HRESULT GetNextRow(ADS_SEARCH_HANDLE handle) override {
        SearchState* s = Find(handle);
        if (!s) return E_ADS_BAD_PARAMETER;
        return Advance(*s);
    }

    HRESULT GetColumn(ADS_SEARCH_HANDLE handle, LPCWSTR columnName,
                      PADS_SEARCH_COLUMN column) override {
        if (!column) return E_POINTER;
        *column = ADS_SEARCH_COLUMN{};
        SearchState* s = Find(handle);
        if (!s || !columnName) return E_ADS_BAD_PARAMETER;
        if (!s->current) return E_ADS_COLUMN_NOT_SET;
        const std::string name = Utf8(columnName);
        if (name.empty() || HasNul(name)) return E_ADS_BAD_PARAMETER;
        berval** values = ldap_get_values_len(m_ld, s->current, name.c_str());
        if (!values || !values[0]) {
            if (values) ldap_value_free_len(values);
            return E_ADS_COLUMN_NOT_SET;
        }
        const auto typeIt = m_types.find(Lower(name));
        const ADSTYPE type = typeIt != m_types.end() ? typeIt->second : TypeFromValues(values);
        auto storage = std::make_unique<ColumnStorage>();
        storage->name = columnName;
        int n = 0;
        while (values[n]) ++n;
        storage->strings.reserve(n);
        storage->values.resize(n);
        for (int i = 0; i < n; ++i) {
            const std::string_view raw(values[i]->bv_val, values[i]->bv_len);
            ADSVALUE& v = storage->values[i];
            v.dwType = type;
            if (type == ADSTYPE_BOOLEAN) {
                v.Boolean = raw == "TRUE" ? 1 : 0;
            } else if (type == ADSTYPE_INTEGER) {
                v.Integer = static_cast<DWORD>(std::strtoll(std::string(raw).c_str(), nullptr, 10));
            } else {
                storage->strings.push_back(AnsiToWide(raw));
                v.CaseIgnoreString = storage->strings.back().data();
            }
        }
        ldap_value_free_len(values);
        column->pszAttrName = storage->name.data();
        column->dwADsType = type;
        column->pADsValues = storage->values.data();
        column->dwNumValues = static_cast<DWORD>(n);
        column->hReserved = storage.release();
        return S_OK;
    }

    HRESULT FreeColumn(PADS_SEARCH_COLUMN column) override {
        if (!column || !column->hReserved) return E_ADS_BAD_PARAMETER;
        delete static_cast<ColumnStorage*>(column->hReserved);
        *column = ADS_SEARCH_COLUMN{};
        return S_OK;
    }

    HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE handle) override {
        SearchState* s = Find(handle);
        if (!s) return E_ADS_BAD_PARAMETER;
        Finish(*s);
        m_searches.erase(s);
        delete s;
        return S_OK;
    }

protected:
    ~DirectorySearch() override {
        for (SearchState* s : m_searches) {
            Finish(*s);
            delete s;
        }
        ldap_unbind_ext_s(m_ld, nullptr, nullptr);
    }

private:
    ADS_STATUSENUM ApplyPreference(const ADS_SEARCHPREF_INFO& p) {
        const bool isInt = p.vValue.dwType == ADSTYPE_INTEGER;
        const bool isBool = p.vValue.dwType == ADSTYPE_BOOLEAN;
        switch (p.dwSearchPref) {
            case ADS_SEARCHPREF_TIMEOUT:
                if (!isInt) return ADS_STATUS_INVALID_SEARCHPREFVALUE;
                m_timeoutSeconds = static_cast<int>(std::min<DWORD>(p.vValue.Integer, 86400));
                return ADS_STATUS_S_OK;
            case ADS_SEARCHPREF_TIME_LIMIT:
                if (!isInt) return ADS_STATUS_INVALID_SEARCHPREFVALUE;
                m_timeLimit = static_cast<int>(std::min<DWORD>(p.vValue.Integer, 86400));
                return ADS_STATUS_S_OK;
            case ADS_SEARCHPREF_SIZE_LIMIT:
                if (!isInt) return ADS_STATUS_INVALID_SEARCHPREFVALUE;
                m_sizeLimit = static_cast<int>(std::min<DWORD>(p.vValue.Integer, 0x7fffffff));
                return ADS_STATUS_S_OK;
            case ADS_SEARCHPREF_SEARCH_SCOPE:
                if (!isInt || p.vValue.Integer > ADS_SCOPE_SUBTREE)
                    return ADS_STATUS_INVALID_SEARCHPREFVALUE;
                m_scope = p.vValue.Integer == ADS_SCOPE_BASE       ? LDAP_SCOPE_BASE
                          : p.vValue.Integer == ADS_SCOPE_ONELEVEL ? LDAP_SCOPE_ONELEVEL
                                                                   : LDAP_SCOPE_SUBTREE;
                return ADS_STATUS_S_OK;
            case ADS_SEARCHPREF_PAGESIZE:
                if (!isInt) return ADS_STATUS_INVALID_SEARCHPREFVALUE;
                m_pageSize = static_cast<int>(std::min<DWORD>(p.vValue.Integer, kMaxPageSize));
                return ADS_STATUS_S_OK;
            case ADS_SEARCHPREF_CACHE_RESULTS:
            case ADS_SEARCHPREF_ASYNCHRONOUS:
                // Rows are always streamed as they arrive and never cached: both are accepted as
                // hints that change nothing the caller can observe in a single forward pass.
                return isBool ? ADS_STATUS_S_OK : ADS_STATUS_INVALID_SEARCHPREFVALUE;
            default:
                return ADS_STATUS_INVALID_SEARCHPREF;
        }
    }

    SearchState* Find(ADS_SEARCH_HANDLE handle) {
        auto* s = static_cast<SearchState*>(handle);
        return m_searches.count(s) ? s : nullptr;
    }

    int SendPage(SearchState& s) {
        std::vector<char*> attrs;
        for (auto& a : s.attrs) attrs.push_back(a.data());
        attrs.push_back(nullptr);
        LDAPControl* page = nullptr;
        if (m_pageSize > 0) {
            const int rc = ldap_create_page_control(m_ld, m_pageSize, s.cookie, 0, &page);
            if (rc != LDAP_SUCCESS) return rc;
        }
        LDAPControl* serverControls[] = {page, nullptr};
        timeval limit = Seconds(m_timeLimit);
        const int rc = ldap_search_ext(m_ld, m_base.c_str(), m_scope, s.filter.c_str(),
                                       s.attrs.empty() ? nullptr : attrs.data(), 0,
                                       page ? serverControls : nullptr, nullptr,
                                       m_timeLimit > 0 ? &limit : nullptr, m_sizeLimit, &s.msgid);
        if (page) ldap_control_free(page);
        return rc;
    }

    void Finish(SearchState& s) {
        if (!s.done && s.msgid >= 0) ldap_abandon_ext(m_ld, s.msgid, nullptr, nullptr);
        s.done = true;
        if (s.current) {
            ldap_msgfree(s.current);
            s.current = nullptr;
        }
    }

    HRESULT Failure(SearchState& s, HRESULT hr) {
        if (++s.failures >= kMaxRowReadFailures) {
            Finish(s);
            return S_ADS_NOMORE_ROWS;
        }
        return hr;
    }

    HRESULT Advance(SearchState& s) {
        if (s.current) {
            ldap_msgfree(s.current);
            s.current = nullptr;
        }
        if (s.done) return S_ADS_NOMORE_ROWS;
        // The time limit is on waiting for the server, from the moment the caller asks for the
        // next row: a caller that took its time over earlier rows (a paused scan) loses none.
        const Clock::time_point deadline =
            Clock::now() + std::chrono::seconds(m_timeoutSeconds > 0
                                                    ? m_timeoutSeconds
                                                    : kDefaultSearchTimeoutSeconds);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Failure(s, HRESULT_TIMEOUT);
            timeval tv{static_cast<time_t>(left.count() / 1000000),
                       static_cast<suseconds_t>(left.count() % 1000000)};
            LDAPMessage* raw = nullptr;
            const int type = ldap_result(m_ld, s.msgid, LDAP_MSG_ONE, &tv, &raw);
            if (type == 0) return Failure(s, HRESULT_TIMEOUT);
            if (type < 0) return Failure(s, HRESULT_SERVER_DOWN);
            if (type == LDAP_RES_SEARCH_ENTRY) {
                s.current = raw;
                s.anyRow = true;
                s.failures = 0;
                return S_OK;
            }
            if (type != LDAP_RES_SEARCH_RESULT) {
                ldap_msgfree(raw);  // references and intermediate responses: not rows
                continue;
            }
            int err = LDAP_SUCCESS;
            LDAPControl** controls = nullptr;
            const int prc =
                ldap_parse_result(m_ld, raw, &err, nullptr, nullptr, nullptr, &controls, 1);
            s.msgid = -1;
            if (prc != LDAP_SUCCESS) {
                s.done = true;
                return s.anyRow ? S_ADS_NOMORE_ROWS : HresultFromLdap(prc);
            }
            bool more = false;
            if (err == LDAP_SUCCESS && m_pageSize > 0 && controls) {
                LDAPControl* page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
                ber_int_t estimate = 0;
                berval cookie{0, nullptr};
                if (page && ldap_parse_pageresponse_control(m_ld, page, &estimate, &cookie) ==
                                LDAP_SUCCESS) {
                    if (s.cookie) ber_bvfree(s.cookie);
                    s.cookie = nullptr;
                    if (cookie.bv_len > 0) {
                        s.cookie = ber_bvdup(&cookie);
                        more = true;
                    }
                    ber_memfree(cookie.bv_val);
                }
            }
            ldap_controls_free(controls);
            if (more) {
                const int rc = SendPage(s);
                if (rc != LDAP_SUCCESS) {
                    s.done = true;
                    return S_ADS_NOMORE_ROWS;
                }
                continue;
            }
            s.done = true;
            // An error that ends a search after some rows (a size or time limit) still leaves
            // those rows good; one before any row is the search's failure.
            if (!s.anyRow && err != LDAP_SUCCESS && err != LDAP_SIZELIMIT_EXCEEDED)
                return HresultFromLdap(err);
            return S_ADS_NOMORE_ROWS;
        }
    }

    LDAP* m_ld;
    std::string m_base;
    std::string m_subschema;
    std::map<std::string, ADSTYPE> m_types;
    bool m_typesLoaded = false;
    std::set<SearchState*> m_searches;
    int m_timeoutSeconds = 0;
    int m_timeLimit = 0;
    int m_sizeLimit = 0;
    int m_scope = LDAP_SCOPE_SUBTREE;
    int m_pageSize = 0;
};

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

// The account's DN on a directory that is not Active Directory: one search for the name under
// the naming context; exactly one entry must answer.
int FindAccountDn(LDAP* ld, const std::string& base, const std::string& account, std::string& dn) {
    const std::string value = velmoran::directory::EscapeFilterValue(account);
    const std::string filter = "(|(sAMAccountName=" + value + ")(uid=" + value + "))";
    const char* attrs[] = {LDAP_NO_ATTRS, nullptr};
    timeval tv = Seconds(kRequestTimeoutSeconds);
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     const_cast<char**>(attrs), 0, nullptr, nullptr, &tv, 2, &raw);
    MessagePtr res(raw);
    if (rc != LDAP_SUCCESS) return rc == LDAP_SIZELIMIT_EXCEEDED ? LDAP_INVALID_CREDENTIALS : rc;
    if (ldap_count_entries(ld, res.get()) != 1) return LDAP_INVALID_CREDENTIALS;
    char* found = ldap_get_dn(ld, ldap_first_entry(ld, res.get()));
    if (!found) return LDAP_INVALID_CREDENTIALS;
    dn = found;
    ldap_memfree(found);
    return LDAP_SUCCESS;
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

    auto* search = new DirectorySearch(
        handle.Release(), path->dn.empty() ? namingContext : path->dn, root.subschemaSubentry);
    *object = static_cast<IDirectorySearch*>(search);
    return S_OK;
}
