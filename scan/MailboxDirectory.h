#pragma once
// Which directory the mailbox search asks, and as whom it binds.
//
// The server typed is the Exchange server, and no current Exchange server answers LDAP. The
// typed host is searched only when it is itself a directory: its root DSE, read anonymously
// within a few seconds, names a default naming context (or a TLS directory port was typed).
// Otherwise the search goes where the credential check went: the controller of the typed
// account's domain, found by its DNS service records, or, in its forest, a global catalog
// (port 3268), which holds the mailboxes of every domain of the forest: the located controller
// when its LDAP ping says it holds the catalog, else one named by _gc._tcp.<forest>, the forest
// being the account's DNS domain or one of its parents.

#include <chrono>
#include <string>

#include "platform/directory/Ads.h"

// How long the typed host is given to answer the anonymous root DSE read.
inline constexpr std::chrono::milliseconds kDirectoryProbeLimit{3000};

struct CMailboxDirectory {
    std::u16string path;  // LDAP://host[:port][/DN]
    std::u16string user;  // the bind's user name
    // The typed server itself, bound with the user name as typed, as the scan always did.
    bool typed = false;
    // For a directory DNS named (not typed): what proves it before the bind, for
    // velmoran::directory::OpenLocatedDirectory: the domain whose records named it, and the
    // NetBIOS name it must give its domain when its controller was found only on a guess.
    velmoran::directory::LocatedController located;
    // What the search asked, for the causes: "the directory exch01...", "the domain controller
    // dc1... of corp.example.test", "the global catalog dc1...:3268 of the forest ...".
    std::u16string description;
};

// False when no directory can be found for the scan, with the cause; the cause is empty when a
// stop gave the lookup up.
bool FindMailboxDirectory(const std::u16string& server, const std::u16string& user,
                          CMailboxDirectory& out, std::u16string& cause);

// "DC=a,DC=b" for the DNS name a.b; empty when a label is not a host name's (letters, digits,
// '-' and '_'), so that no answer from the network can shape the path beyond a base DN.
std::u16string DnOfDnsName(const std::string& name);
