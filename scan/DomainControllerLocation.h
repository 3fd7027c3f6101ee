#pragma once
// The domain controller of the typed account's domain, found as the credential check finds it:
// the domain part of the user text, the DNS service records of its controllers, and for a
// NetBIOS domain the controller's LDAP ping before any credential is used. The credential
// check binds to it; the scan searches it when the typed server is no directory; the check of
// every piece reports on it.

#include <optional>
#include <string>

#include "platform/dclookup/NetApi.h"
#include "platform/directory/DcLocator.h"

// The user text split as a Windows logon takes it: DOMAIN\account (also dns.domain\account)
// or account@dns.domain.
struct CDomainUser {
    std::u16string domain;   // the text before the first backslash, or after the last @
    std::u16string account;  // what is bound: the name after the backslash, or the UPN whole
    bool principalForm = false;
};

// False for a user text of neither form (empty, or no backslash and no account@domain).
bool ParseDomainUser(const std::u16string& user, CDomainUser& out);

struct CDomainControllerLocation {
    CDomainUser user;
    velmoran::dclookup::DomainControllerFound controller;
    std::u16string path;  // LDAP://host[:port] of the controller
    // The bind's user: the UPN as typed, or the DNS domain the controller was found in, a
    // backslash and the account, so that the Kerberos realm comes from DNS.
    std::u16string bindUser;
    // The controller was found only on a guess and did not answer the ping: the directory must
    // name user.domain as its NetBIOS name after the bind.
    bool needsConfirmation = false;
    // The controller's answer to the LDAP ping, when it was asked and answered.
    std::optional<velmoran::directory::NetlogonResponse> ping;
};

// Finds the controller of `user`'s domain. `pingAlways`: ask the LDAP ping for a DNS domain as
// well (its answer names the forest and whether the controller holds the global catalog); a
// NetBIOS domain is always pinged, and one that the controller does not serve is refused.
// False on failure, with the message to show and its cause; both empty when a stop gave the
// lookup up. "Invalid domain name." when no controller was found (the cause tells a DNS server
// that did not answer from a missing record), "Invalid credentials." when the controller found
// did not answer the ping, as for any controller that cannot be reached.
bool LocateDomainController(const CDomainUser& user, bool pingAlways,
                            CDomainControllerLocation& out, std::u16string& message,
                            std::u16string& cause);
