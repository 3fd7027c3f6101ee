#pragma once
// A cloud mailbox as the scan reads it: Graph's msgfolderroot is the Top of Information Store
// (the folder the mailbox's own folders hang under), so the mailbox is shown as a root whose one
// subfolder is that folder, with its display name as Graph gives it, the offline-store
// identifier from its extended property, and marked as the IPM subtree. A mailbox Graph found
// but that has no such folder is a root without subfolders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graph/GraphBatch.h"
#include "platform/messaging/Transport.h"

namespace velmoran::graph {

// What one answer about a mailbox (its msgfolderroot with the 0x7C04 extended property) means,
// in one place for a request sent alone or inside a batch:
//   200 with the folder          -> Opened, the folder its IPM subtree;
//   404 ErrorItemNotFound        -> Opened without a Top of Information Store;
//   429, 503, or left out of a batch's answer -> Retry, after its Retry-After;
//   401                          -> Renew: a new token, then ask again (once);
//   other 404 (no such user, mailbox not enabled for REST) -> Failed, MAPI_E_NOT_FOUND;
//   403 (and 401 after a new token) -> Failed, MAPI_E_NO_ACCESS; anything else MAPI_E_CALL_FAILED.
// Unanswered is no answer at all (no connection, no answer in time), which the caller tells
// apart from a Graph that is gone.
struct MailboxResult {
    enum class Kind { Opened, Failed, Retry, Renew, Unanswered };
    Kind kind = Kind::Failed;
    HRESULT hr = MAPI_E_CALL_FAILED;
    std::optional<messaging::FolderEntry> ipmSubtree;  // Opened: none without a Top of
                                                       // Information Store
    std::string cause;                                 // why, when not Opened
    std::uint64_t tokenGeneration = 0;  // Renew: which token was refused (GraphBatchCalls.h)
};

MailboxResult JudgeMailboxAnswer(const GraphAnswer& answer);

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
