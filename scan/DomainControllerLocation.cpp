#include "scan/DomainControllerLocation.h"

#include "platform/com/WideString.h"
#include "scan/NetBiosDomain.h"
#include "scan/StopFlag.h"

namespace {
constexpr char16_t kInvalidDomain[] = u"Invalid domain name.";
constexpr char16_t kInvalidCredentials[] = u"Invalid credentials.";
}  // namespace

bool ParseDomainUser(const std::u16string& user, CDomainUser& out) {
    // account@dns.domain, the other form a Windows logon takes, finds the controller of its
    // domain and binds the name as typed.
    const std::size_t backslash = user.find(u'\\');
    const std::size_t at = user.rfind(u'@');
    out.principalForm = backslash == std::u16string::npos && at != std::u16string::npos && at > 0 &&
                        at + 1 < user.size();
    if (user.empty() || (backslash == std::u16string::npos && !out.principalForm)) return false;
    out.domain = out.principalForm ? user.substr(at + 1) : user.substr(0, backslash);
    out.account = out.principalForm ? user : user.substr(backslash + 1);
    return true;
}

bool LocateDomainController(const CDomainUser& user, bool pingAlways,
                            CDomainControllerLocation& out, std::u16string& message,
                            std::u16string& cause) {
    out = CDomainControllerLocation{};
    out.user = user;
    message.clear();
    cause.clear();
    const std::u16string& domain = user.domain;
    if (domain.find(u'\0') != std::u16string::npos) {
        out.controller.status = ERROR_INVALID_DOMAINNAME;
    } else {
        out.controller = velmoran::dclookup::FindDomainController(domain);
    }
    const NET_API_STATUS found = out.controller.status;
    if (found != NERR_Success) {
        if (g_nStop.load() > 0 || found == ERROR_CANCELLED) return false;
        message = kInvalidDomain;
        if (found != NERR_DCNotFound) {
            cause = u"Not a valid domain name.";
        } else if (!out.controller.unansweredName.empty()) {
            // Nothing says the record is missing: the name server never said.
            cause = u"The DNS server did not answer for " +
                    AnsiToWide(out.controller.unansweredName) + u", so no domain controller of " +
                    domain + u" could be looked up.";
        } else {
            cause = u"No domain controller record for " + domain + u" (_ldap._tcp.dc._msdcs." +
                    domain + u").";
        }
        return false;
    }
    // The name begins with the two backslashes of a computer name.
    const std::u16string& dcName = out.controller.name;
    out.path = u"LDAP://" + dcName.substr(dcName.size() < 2 ? dcName.size() : 2);
    // A NetBIOS name is confirmed by the controller's LDAP ping before any credential is used;
    // a controller that does not answer it (a directory without the locator) is held to the
    // directory's own word after the bind, when the controller was only a guess.
    out.needsConfirmation = out.controller.needsNetBiosConfirmation;
    const bool netBios = !user.principalForm && domain.find(u'.') == std::u16string::npos;
    if (netBios || pingAlways) {
        const velmoran::directory::PingOutcome ping =
            velmoran::directory::PingDomainController(out.path, out.controller.dnsDomain);
        // A controller that does not answer the ping would not answer the bind either: one
        // wait, and a cause that says no credential was checked.
        if (ping.silent) {
            if (g_nStop.load() > 0) return false;
            message = kInvalidCredentials;
            cause = u"The domain controller " + out.path.substr(7) + u" of " +
                    AnsiToWide(out.controller.dnsDomain) + u" did not answer (" +
                    AnsiToWide(ping.cause) + u"); no credential was checked.";
            return false;
        }
        if (netBios) {
            if (!PingConfirmsNetBiosName(ping, out.controller.dnsDomain, domain, cause)) {
                if (g_nStop.load() > 0) cause.clear();
                if (!cause.empty()) message = kInvalidDomain;
                return false;
            }
            if (ping.response) out.needsConfirmation = false;
        }
        out.ping = ping.response;
    }
    // The bind names the DNS domain the controller was found in: on Active Directory the
    // Kerberos realm is taken from it, never from the directory's unauthenticated answers.
    out.bindUser = user.principalForm ? user.account
                                      : AnsiToWide(out.controller.dnsDomain) + u"\\" + user.account;
    return true;
}
