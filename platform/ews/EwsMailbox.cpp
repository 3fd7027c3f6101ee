#include "platform/ews/EwsMailbox.h"

#include "platform/ews/EwsErrorText.h"

namespace velmoran::ews {

using messaging::FolderEntry;

EwsMailbox::EwsMailbox(std::shared_ptr<EwsConnection> connection, MailboxOutcome outcome)
    : m_connection(std::move(connection)),
      m_own(false),
      m_rootId("root:" + outcome.smtp),
      m_entry{outcome.smtp, outcome.legacyDn, outcome.displayName},
      m_outcome(std::move(outcome)),
      m_rootLoaded(true) {}

EwsMailbox::EwsMailbox(std::shared_ptr<EwsConnection> connection, const std::string& account)
    : m_connection(std::move(connection)),
      m_own(true),
      m_rootId(m_connection->OwnRootId()),
      m_entry{account, account, account},
      m_rootLoaded(false) {
    m_outcome.open = S_OK;
    m_outcome.legacyDn = account;
    m_outcome.displayName = account;
}

HRESULT EwsMailbox::RootFolder(std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (FAILED(m_outcome.root)) return FailOutcome(m_outcome.root);
    id = m_rootId;
    return S_OK;
}

HRESULT EwsMailbox::Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) {
    out.clear();
    const bool root = folderId == m_rootId;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (root && m_rootLoaded) {
            if (FAILED(m_outcome.subfolders)) return FailOutcome(m_outcome.subfolders);
            out = m_outcome.folders;
            return S_OK;
        }
    }
    FolderRef ref;
    if (!root || !m_own) {
        ref.root = false;
        ref.id = std::string(folderId);
    }
    FolderAnswer answer;
    const HRESULT hr = m_connection->FolderCall(Operation::FindFolder, ref, RequestAccess(),
                                                m_outcome.smtp, answer);
    if (FAILED(hr)) return hr;
    if (answer.kind != FolderAnswer::Kind::Success)
        return m_connection->Fail(MAPI_E_CALL_FAILED, "FindFolder: " + CodeText(answer));
    out = answer.folders;
    if (root) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome.folders = std::move(answer.folders);
        m_rootLoaded = true;
    }
    return S_OK;
}

HRESULT EwsMailbox::GetFolder(const FolderRef& folder, const char* what, FolderEntry& out) {
    FolderAnswer answer;
    const HRESULT hr = m_connection->FolderCall(Operation::GetFolder, folder, RequestAccess(),
                                                m_outcome.smtp, answer);
    if (FAILED(hr)) return hr;
    if (answer.responseCode == "ErrorItemNotFound" || answer.responseCode == "ErrorFolderNotFound")
        return S_FALSE;
    if (answer.kind != FolderAnswer::Kind::Success || answer.folders.empty())
        return m_connection->Fail(MAPI_E_CALL_FAILED, std::string(what) + ": " + CodeText(answer));
    out = std::move(answer.folders.front());
    return S_OK;
}

HRESULT EwsMailbox::Folder(std::string_view folderId, FolderEntry& out) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (folderId == m_rootId && !m_own) {
            out = {m_rootId, {}, std::nullopt, !m_outcome.folders.empty()};
            return S_OK;
        }
        for (const FolderEntry& f : m_outcome.folders) {
            if (f.id == folderId) {
                out = f;
                return S_OK;
            }
        }
    }
    FolderRef ref;
    ref.root = false;
    ref.id = std::string(folderId);
    return GetFolder(ref, "GetFolder", out);
}

// The mailbox's msgfolderroot, asked once: the server's id of it, the same as its row's among
// the root's children.
HRESULT EwsMailbox::IpmSubtree(std::string& folderId) {
    folderId.clear();
    FolderRef ref;
    ref.distinguished = "msgfolderroot";
    FolderEntry folder;
    const HRESULT hr = GetFolder(ref, "GetFolder msgfolderroot", folder);
    if (hr == S_FALSE) return MAPI_E_NOT_FOUND;
    if (FAILED(hr)) return hr;
    folderId = folder.id;
    return S_OK;
}

}  // namespace velmoran::ews
