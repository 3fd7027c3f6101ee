#pragma once
// A mailbox opened over EWS: its probe's outcome (EwsProbe.h) serves the root and its
// children; any other folder is asked for on demand through the connection, whose owner the
// mailbox keeps alive for as long as it lives itself.

#include <memory>
#include <mutex>
#include <string>

#include "platform/ews/EwsConnection.h"
#include "platform/ews/EwsProbe.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

class EwsMailbox final : public messaging::MailboxConnection {
public:
    // Another's mailbox, as its probe found it (open succeeded).
    EwsMailbox(std::shared_ptr<EwsConnection> connection, MailboxOutcome outcome);
    // The account's own mailbox: its root's children are asked once, when first wanted.
    EwsMailbox(std::shared_ptr<EwsConnection> connection, const std::string& account);

    const messaging::MailboxEntry& Entry() const override { return m_entry; }
    HRESULT RootFolder(std::string& id) override;
    HRESULT Subfolders(std::string_view folderId,
                       std::vector<messaging::FolderEntry>& out) override;
    HRESULT Folder(std::string_view folderId, messaging::FolderEntry& out) override;
    HRESULT IpmSubtree(std::string& folderId) override;

private:
    Access RequestAccess() const { return m_own ? Access::Own : m_outcome.access; }
    HRESULT FailOutcome(HRESULT hr) const {
        return m_connection->Fail(hr, m_outcome.error, m_outcome.url);
    }
    // GetFolder of `folder`: S_OK with `out`, S_FALSE when the server knows no such folder.
    HRESULT GetFolder(const FolderRef& folder, const char* what, messaging::FolderEntry& out);

    const std::shared_ptr<EwsConnection> m_connection;
    const bool m_own;
    const std::string m_rootId;
    const messaging::MailboxEntry m_entry;
    std::mutex m_mutex;
    MailboxOutcome m_outcome;  // the root's children (own mailbox: once asked)
    bool m_rootLoaded;
};

}  // namespace velmoran::ews
