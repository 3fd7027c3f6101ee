#pragma once
// From what a user types and what the directory says to a Kerberos principal: the realm of an
// Active Directory domain is its DNS name in capitals, and a Windows logon name names its
// account in the directory's realm.

#include <optional>
#include <string>
#include <string_view>

namespace velmoran::kerberos {

struct PrincipalName {
    std::string account;
    std::string realm;
    // "account@REALM"
    std::string ToString() const { return account + "@" + realm; }
    bool operator==(const PrincipalName&) const = default;
};

// The realm of a DNS domain: "corp.example.test" -> "CORP.EXAMPLE.TEST" (a trailing dot
// dropped). Empty when the text is no domain name.
std::string RealmFromDomain(std::string_view dnsDomain);

// The realm of a directory's naming context, from its DC components in order:
// "DC=corp,DC=example,DC=test" -> "CORP.EXAMPLE.TEST". Empty when the name has no DC component
// or one that is not a plain label.
std::string RealmFromNamingContext(std::string_view dn);

// The principal for a typed user name, given the realm of the directory bound to:
//   DOMAIN\account          account@<directory realm>  (a NetBIOS name says nothing more)
//   dns.domain\account      account@DNS.DOMAIN
//   account@dns.domain      account@DNS.DOMAIN
//   account                 account@<directory realm>
// The account is kept as typed. Nothing (std::nullopt) for a name that is none of these: empty
// parts, a character that would change what the principal names ('/', '@' or '\' in the
// account), or no realm to take.
std::optional<PrincipalName> PrincipalForUser(std::string_view user,
                                              std::string_view directoryRealm);

}  // namespace velmoran::kerberos
