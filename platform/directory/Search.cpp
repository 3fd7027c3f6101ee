// IDirectorySearch over a bound libldap connection: preferences, paged search, rows, columns.

#include <chrono>
#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory::detail {

namespace {

// Servers cap a page at their own limit (Active Directory: 1,000), and some refuse a larger
// request outright, so a caller's larger page size is clamped to this.
constexpr int kMaxPageSize = 1000;
// Client-side time limit of a search when the caller sets none: no read may wait forever.
constexpr int kDefaultSearchTimeoutSeconds = 120;
// A row read that fails this many times in a row ends the rows (S_ADS_NOMORE_ROWS): callers
// retry failed reads, and a dead or frozen server must not keep them looping. Each of those
// reads answers the failure first, so a caller can tell rows cut short from rows that ended.
constexpr int kMaxRowReadFailures = 3;

// The column's storage, hung on hReserved until FreeColumn.
struct ColumnStorage {
    std::u16string name;
    std::vector<std::u16string> strings;
    std::vector<ADSVALUE> values;
};

// Attribute names are ASCII; their case is folded as the C locale folds it.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The row being read. Its entry is decoded once, when a column is first asked for: where each
// attribute's name and values lie in the entry's own buffer (libldap's per-column lookup would
// decode the entry from its start, and copy the values, for every column asked for).
class CurrentRow {
public:
    CurrentRow() = default;
    CurrentRow(const CurrentRow&) = delete;
    CurrentRow& operator=(const CurrentRow&) = delete;
    ~CurrentRow() { Reset(nullptr); }

    // Takes `entry` (null: no row).
    void Reset(LDAPMessage* entry) {
        for (const Attribute& a : m_attributes) {
            if (a.values) ber_memfree(a.values);
        }
        m_attributes.clear();
        m_dn[0] = berval{0, nullptr};
        m_decoded = false;
        if (m_entry) ldap_msgfree(m_entry);
        m_entry = entry;
    }
    bool Empty() const { return m_entry == nullptr; }

    // The values (ended by a null bv_val) of the row's first attribute named `lowerName` in any
    // case, as libldap matches names; null when the row has no such attribute.
    const berval* Values(LDAP* ld, std::string_view lowerName) {
        if (!m_decoded) Decode(ld);
        for (const Attribute& a : m_attributes) {
            if (SameLowerName(lowerName, a.name)) return a.values;
        }
        // Active Directory keeps an entry's own name as this attribute; a directory that does
        // not is answered with the entry's name all the same.
        if (lowerName == "distinguishedname" && m_dn[0].bv_val) return m_dn;
        return nullptr;
    }

private:
    struct Attribute {
        std::string_view name;
        BerVarray values;
    };

    static bool SameLowerName(std::string_view lower, std::string_view name) {
        if (lower.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (lower[i] != AsciiLower(name[i])) return false;
        }
        return true;
    }

    // An entry that cannot be decoded to its end keeps the attributes before the fault.
    void Decode(LDAP* ld) {
        m_decoded = true;
        BerElement* ber = nullptr;
        berval dn{0, nullptr};
        if (ldap_get_dn_ber(ld, m_entry, &ber, &dn) == LDAP_SUCCESS) {
            // Lies in the entry's own buffer, as the attributes' names do.
            m_dn[0] = dn;
            for (;;) {
                berval name{0, nullptr};
                BerVarray values = nullptr;
                if (ldap_get_attribute_ber(ld, m_entry, ber, &name, &values) != LDAP_SUCCESS ||
                    !name.bv_val) {
                    if (values) ber_memfree(values);
                    break;
                }
                m_attributes.push_back({std::string_view(name.bv_val, name.bv_len), values});
            }
        }
        if (ber) ber_free(ber, 0);
    }

    LDAPMessage* m_entry = nullptr;
    std::vector<Attribute> m_attributes;
    // The entry's name as a one-value list (ended by a null bv_val).
    berval m_dn[2] = {{0, nullptr}, {0, nullptr}};
    bool m_decoded = false;
};

// A column name as the schema's types are keyed: lower case, UTF-8, in `out` (a buffer kept
// between calls).
const std::string& LowerColumnName(LPCWSTR name, std::string& out) {
    out.clear();
    for (const char16_t* c = name; *c; ++c) {
        if (*c >= 0x80) {
            out = Utf8(name);
            for (char& b : out) b = AsciiLower(b);
            return out;
        }
        out.push_back(AsciiLower(static_cast<char>(*c)));
    }
    return out;
}

struct SearchState {
    std::vector<std::string> attrs;
    std::string filter;
    int msgid = -1;
    berval* cookie = nullptr;
    CurrentRow current;
    bool done = false;
    bool anyRow = false;
    int failures = 0;
    // Once the search itself has failed (the connection lost, the server's error, a page
    // refused), every later read answers this until the rows end.
    HRESULT failed = S_OK;

    ~SearchState() {
        if (cookie) ber_bvfree(cookie);
    }
};

class DirectorySearch final : public RefCounted<IDirectorySearch> {
public:
    DirectorySearch(LDAP* ld, std::string base, std::string subschema, std::string where,
                    std::shared_ptr<const kerberos::KerberosIdentity> identity)
        : m_ld(ld),
          m_base(std::move(base)),
          m_subschema(std::move(subschema)),
          m_where(std::move(where)),
          m_identity(std::move(identity)) {}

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
            m_types = ReadAttributeTypes(m_ld, m_subschema, WaitBudget());
            m_typesLoaded = true;
        }
        ClearLastError();
        const int rc = SendPage(*state);
        if (rc != LDAP_SUCCESS) {
            RecordLastError(HresultFromLdap(rc),
                            m_where + ": search refused: " + DescribeLdapFailure(m_ld, rc));
            return HresultFromLdap(rc);
        }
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
        if (s->current.Empty()) return E_ADS_COLUMN_NOT_SET;
        const std::string& name = LowerColumnName(columnName, m_columnName);
        if (name.empty()) return E_ADS_BAD_PARAMETER;
        const berval* values = s->current.Values(m_ld, name);
        if (!values || !values[0].bv_val) return E_ADS_COLUMN_NOT_SET;
        const auto typeIt = m_types.find(name);
        const ADSTYPE type = typeIt != m_types.end() ? typeIt->second : TypeFromValues(values);
        auto storage = std::make_unique<ColumnStorage>();
        storage->name = columnName;
        int n = 0;
        while (values[n].bv_val) ++n;
        storage->strings.reserve(n);
        storage->values.resize(n);
        for (int i = 0; i < n; ++i) {
            const std::string_view raw(values[i].bv_val, values[i].bv_len);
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
        s.current.Reset(nullptr);
    }

    HRESULT Failure(SearchState& s, HRESULT hr, const std::string& reason) {
        if (!reason.empty()) RecordLastError(hr, m_where + ": " + reason);
        if (++s.failures >= kMaxRowReadFailures) {
            Finish(s);
            return S_ADS_NOMORE_ROWS;
        }
        return hr;
    }

    // The search cannot go on: from here every read answers `hr` until the rows end.
    HRESULT Fail(SearchState& s, HRESULT hr, const std::string& reason) {
        Finish(s);
        s.failed = hr;
        return Failure(s, hr, reason);
    }

    HRESULT Advance(SearchState& s) {
        s.current.Reset(nullptr);
        if (FAILED(s.failed)) return Failure(s, s.failed, {});
        if (s.done) return S_ADS_NOMORE_ROWS;
        // The time limit is on waiting for the server, from the moment the caller asks for the
        // next row: a caller that took its time over earlier rows (a paused scan) loses none.
        std::chrono::milliseconds limit = std::chrono::seconds(
            m_timeoutSeconds > 0 ? m_timeoutSeconds : kDefaultSearchTimeoutSeconds);
        limit = std::min(limit, WaitLimit());
        const WaitBudget budget(limit);
        for (;;) {
            LDAPMessage* raw = nullptr;
            const int type = budget.Await(m_ld, s.msgid, LDAP_MSG_ONE, &raw);
            // A server silent for the whole limit is taken as gone: the search is given up, so
            // that the reads that follow answer at once instead of waiting the limit again.
            if (type == LDAP_TIMEOUT)
                return Fail(s, HRESULT_TIMEOUT, "no answer, " + DescribeWaitEnd(type, budget));
            if (type == LDAP_CANCELLED)
                return Failure(s, HRESULT_CANCELLED, DescribeWaitEnd(type, budget));
            if (type < 0) {
                int err = LDAP_SERVER_DOWN;
                ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &err);
                return Fail(s, HRESULT_SERVER_DOWN,
                            "connection lost: " + DescribeLdapFailure(m_ld, err));
            }
            if (type == LDAP_RES_SEARCH_ENTRY) {
                s.current.Reset(raw);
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
                return Fail(s, HresultFromLdap(prc),
                            "unreadable answer: " + DescribeLdapFailure(m_ld, prc));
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
                    return Fail(s, HresultFromLdap(rc),
                                "next page refused: " + DescribeLdapFailure(m_ld, rc));
                }
                continue;
            }
            s.done = true;
            if (err == LDAP_SUCCESS) return S_ADS_NOMORE_ROWS;
            // The server ended the search with an error (a size or time limit, its own failure):
            // whatever rows came before it, the rows are not all there.
            return Fail(s, HresultFromLdap(err),
                        "search ended by the server: " + DescribeLdapFailure(m_ld, err));
        }
    }

public:
    LDAP* Connection() const { return m_ld; }
    const std::shared_ptr<const kerberos::KerberosIdentity>& Identity() const { return m_identity; }

private:
    LDAP* m_ld;
    std::string m_base;
    std::string m_subschema;
    std::string m_where;
    // Goes after the connection is unbound (members outlive the destructor's body).
    std::shared_ptr<const kerberos::KerberosIdentity> m_identity;
    std::map<std::string, ADSTYPE> m_types;
    bool m_typesLoaded = false;
    // GetColumn's name, lower case, kept so that a row's columns cost no allocation for it.
    std::string m_columnName;
    std::set<SearchState*> m_searches;
    int m_timeoutSeconds = 0;
    int m_timeLimit = 0;
    int m_sizeLimit = 0;
    int m_scope = LDAP_SCOPE_SUBTREE;
    int m_pageSize = 0;
};

}  // namespace

IDirectorySearch* NewDirectorySearch(LDAP* ld, std::string base, std::string subschema,
                                     std::string where,
                                     std::shared_ptr<const kerberos::KerberosIdentity> identity) {
    return new DirectorySearch(ld, std::move(base), std::move(subschema), std::move(where),
                               std::move(identity));
}

LDAP* ConnectionOf(IDirectorySearch* search) {
    auto* own = dynamic_cast<DirectorySearch*>(search);
    return own ? own->Connection() : nullptr;
}

std::shared_ptr<const kerberos::KerberosIdentity> IdentityOf(IDirectorySearch* search) {
    auto* own = dynamic_cast<DirectorySearch*>(search);
    return own ? own->Identity() : nullptr;
}

int SearchAll(LDAP* ld, const std::string& base, int scope, const char* filter,
              const char* const* attrs, int sizeLimit, const WaitBudget& budget, MessagePtr& out) {
    out.reset();
    int msgid = -1;
    int rc = ldap_search_ext(ld, base.c_str(), scope, filter, const_cast<char**>(attrs), 0, nullptr,
                             nullptr, nullptr, sizeLimit, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage* raw = nullptr;
    const int type = budget.Await(ld, msgid, LDAP_MSG_ALL, &raw);
    if (type == LDAP_TIMEOUT || type == LDAP_CANCELLED) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return type;
    }
    if (type < 0) {
        rc = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        return rc;
    }
    out.reset(raw);
    int err = LDAP_OTHER;
    const int prc = ldap_parse_result(ld, raw, &err, nullptr, nullptr, nullptr, nullptr, 0);
    return prc == LDAP_SUCCESS ? err : prc;
}

}  // namespace velmoran::directory::detail

namespace velmoran::directory {

std::shared_ptr<const kerberos::KerberosIdentity> BoundKerberosIdentity(IDirectorySearch* bound) {
    return detail::IdentityOf(bound);
}

}  // namespace velmoran::directory
