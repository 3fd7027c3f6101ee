#include "scan/CredentialCheck.h"

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/Com.h"
#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"
#include "platform/directory/Ads.h"
#include "platform/graph/TenantSettings.h"
#include "platform/services/Services.h"
#include "scan/NetBiosDomain.h"
#include "scan/NetworkStop.h"
#include "scan/TenantScan.h"

namespace {

constexpr char16_t kInvalidCredentials[] = u"Invalid credentials.";
constexpr char16_t kInvalidDomain[] = u"Invalid domain name.";

// One bind with the account to the located controller; only S_OK counts. An object handed out
// with another result is released as well, so that nothing is kept whatever the directory
// answered. The directory client holds the controller to what proves it before any bind
// (Kerberos on Active Directory, a certificate for a name inside the domain elsewhere, the NetBIOS
// name of a controller found only as a search domain); one that does not prove it is `misnamed`.
bool BindSucceeds(const std::u16string& path, const std::u16string& account,
                  const std::u16string& password,
                  const velmoran::directory::LocatedController& located, std::u16string& cause,
                  bool& misnamed) {
    // A bind without a password is an anonymous one: it would succeed for any account. A NUL
    // would cut the texts short below, so that another account or password than the typed
    // one would be checked.
    // Where the program allows it, Active Directory takes the caller's own Kerberos credentials
    // instead, and any other directory refuses the empty password itself.
    if (password.empty() && !velmoran::directory::CallerKerberosCredentials()) {
        cause = u"No password was typed.";
        return false;
    }
    if (account.empty() || account.back() == u'\\') {
        cause = u"No account was typed.";
        return false;
    }
    if (account.find(u'\0') != std::u16string::npos ||
        password.find(u'\0') != std::u16string::npos) {
        cause = u"The account or the password holds a NUL character.";
        return false;
    }
    IDirectorySearch* search = nullptr;
    const HRESULT hr =
        velmoran::directory::OpenLocatedDirectory(path, account, password, located, &search);
    if (search != nullptr) search->Release();
    misnamed = hr == HRESULT_DOMAIN_NOT_CONFIRMED;
    if (hr != S_OK) cause = velmoran::directory::LastErrorText();
    if (hr == HRESULT_CANCELLED) cause.clear();
    return hr == S_OK;
}

}  // namespace

bool VerifyCredentials(CEditFieldReader& window) {
    // The server name plays no part here, unless it names a Microsoft 365 tenant: that has no
    // domain controller, and the application signs in to it instead.
    const std::u16string server = window.GetDlgItemText(IDC_EDIT_SERVER);
    const std::u16string user = window.GetDlgItemText(IDC_EDIT_USER);
    const std::u16string password = window.GetDlgItemText(IDC_EDIT_PASSWORD);
    if (velmoran::graph::IsTenantName(WideToAnsi(server)))
        return VerifyTenantCredentials(server, user, password);

    // DOMAIN\account names its domain first and binds the account alone; account@dns.domain,
    // the other form a Windows logon takes (and the scan's bind, which passes the text whole),
    // finds the controller of its domain and binds the name as typed, so that the check and
    // the scan sign in as the same principal.
    const std::size_t backslash = user.find(u'\\');
    const std::size_t at = user.rfind(u'@');
    const bool principalForm = backslash == std::u16string::npos && at != std::u16string::npos &&
                               at > 0 && at + 1 < user.size();
    if (user.empty() || (backslash == std::u16string::npos && !principalForm)) {
        AfxMessageBox(kInvalidCredentials, MB_ICONERROR);
        return false;
    }
    const std::u16string domain = principalForm ? user.substr(at + 1) : user.substr(0, backslash);
    const std::u16string account = principalForm ? user : user.substr(backslash + 1);

    CWaitCursor wait;
    // A stop request (the main window closing) gives the check up without a message.
    const CStopAbandonsNetworkWaits abandonOnStop;
    const bool hasNul = domain.find(u'\0') != std::u16string::npos;
    velmoran::dclookup::DomainControllerFound controller;
    if (hasNul) {
        controller.status = ERROR_INVALID_DOMAINNAME;
    } else {
        controller = velmoran::dclookup::FindDomainController(domain);
    }
    const NET_API_STATUS found = controller.status;
    if (found != NERR_Success) {
        if (g_nStop.load() > 0) return false;
        AfxMessageBox(kInvalidDomain, MB_ICONERROR,
                      found == NERR_DCNotFound ? u"No domain controller record for " + domain +
                                                     u" (_ldap._tcp.dc._msdcs." + domain + u")."
                                               : u"Not a valid domain name.");
        return false;
    }
    // The name begins with the two backslashes of a computer name.
    const std::u16string& dcName = controller.name;
    const std::u16string path = u"LDAP://" + dcName.substr(dcName.size() < 2 ? dcName.size() : 2);

    CoInitialize(nullptr);
    CWaitCursor bindWait;
    std::u16string cause;
    bool misnamed = false;
    // A NetBIOS name is confirmed by the controller's LDAP ping before any credential is used;
    // a controller that does not answer it (a directory without the locator) is held to the
    // directory's own word, read before the bind, when the controller was only a guess.
    bool needsConfirmation = controller.needsNetBiosConfirmation;
    if (!principalForm && domain.find(u'.') == std::u16string::npos) {
        bool answered = false;
        if (!PingConfirmsNetBiosName(path, controller.dnsDomain, domain, answered, cause)) {
            if (g_nStop.load() <= 0) AfxMessageBox(kInvalidDomain, MB_ICONERROR, cause);
            return false;
        }
        if (answered) needsConfirmation = false;
    }
    // The bind names the DNS domain the controller was found in: on Active Directory the
    // Kerberos realm is taken from it, never from the directory's unauthenticated answers.
    const std::u16string bindUser =
        principalForm ? account : AnsiToWide(controller.dnsDomain) + u"\\" + account;
    velmoran::directory::LocatedController located;
    located.sourceDomain = controller.dnsDomain;
    if (needsConfirmation) located.netBiosName = domain;
    const bool bound = BindSucceeds(path, bindUser, password, located, cause, misnamed);
    if (!bound && g_nStop.load() <= 0) {
        AfxMessageBox(misnamed ? kInvalidDomain : kInvalidCredentials, MB_ICONERROR, cause);
    }
    return bound && g_nStop.load() <= 0;
}
