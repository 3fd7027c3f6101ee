#pragma once
// A cloud mailbox as the scan reads it: Graph's msgfolderroot is the Top of Information Store
// (the folder the mailbox's own folders hang under), so the mailbox is shown as a root whose one
// subfolder is that folder, with its display name as Graph gives it, the offline-store
// identifier from its extended property, and marked as the IPM subtree. A mailbox Graph found
// but that has no such folder is a root without subfolders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messaging/Transport.h"

namespace velmoran::graph {

// What one GET of msgfolderroot with the 0x7C04 extended property said, read from its body.
// Nothing when the body is not such a folder.
std::optional<messaging::FolderEntry> ReadRootFolder(const std::string& body);

class GraphMailbox : public messaging::MailboxConnection {
public:
    // `ipmSubtree` empty: the mailbox has no Top of Information Store.
    GraphMailbox(messaging::MailboxEntry entry, std::optional<messaging::FolderEntry> ipmSubtree);

    const messaging::MailboxEntry& Entry() const override { return m_entry; }
    HRESULT RootFolder(std::string& id) override;
    HRESULT Subfolders(std::string_view folderId,
                       std::vector<messaging::FolderEntry>& out) override;
    HRESULT Folder(std::string_view folderId, messaging::FolderEntry& out) override;
    HRESULT IpmSubtree(std::string& folderId) override;

private:
    messaging::MailboxEntry m_entry;
    std::optional<messaging::FolderEntry> m_ipmSubtree;
};

}  // namespace velmoran::graph
