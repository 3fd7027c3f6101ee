#include "scan/NetBiosDomain.h"

#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"

std::u16string NetBiosDomainOf(const std::u16string& user) {
    const std::size_t backslash = user.find(u'\\');
    if (backslash == std::u16string::npos || backslash == 0) return {};
    std::u16string domain = user.substr(0, backslash);
    if (domain.find(u'.') != std::u16string::npos) return {};
    return domain;
}

bool DirectoryConfirmsNetBiosName(IDirectorySearch* bound, const std::u16string& netBiosName,
                                  std::u16string& named, std::u16string& cause) {
    named = velmoran::directory::DomainNetBiosName(bound);
    if (!named.empty() && EqualsIgnoreCase(named, netBiosName)) return true;
    cause = named.empty()
                ? u"The directory names no NetBIOS name for its domain."
                : u"The directory names its domain " + named + u", not " + netBiosName + u".";
    return false;
}

bool ScanAcceptsNetBiosDomain(IDirectorySearch* bound, const std::u16string& user,
                              bool activeDirectory, std::u16string& cause) {
    const std::u16string domain = NetBiosDomainOf(user);
    if (domain.empty() || domain.find(u'\0') != std::u16string::npos) return true;
    std::u16string named;
    if (DirectoryConfirmsNetBiosName(bound, domain, named, cause)) return true;
    // A directory outside Active Directory that names no NetBIOS name says nothing about it;
    // the account lookup has found the account, as it always did.
    if (named.empty() && !activeDirectory) return true;
    // The credential check takes DOMAIN when DNS finds its own controllers; a controller found
    // only as a search domain itself needed the directory's word, which it did not give.
    const velmoran::dclookup::DomainControllerFound found =
        velmoran::dclookup::FindDomainController(domain);
    return found.status == NERR_Success && !found.needsNetBiosConfirmation;
}

CNetBiosDomainsByDns::CNetBiosDomainsByDns()
    : m_previous(velmoran::directory::SetNetBiosDnsDomainLookup([](const std::string& domain) {
          const std::u16string name = AnsiToWide(domain);
          if (name.find(u'\0') != std::u16string::npos) return std::string();
          const velmoran::dclookup::DomainControllerFound found =
              velmoran::dclookup::FindDomainController(name);
          return found.status == NERR_Success ? found.dnsDomain : std::string();
      })) {}

CNetBiosDomainsByDns::~CNetBiosDomainsByDns() {
    velmoran::directory::SetNetBiosDnsDomainLookup(std::move(m_previous));
}

bool PingConfirmsNetBiosName(const velmoran::directory::PingOutcome& ping,
                             const std::string& dnsDomain, const std::u16string& netBiosName,
                             std::u16string& cause) {
    if (!ping.response) return true;
    const std::u16string named = AnsiToWide(ping.response->netbiosDomainName);
    if (EqualsIgnoreCase(named, netBiosName)) return true;
    cause = u"The domain controller of " + AnsiToWide(dnsDomain) + u" serves the domain " + named +
            u", not " + netBiosName + u".";
    return false;
}
