#pragma once
// Which account a sign-in names, as a domain member server reads it: the account's own name
// with its domain in any form the domain answers to (DOMAIN\user, dns.domain\user,
// user@dns.domain) or none at all (the server's own domain). A name that points at another
// domain, or that holds more than one domain part, names no account here.

#include <string>
#include <string_view>

namespace velmoran::exchangeemulator {

struct AccountDomain {
    std::string netbios = "VELMORAN";
    std::string dns = "velmoran.test";
};

// The NetBIOS name a DNS domain has unless told otherwise: its first label in capitals, at
// most 15 characters.
std::string DefaultNetbiosName(std::string_view dnsDomain);

// The account (lower case) that `user` names, given apart from its `domain` as NTLM gives
// them; "" when the name is none of this domain's.
std::string AccountIn(const AccountDomain& home, std::string_view domain, std::string_view user);

// The same for one name as Basic gives it: "DOMAIN\user", "user@dns.domain" or "user".
std::string AccountOfName(const AccountDomain& home, std::string_view name);

}  // namespace velmoran::exchangeemulator
