#pragma once
// Parsing of LDAP://host[:port][/DN] paths, kept apart so the rules can be tested on their own.

#include <optional>
#include <string>

namespace velmoran::directory {

struct LdapPath {
    std::string host;  // as it goes into a URL: a name, a dotted quad, or [v6]
    int port = 0;      // 0: the scheme's default
    std::string dn;    // empty: the server's default naming context
};

// Nothing when the path is not of the accepted form.
std::optional<LdapPath> ParseLdapPath(const std::u16string& path);

// An RFC 4515 assertion value: the filter's special characters and NUL escaped as \XX.
std::string EscapeFilterValue(const std::string& value);

// dc=a,dc=b -> a.b (the dc components of a DN in order); empty when it has none.
std::string DnsDomainOfDn(const std::string& dn);

// True when the text parses as an LDAPv3 DN with at least one RDN.
bool LooksLikeDn(const std::string& text);

}  // namespace velmoran::directory
