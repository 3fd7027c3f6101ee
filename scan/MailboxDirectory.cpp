#include "scan/MailboxDirectory.h"

#include <optional>

#include "platform/com/Text.h"
#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"
#include "platform/directory/DcLocator.h"
#include "platform/directory/LdapPath.h"
#include "scan/DomainControllerLocation.h"
#include "scan/StopFlag.h"

namespace {

constexpr int kGlobalCatalogPort = 3268;

bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A TLS directory port typed with the server names a directory: no Exchange server listens
// there, and its root DSE could not be read in the clear.
bool NamesTlsDirectoryPort(const velmoran::directory::LdapPath& path) {
    return path.port == 636 || path.port == 3269;
}

// `forest` is the account's DNS domain or one of its parents: a global catalog named for
// another tree, taken from an unauthenticated answer, gets nothing.
bool ForestHoldsDomain(const std::string& forest, const std::string& domain) {
    if (forest.empty() || domain.size() < forest.size()) return false;
    const std::string tail = domain.substr(domain.size() - forest.size());
    if (!velmoran::EqualsIgnoreAsciiCase(tail, forest)) return false;
    return domain.size() == forest.size() || domain[domain.size() - forest.size() - 1] == '.';
}

// The host of an LDAP://host[:port] path.
std::u16string HostOf(const std::u16string& path) {
    const std::optional<velmoran::directory::LdapPath> parsed =
        velmoran::directory::ParseLdapPath(path);
    return parsed ? AnsiToWide(parsed->host) : std::u16string();
}

// The global catalog of the located controller's forest, when there is one to search.
bool FindGlobalCatalog(const CDomainControllerLocation& dc, CMailboxDirectory& out) {
    if (!dc.ping) return false;
    const std::string& forest = dc.ping->dnsForestName;
    if (!ForestHoldsDomain(forest, dc.controller.dnsDomain)) return false;
    const std::u16string base = DnOfDnsName(forest);
    if (base.empty()) return false;
    std::u16string host;
    if ((dc.ping->flags & velmoran::directory::kNetlogonGlobalCatalog) != 0) {
        host = HostOf(dc.path);
        out.located.sourceDomain = dc.controller.dnsDomain;
    } else {
        const velmoran::dclookup::DomainControllerFound gc =
            velmoran::dclookup::FindGlobalCatalog(AnsiToWide(forest));
        if (gc.status != NERR_Success) return false;
        host = HostOf(u"LDAP://" + gc.name.substr(gc.name.size() < 2 ? gc.name.size() : 2));
        out.located.sourceDomain = forest;
    }
    if (host.empty()) return false;
    const std::u16string where = host + u":" + AnsiToWide(std::to_string(kGlobalCatalogPort));
    out.path = u"LDAP://" + where + u"/" + base;
    out.description = u"the global catalog " + where + u" of the forest " + AnsiToWide(forest);
    return true;
}

}  // namespace

std::u16string DnOfDnsName(const std::string& name) {
    std::string dn;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string label = name.substr(start, dot - start);
        if (label.empty()) return {};
        for (char c : label) {
            if (!IsLabelCharacter(c)) return {};
        }
        if (!dn.empty()) dn += ',';
        dn += "DC=" + label;
        start = dot + 1;
    }
    return AnsiToWide(dn);
}

bool FindMailboxDirectory(const std::u16string& server, const std::u16string& user,
                          CMailboxDirectory& out, std::u16string& cause) {
    out = CMailboxDirectory{};
    cause.clear();
    const std::u16string typedPath = u"LDAP://" + server;
    const std::optional<velmoran::directory::LdapPath> typed =
        velmoran::directory::ParseLdapPath(typedPath);
    std::u16string notDirectory;
    if (typed) {
        const velmoran::directory::DirectoryProbe probe =
            NamesTlsDirectoryPort(*typed)
                ? velmoran::directory::DirectoryProbe{true, {}}
                : velmoran::directory::ProbeDirectory(typedPath, kDirectoryProbeLimit);
        if (g_nStop.load() > 0) return false;
        if (probe.directory) {
            out.path = typedPath;
            out.user = user;
            out.typed = true;
            out.description = u"the directory " + server;
            return true;
        }
        notDirectory = server + u" is not a directory (" + AnsiToWide(probe.cause) + u")";
    } else {
        notDirectory = server + u" is not a host name";
    }

    CDomainUser domainUser;
    if (!ParseDomainUser(user, domainUser)) {
        cause = notDirectory +
                u", and the user name names no domain whose domain controller "
                u"could be searched instead (type DOMAIN\\user).";
        return false;
    }
    CDomainControllerLocation dc;
    std::u16string message;
    std::u16string located;
    if (!LocateDomainController(domainUser, true, dc, message, located)) {
        if (!located.empty()) cause = notDirectory + u", and " + located;
        return false;
    }
    out.user = dc.bindUser;
    if (dc.needsConfirmation) out.located.netBiosName = domainUser.domain;
    if (FindGlobalCatalog(dc, out)) return true;
    if (g_nStop.load() > 0) return false;
    out.path = dc.path;
    out.located.sourceDomain = dc.controller.dnsDomain;
    out.description = u"the domain controller " + dc.path.substr(7) + u" of " +
                      AnsiToWide(dc.controller.dnsDomain);
    return true;
}
