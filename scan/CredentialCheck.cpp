#include "scan/CredentialCheck.h"

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/Com.h"
#include "platform/com/Secret.h"
#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"
#include "platform/directory/Ads.h"
#include "platform/graph/TenantSettings.h"
#include "platform/services/Services.h"
#include "scan/DomainControllerLocation.h"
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
    // No answer is no refusal: the cause says first that the controller did not answer.
    if (hr == HRESULT_TIMEOUT || hr == HRESULT_SERVER_DOWN)
        cause = u"The domain controller did not answer: " + cause;
    if (hr == HRESULT_CANCELLED) cause.clear();
    return hr == S_OK;
}

}  // namespace

bool VerifyCredentials(CEditFieldReader& window) {
    // The server name plays no part here, unless it names a Microsoft 365 tenant: that has no
    // domain controller, and the application signs in to it instead.
    const std::u16string server = window.GetDlgItemText(IDC_EDIT_SERVER);
    const std::u16string user = window.GetDlgItemText(IDC_EDIT_USER);
    std::u16string password = window.GetDlgItemText(IDC_EDIT_PASSWORD);
    // The field's copy goes whichever way the check ends.
    const velmoran::WipedAtScopeEnd wipePassword(password);
    if (velmoran::graph::IsTenantName(WideToAnsi(server)))
        return VerifyTenantCredentials(server, user, password);

    // DOMAIN\account names its domain first and binds the account alone; account@dns.domain,
    // the other form a Windows logon takes, finds the controller of its domain and binds the
    // name as typed, so that the check and the scan sign in as the same principal.
    CDomainUser domainUser;
    if (!ParseDomainUser(user, domainUser)) {
        AfxMessageBox(kInvalidCredentials, MB_ICONERROR);
        return false;
    }

    CWaitCursor wait;
    // A stop request (the main window closing) gives the check up without a message.
    const CStopAbandonsNetworkWaits abandonOnStop;
    CDomainControllerLocation controller;
    std::u16string message;
    std::u16string cause;
    if (!LocateDomainController(domainUser, false, controller, message, cause)) {
        if (!message.empty() && g_nStop.load() <= 0) AfxMessageBox(message, MB_ICONERROR, cause);
        return false;
    }

    CoInitialize(nullptr);
    CWaitCursor bindWait;
    bool misnamed = false;
    velmoran::directory::LocatedController located;
    located.sourceDomain = controller.controller.dnsDomain;
    if (controller.needsConfirmation) located.netBiosName = domainUser.domain;
    const bool bound =
        BindSucceeds(controller.path, controller.bindUser, password, located, cause, misnamed);
    if (!bound && g_nStop.load() <= 0) {
        AfxMessageBox(misnamed ? kInvalidDomain : kInvalidCredentials, MB_ICONERROR, cause);
    }
    return bound && g_nStop.load() <= 0;
}
