// IDirectorySearch over a bound libldap connection: preferences, paged search, rows, columns.

#include <chrono>
#include <cstdlib>
#include <set>

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Servers cap a page at their own limit (Active Directory: 1,000), and some refuse a larger
// request outright, so a caller's larger page size is clamped to this.
constexpr int kMaxPageSize = 1000;
// Client-side time limit of a search when the caller sets none: no read may wait forever.
constexpr int kDefaultSearchTimeoutSeconds = 120;
// A row read that fails this many times in a row ends the rows (S_ADS_NOMORE_ROWS): callers
// retry failed reads, and a dead or frozen server must not keep them looping.
constexpr int kMaxRowReadFailures = 3;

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

}  // namespace

IDirectorySearch* NewDirectorySearch(LDAP* ld, std::string base, std::string subschema) {
    return new DirectorySearch(ld, std::move(base), std::move(subschema));
}

}  // namespace velmoran::directory::detail
