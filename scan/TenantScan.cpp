// The credential check and the mailbox list for an organisation that lives in Microsoft 365
// alone, over Microsoft Graph.

#include "scan/TenantScan.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/com/WideString.h"
#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphDirectory.h"
#include "platform/graph/GraphRequests.h"
#include "platform/graph/M365Config.h"
#include "platform/graph/TenantSettings.h"
#include "platform/services/Services.h"
#include "scan/MailboxScan.h"
#include "scan/NetworkStop.h"
#include "scan/StopFlag.h"

namespace {

using velmoran::graph::UsersListing;

constexpr char16_t kInvalidCredentials[] = u"Invalid credentials.";
constexpr char16_t kLoginFailed[] = u"Login failed.";

// The typed tenant, application and secret, the secret's UTF-8 copy in wiping storage.
struct TypedCredential {
    velmoran::graph::TypedTenantCredential typed;
    TypedCredential(const std::u16string& tenant, const std::u16string& clientId,
                    std::u16string_view secret) {
        typed.tenant = WideToAnsi(tenant);
        typed.clientId = WideToAnsi(clientId);
        typed.secret = velmoran::WideToAnsiSecret(secret);
    }
    TypedCredential(const TypedCredential&) = delete;
    TypedCredential& operator=(const TypedCredential&) = delete;
};

// The identity platform's codes for a tenant it does not know.
bool NamesUnknownTenant(const std::string& cause) {
    const std::vector<std::string> codes = velmoran::graph::AadstsCodes(cause);
    return std::any_of(codes.begin(), codes.end(),
                       [](const std::string& code) { return code == "90002" || code == "900023"; });
}

// `clientId`, when given, is set to the application the settings name (typed or completed).
std::shared_ptr<velmoran::graph::AppSignIn> SignIn(const TypedCredential& credential,
                                                   std::string& error,
                                                   std::string* clientId = nullptr) {
    const auto settings = velmoran::graph::TenantSettings::Make(
        credential.typed, velmoran::graph::DefaultM365ConfigPath(), error);
    if (!settings) return nullptr;
    if (clientId) *clientId = settings->Config().clientId;
    return settings->SignIn(error);
}

}  // namespace

bool VerifyTenantCredentials(const std::u16string& tenant, const std::u16string& clientId,
                             std::u16string_view secret) {
    CWaitCursor wait;
    const CStopAbandonsNetworkWaits abandonOnStop;
    const TypedCredential credential(tenant, clientId, secret);
    std::string error;
    std::string base = velmoran::graph::GraphBaseUrl(error);
    const auto signIn = base.empty() ? nullptr : SignIn(credential, error);
    if (!signIn) {
        AfxMessageBox(kInvalidCredentials, MB_ICONERROR, AnsiToWide(error));
        return false;
    }
    velmoran::Secret token;
    if (!signIn->AccessToken(token, error, velmoran::messaging::CurrentCallAbandonCheck())) {
        if (g_nStop.load() > 0) return false;
        AfxMessageBox(NamesUnknownTenant(error) ? u"Invalid domain name." : kInvalidCredentials,
                      MB_ICONERROR, AnsiToWide(error));
        return false;
    }
    // A token comes without the administrator's consent too; Graph's answer to one user tells.
    velmoran::graph::UsersListingPolicy probe;
    probe.pageSize = 1;
    probe.pageLimit = 1;
    const UsersListing listing = velmoran::graph::ListMailboxUsers(
        *signIn, base, probe, velmoran::messaging::CurrentCallAbandonCheck());
    if (listing.end == UsersListing::End::Complete) return g_nStop.load() <= 0;
    if (listing.end == UsersListing::End::Abandoned || g_nStop.load() > 0) return false;
    AfxMessageBox(kInvalidCredentials, MB_ICONERROR, AnsiToWide(listing.cause));
    return false;
}

bool EnumerateTenantMailboxes(CMailboxScan& scan) {
    const CStopAbandonsNetworkWaits abandonOnStop;
    std::string error;
    std::shared_ptr<velmoran::graph::AppSignIn> signIn;
    std::string base = velmoran::graph::GraphBaseUrl(error);
    std::string clientId;
    if (!base.empty()) {
        const TypedCredential credential(scan.m_strServer, scan.m_strUser,
                                         scan.m_strPassword.view());
        signIn = SignIn(credential, error, &clientId);
    }
    if (!signIn) {
        AfxMessageBox(kLoginFailed, MB_ICONERROR, AnsiToWide(error));
        return false;
    }
    // The profile names the application, also when the settings file gave its id.
    scan.m_strAccount = AnsiToWide(clientId);
    UsersListing listing = velmoran::graph::ListMailboxUsers(
        *signIn, base, {}, velmoran::messaging::CurrentCallAbandonCheck());
    if (listing.end == UsersListing::End::Abandoned || g_nStop.load() > 0) return false;
    // Cut before a single mailbox came: nothing was listed, the search failed.
    if (listing.end == UsersListing::End::CutShort && listing.mailboxes.empty())
        listing.end = UsersListing::End::Failed;
    switch (listing.end) {
        case UsersListing::End::Refused:
            AfxMessageBox(kLoginFailed, MB_ICONERROR, AnsiToWide(listing.cause));
            return false;
        case UsersListing::End::Failed:
            AfxMessageBox(u"The directory search for mailboxes failed.", MB_ICONERROR,
                          AnsiToWide(listing.cause));
            return false;
        case UsersListing::End::CutShort:
            // The count the end message gives is of mailboxes, as a directory search's is.
            scan.m_nSearchCutAfter = listing.mailboxes.size();
            scan.m_strSearchCutCause = AnsiToWide(listing.cause);
            break;
        default:
            if (listing.mailboxes.empty()) {
                AfxMessageBox(u"No mailboxes found.", MB_ICONINFORMATION);
                return false;
            }
            break;
    }
    for (const std::string& mail : listing.mailboxes) {
        std::u16string address = AnsiToWide(mail);
        scan.m_arrMailboxes.push_back(address);
        scan.m_arrMailAddresses.push_back(std::move(address));
        scan.m_arrRemote.push_back(false);
    }
    return true;
}
