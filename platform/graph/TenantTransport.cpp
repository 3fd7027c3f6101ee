#include "platform/graph/TenantTransport.h"

#include <memory>
#include <string>

#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphRemote.h"
#include "platform/graph/M365Config.h"
#include "platform/graph/TenantSettings.h"
#include "platform/messaging/Transport.h"

namespace velmoran::graph {

namespace {

using messaging::FolderEntry;
using messaging::MailboxConnection;
using messaging::MailboxEntry;
using messaging::MailboxName;
using messaging::StoreListing;

// The application's own entry in the store list: no mailbox behind it, so no folder either.
class ApplicationEntry final : public MailboxConnection {
public:
    explicit ApplicationEntry(MailboxEntry entry) : m_entry(std::move(entry)) {}
    const MailboxEntry& Entry() const override { return m_entry; }
    HRESULT RootFolder(std::string& id) override {
        id.clear();
        messaging::SetLastTransportError(m_entry.displayName + ": an application has no mailbox");
        return MAPI_E_NOT_FOUND;
    }
    HRESULT Subfolders(std::string_view, std::vector<FolderEntry>& out) override {
        out.clear();
        return MAPI_E_NOT_FOUND;
    }
    HRESULT Folder(std::string_view, FolderEntry&) override { return MAPI_E_NOT_FOUND; }

private:
    MailboxEntry m_entry;
};

class TenantConnection final : public messaging::ServerConnection {
public:
    TenantConnection(std::string tenant, const std::string& clientId,
                     std::shared_ptr<AppSignIn> signIn)
        : m_tenant(std::move(tenant)),
          m_mailboxes(std::move(signIn)),
          m_application{"application:" + clientId, "application:" + clientId,
                        "application " + clientId + " (no mailbox)"} {}

    const std::string& ServerName() const override { return m_tenant; }

    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out.clear();
        out.push_back({m_application, true, true});
        return S_OK;
    }

    HRESULT CheckStoreFlags(ULONG /*mdbFlags*/) override { return S_OK; }

    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override {
        out.reset();
        if (legacyDn == m_application.legacyDn) {
            out = std::make_shared<ApplicationEntry>(m_application);
            return S_OK;
        }
        // Every mailbox is someone else's: the application reaches it with its permission.
        if (!useAdminPrivilege) {
            messaging::SetLastTransportError(std::string(legacyDn) +
                                             ": opened only with the application's permission");
            return MAPI_E_NO_ACCESS;
        }
        const std::string address(legacyDn);
        return m_mailboxes.OpenMailbox({address, address, true}, out);
    }

    void WorkAhead(const std::vector<MailboxName>& mailboxes) override {
        std::vector<MailboxName> byAddress;
        byAddress.reserve(mailboxes.size());
        for (const MailboxName& m : mailboxes) {
            byAddress.push_back(
                {m.legacyDn, m.smtpAddress.empty() ? m.legacyDn : m.smtpAddress, true});
        }
        m_mailboxes.WorkAhead(byAddress);
    }

private:
    std::string m_tenant;
    GraphRemoteMailboxes m_mailboxes;
    MailboxEntry m_application;
};

HRESULT LogOn(std::string_view host, std::string_view account,
              const messaging::CallContext& context,
              std::shared_ptr<messaging::ServerConnection>& out) {
    const std::shared_ptr<const messaging::LogonCredential>& credential = context.credential;
    out.reset();
    const std::string tenant(host);
    TypedTenantCredential typed;
    typed.tenant = tenant;
    typed.clientId = credential ? credential->user : std::string(account);
    if (credential) typed.secret = credential->password;
    std::string error;
    const std::unique_ptr<TenantSettings> settings =
        TenantSettings::Make(typed, DefaultM365ConfigPath(), error);
    // The key or secret is read now, so that a fault in it fails the logon, not every mailbox.
    std::shared_ptr<AppSignIn> signIn = settings ? settings->SignIn(error) : nullptr;
    if (!signIn) return context.Fail(MAPI_E_LOGON_FAILED, tenant + ": " + error);
    out =
        std::make_shared<TenantConnection>(tenant, settings->Config().clientId, std::move(signIn));
    return S_OK;
}

}  // namespace

void RegisterTenantTransport() {
    messaging::RegisterTransport(
        {"graph-tenant", [](std::string_view host) { return IsTenantName(host); }, &LogOn});
}

}  // namespace velmoran::graph
