#pragma once
// What the directory client's own files share; not for its users (they include Ads.h).

#include <ldap.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"

namespace velmoran::directory::detail {

// How long a connection attempt and each synchronous request of the bind may take.
constexpr int kNetworkTimeoutSeconds = 15;
constexpr int kRequestTimeoutSeconds = 30;

// The result code a caller of the directory interfaces sees for a libldap result.
HRESULT HresultFromLdap(int rc);

inline std::string Utf8(LPCWSTR text) {
    return text ? WideToAnsi(text) : std::string();
}

inline bool HasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

inline std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline timeval Seconds(int s) {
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

// Every value of `attr` in `entry`, as raw bytes.
std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr);

int ReadRootDse(LDAP* ld, RootDse& out);

// Attribute name (lower case) -> the ADSI type its syntax maps to, from the server's schema.
std::map<std::string, ADSTYPE> ReadAttributeTypes(LDAP* ld, const std::string& subschema);
// The type of an attribute the schema says nothing about, from its values.
ADSTYPE TypeFromValues(berval** values);

// The account's DN on a directory that is not Active Directory: one search for the name under
// the naming context; exactly one entry must answer.
int FindAccountDn(LDAP* ld, const std::string& base, const std::string& account, std::string& dn);

// A search object over a bound connection, which it owns from here on, with one reference.
IDirectorySearch* NewDirectorySearch(LDAP* ld, std::string base, std::string subschema);

}  // namespace velmoran::directory::detail
