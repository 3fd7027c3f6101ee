#pragma once
// What the credential check and the scan make of the DOMAIN of a DOMAIN\account user name when
// DOMAIN is a NetBIOS name (no dot), so that both come to the same outcome for the same text.
//
// DNS finds a domain's controllers by its DNS name; a NetBIOS name is found either as
// DOMAIN.<search domain>, which DNS vouches for, or only as a search domain itself, a guess that
// counts once the directory names DOMAIN as its own domain's NetBIOS name (the crossRef's
// nETBIOSName). The scan binds a server typed by the user, and holds it to the same rule: a
// directory that names its domain otherwise (or, on Active Directory, names none) takes DOMAIN
// only when DNS finds DOMAIN's controllers without a guess.

#include <string>

#include "platform/directory/Ads.h"
#include "platform/directory/DcLocator.h"

// DOMAIN of DOMAIN\account when it is a NetBIOS name; empty for any other form.
std::u16string NetBiosDomainOf(const std::u16string& user);

// The directory behind `bound` names `netBiosName` as its domain's NetBIOS name; otherwise
// `cause` says what it names instead, and `named` holds that name (empty when none).
bool DirectoryConfirmsNetBiosName(IDirectorySearch* bound, const std::u16string& netBiosName,
                                  std::u16string& named, std::u16string& cause);

// The scan's side, after its bind to the typed server: true when the directory takes the
// user's NetBIOS domain (or the user names none), as the credential check would; otherwise
// `cause` says why not. `activeDirectory`: the bind was Kerberos.
bool ScanAcceptsNetBiosDomain(IDirectorySearch* bound, const std::u16string& user,
                              bool activeDirectory, std::u16string& cause);

// While it lives, a directory bind of this thread on Active Directory names a NetBIOS
// DOMAIN\\account by the DNS domain in which DOMAIN's controller is found, so that the Kerberos
// realm comes from DNS and never from what the directory says of itself. The lookup is made only
// for Active Directory; a directory of another kind is never looked up.
class CNetBiosDomainsByDns {
public:
    CNetBiosDomainsByDns();
    ~CNetBiosDomainsByDns();
    CNetBiosDomainsByDns(const CNetBiosDomainsByDns&) = delete;
    CNetBiosDomainsByDns& operator=(const CNetBiosDomainsByDns&) = delete;

private:
    velmoran::directory::NetBiosDnsDomainLookup m_previous;
};

// The controller's answer to the LDAP ping, asked before any credential is used: true when
// it names `netBiosName` as its domain, or no answer came (`ping` without a response); false
// with the cause when it names another domain. `dnsDomain`: where the controller was found.
bool PingConfirmsNetBiosName(const velmoran::directory::PingOutcome& ping,
                             const std::string& dnsDomain, const std::u16string& netBiosName,
                             std::u16string& cause);
