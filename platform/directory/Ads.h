#pragma once
// The directory interfaces Velmoran's code is written against (ADsOpenObject and
// IDirectorySearch), over OpenLDAP's libldap.
//
// Paths are LDAP://host[:port][/DN]. host is a host name, an IPv4 literal or a bracketed IPv6
// literal; anything else is refused with E_ADS_BAD_PATHNAME before a connection is made.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/Com.h"

using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using HANDLE = void*;
using LPDWORD = DWORD*;

// A network wait was given up because the calling thread's abandon check asked for it.
constexpr HRESULT HRESULT_CANCELLED = MakeHresult(0x800704C7);  // ERROR_CANCELLED

// A directory that DNS named as a domain's controller did not prove that it serves that domain
// (ERROR_NO_SUCH_DOMAIN); nothing derived from the password was sent to it.
constexpr HRESULT HRESULT_DOMAIN_NOT_CONFIRMED = MakeHresult(0x8007054B);

// Some of the search preferences were not accepted; see each record's dwStatus.
constexpr HRESULT S_ADS_ERRORSOCCURRED = MakeHresult(0x00005011);

// Bind flags.
constexpr DWORD ADS_SECURE_AUTHENTICATION = 0x1;
// TLS from the first byte (ldaps://) instead of StartTLS on the LDAP port.
constexpr DWORD ADS_USE_SSL = 0x2;

enum ADSTYPE : DWORD {
    ADSTYPE_INVALID = 0,
    ADSTYPE_DN_STRING = 1,
    ADSTYPE_CASE_EXACT_STRING = 2,
    ADSTYPE_CASE_IGNORE_STRING = 3,
    ADSTYPE_PRINTABLE_STRING = 4,
    ADSTYPE_NUMERIC_STRING = 5,
    ADSTYPE_BOOLEAN = 6,
    ADSTYPE_INTEGER = 7,
};

struct ADSVALUE {
    ADSTYPE dwType = ADSTYPE_INVALID;
    union {
        LPWSTR DNString;
        LPWSTR CaseExactString;
        LPWSTR CaseIgnoreString;
        LPWSTR PrintableString;
        LPWSTR NumericString;
        BOOL Boolean;
        DWORD Integer;
    };
    ADSVALUE() : DNString(nullptr) {}
};
using PADSVALUE = ADSVALUE*;

enum ADS_SEARCHPREF : DWORD {
    ADS_SEARCHPREF_ASYNCHRONOUS = 0,
    ADS_SEARCHPREF_DEREF_ALIASES = 1,
    ADS_SEARCHPREF_SIZE_LIMIT = 2,
    ADS_SEARCHPREF_TIME_LIMIT = 3,
    ADS_SEARCHPREF_ATTRIBTYPES_ONLY = 4,
    ADS_SEARCHPREF_SEARCH_SCOPE = 5,
    ADS_SEARCHPREF_TIMEOUT = 6,
    ADS_SEARCHPREF_PAGESIZE = 7,
    ADS_SEARCHPREF_PAGED_TIME_LIMIT = 8,
    ADS_SEARCHPREF_CHASE_REFERRALS = 9,
    ADS_SEARCHPREF_SORT_ON = 10,
    ADS_SEARCHPREF_CACHE_RESULTS = 11,
};

enum ADS_SCOPEENUM : DWORD {
    ADS_SCOPE_BASE = 0,
    ADS_SCOPE_ONELEVEL = 1,
    ADS_SCOPE_SUBTREE = 2,
};

enum ADS_STATUSENUM : DWORD {
    ADS_STATUS_S_OK = 0,
    ADS_STATUS_INVALID_SEARCHPREF = 1,
    ADS_STATUS_INVALID_SEARCHPREFVALUE = 2,
};

struct ADS_SEARCHPREF_INFO {
    ADS_SEARCHPREF dwSearchPref;
    ADSVALUE vValue;
    ADS_STATUSENUM dwStatus;
};
using PADS_SEARCHPREF_INFO = ADS_SEARCHPREF_INFO*;

// A column of the current row. The values belong to the column until FreeColumn.
struct ADS_SEARCH_COLUMN {
    LPWSTR pszAttrName = nullptr;
    ADSTYPE dwADsType = ADSTYPE_INVALID;
    PADSVALUE pADsValues = nullptr;
    DWORD dwNumValues = 0;
    HANDLE hReserved = nullptr;
};
using PADS_SEARCH_COLUMN = ADS_SEARCH_COLUMN*;

using ADS_SEARCH_HANDLE = HANDLE;
using PADS_SEARCH_HANDLE = ADS_SEARCH_HANDLE*;

struct IDirectorySearch : IUnknown {
    virtual HRESULT SetSearchPreference(PADS_SEARCHPREF_INFO pSearchPrefs, DWORD dwNumPrefs) = 0;
    // dwNumberAttributes (DWORD)-1 asks for every attribute.
    virtual HRESULT ExecuteSearch(LPCWSTR pszSearchFilter, LPCWSTR* pAttributeNames,
                                  DWORD dwNumberAttributes, PADS_SEARCH_HANDLE phSearchResult) = 0;
    virtual HRESULT AbandonSearch(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT GetFirstRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT GetNextRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT GetColumn(ADS_SEARCH_HANDLE hSearchResult, LPCWSTR szColumnName,
                              PADS_SEARCH_COLUMN pSearchColumn) = 0;
    virtual HRESULT FreeColumn(PADS_SEARCH_COLUMN pSearchColumn) = 0;
    virtual HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE hSearchResult) = 0;
};

// Connects to the directory of `lpszPathName`, binds with the user and password and returns
// the requested interface with one reference. With ADS_SECURE_AUTHENTICATION the bind only
// ever happens over TLS. One bind attempt per call. Null user or password count as empty.
HRESULT ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR lpszUserName, LPCWSTR lpszPassword,
                      DWORD dwReserved, REFIID riid, void** ppObject);

// The cause of the last failure of a directory call on the calling thread, as ADSI keeps it:
// `*lpError` gets the result code, `lpErrorBuf` the text (the host, then the reason: connection
// refused, timed out, certificate not trusted for that name, no such host, or the server's own
// diagnostic). Texts are cut to the buffer's length, NUL included. An empty text when the last
// call succeeded.
HRESULT ADsGetLastError(LPDWORD lpError, LPWSTR lpErrorBuf, DWORD dwErrorBufLen, LPWSTR lpNameBuf,
                        DWORD dwNameBufLen);

namespace velmoran::kerberos {
class KerberosIdentity;
}

namespace velmoran::directory {

// ADsGetLastError's text, whole.
std::u16string LastErrorText();

// Every network wait (connect, StartTLS, the TLS handshake, each request of the bind, each page
// and row of a search) is cut into short sleeping slices; between slices the calling thread's
// abandon check is asked, and a true answer gives the wait up (HRESULT_CANCELLED). The check may
// be asked from a helper thread of the call, so it must be safe to call from any thread.
// Returns the check it replaces; an empty one never abandons.
using AbandonCheck = std::function<bool()>;
AbandonCheck SetAbandonCheck(AbandonCheck check);

// The DNS domain of a NetBIOS domain, for a Kerberos bind on Active Directory with a user name
// DOMAIN\\account: the realm is that DNS domain's, as the caller's domain controller lookup finds
// it. Asked on the calling thread, and only once the directory has said it is Active Directory;
// an empty answer, or no lookup, leaves the name without a realm (the bind fails, no ticket is
// asked for). Returns the calling thread's lookup it replaces.
using NetBiosDnsDomainLookup = std::function<std::string(const std::string& netBiosDomain)>;
NetBiosDnsDomainLookup SetNetBiosDnsDomainLookup(NetBiosDnsDomainLookup lookup);

// How long a silent server is waited for: the whole connection and bind of one ADsOpenObject,
// and each wait for a search's next row (together with the search's own timeout preference,
// whichever is shorter).
inline constexpr std::chrono::milliseconds kDefaultWaitLimit{30000};
std::chrono::milliseconds WaitLimit();
// For tests that would otherwise wait the whole default limit; zero or less restores it.
void SetWaitLimit(std::chrono::milliseconds limit);

// Whether a bind to Active Directory with an account and no password uses the caller's own
// Kerberos credentials (the default credential cache after kinit, or the client keytab) for
// that account. Off unless a program turns it on: a window leaves no password field empty on
// purpose, while a scheduled run keeps no password at all. Another directory never binds without
// a password.
void SetCallerKerberosCredentials(bool use);
bool CallerKerberosCredentials();

// The NetBIOS name that the directory behind `bound` (an object from ADsOpenObject) gives its
// own domain: the nETBIOSName of the crossRef below CN=Partitions of its configuration naming
// context whose nCName is its default naming context. Empty when it names none (a directory
// without a partitions container), names it twice, or cannot be read.
std::u16string DomainNetBiosName(IDirectorySearch* bound);

// The Kerberos identity that `bound` (an object from ADsOpenObject) was bound with on Active
// Directory: the account's ticket in a memory cache, for signing in to the organisation's
// other services as the same principal. It lives at least as long as the object; a caller that
// keeps the pointer keeps it alive. Null for a directory bound with a simple bind, or an object
// of another kind.
std::shared_ptr<const kerberos::KerberosIdentity> BoundKerberosIdentity(IDirectorySearch* bound);

// Whether a host name lies inside a DNS domain: the domain itself or a name below it, compared
// without regard to case or a final dot. An address literal lies inside no domain. This is the
// source-domain rule for a name learned from a service record: a certificate verified for such a
// name proves the server only when the name is one the domain's owner hands out.
bool HostInDnsDomain(std::string_view host, std::string_view dnsDomain);

// A directory server that DNS named as a controller of a domain, rather than one the user typed.
struct LocatedController {
    // The DNS domain whose service records named it: the typed DNS domain, or the search-list
    // expansion in which a typed NetBIOS name was found.
    std::string sourceDomain;
    // When set, the NetBIOS name the directory must give its own domain before anything derived
    // from the password goes to it (the controller was found only as a search domain).
    std::u16string netBiosName;
};

// ADsOpenObject for a located controller, with what proves it before the bind:
// - Active Directory: Kerberos with mutual authentication, the realm from the user name (the
//   caller names the source domain in it), as ADsOpenObject does;
// - any other directory: the simple bind only when the host lies inside the source domain
//   (HostInDnsDomain) and TLS verified its certificate for that host.
// A directory that proves neither, or names another NetBIOS domain, gets no bind and no StartTLS
// from here: HRESULT_DOMAIN_NOT_CONFIRMED with the cause in LastErrorText().
HRESULT OpenLocatedDirectory(const std::u16string& path, const std::u16string& user,
                             std::u16string_view password, const LocatedController& located,
                             IDirectorySearch** out);

}  // namespace velmoran::directory
