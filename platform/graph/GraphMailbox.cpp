#include "platform/graph/GraphMailbox.h"

#include <nlohmann/json.hpp>

#include "platform/com/Text.h"
#include "platform/graph/GraphError.h"
#include "platform/graph/GraphRequests.h"

namespace velmoran::graph {

namespace {

// The root's identifier here: Graph gives the root above msgfolderroot no identifier of its own.
constexpr std::string_view kRootId = "graph:root";

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<messaging::FolderEntry> ReadRootFolder(const std::string& body) {
    const nlohmann::json answer = ParseJsonAnswer(body);
    if (!answer.is_object()) return std::nullopt;
    const auto id = answer.find("id");
    if (id == answer.end() || !id->is_string() || id->get<std::string>().empty())
        return std::nullopt;
    messaging::FolderEntry folder;
    folder.id = *id;
    if (const auto name = answer.find("displayName"); name != answer.end()) {
        if (!name->is_string()) return std::nullopt;
        folder.displayName = *name;
    }
    folder.hasSubfolders = true;
    const auto props = answer.find("singleValueExtendedProperties");
    if (props == answer.end() || props->is_null()) return folder;
    if (!props->is_array()) return std::nullopt;
    for (const nlohmann::json& p : *props) {
        if (!p.is_object()) return std::nullopt;
        const auto pid = p.find("id");
        const auto value = p.find("value");
        if (pid == p.end() || !pid->is_string() ||
            !SameNoCase(pid->get<std::string>(), "Binary 0x7C04")) {
            continue;
        }
        // A binary property's value is its bytes in base64.
        if (value == p.end() || !value->is_string()) return std::nullopt;
        std::optional<std::string> bytes = DecodeBase64(value->get<std::string>());
        if (!bytes) return std::nullopt;
        folder.ostId = std::move(*bytes);
    }
    return folder;
}

MailboxResult JudgeMailboxAnswer(const GraphAnswer& answer) {
    MailboxResult result;
    const long status = answer.status;
    if (status == 200) {
        result.ipmSubtree = ReadRootFolder(answer.body);
        if (!result.ipmSubtree) {
            result.cause = "Microsoft Graph answered with something other than a mail folder";
            return result;
        }
        result.kind = MailboxResult::Kind::Opened;
        result.hr = S_OK;
        return result;
    }
    result.cause = status == 0 ? "Microsoft Graph's batch answer left the mailbox out"
                               : GraphErrorCause(status, answer.body);
    if (status == 0 || status == 429 || status == 503) {
        result.kind = MailboxResult::Kind::Retry;
        result.hr = MAPI_E_NETWORK_ERROR;
        return result;
    }
    if (status == 401) {
        result.kind = MailboxResult::Kind::Renew;
        result.hr = MAPI_E_NO_ACCESS;
        return result;
    }
    if (status == 404 && GraphErrorCode(answer.body) == "ErrorItemNotFound") {
        // The mailbox is there, its Top of Information Store is not.
        result.kind = MailboxResult::Kind::Opened;
        result.hr = S_OK;
        result.cause.clear();
        return result;
    }
    result.hr = status == 404   ? MAPI_E_NOT_FOUND
                : status == 403 ? MAPI_E_NO_ACCESS
                                : MAPI_E_CALL_FAILED;
    return result;
}

GraphMailbox::GraphMailbox(messaging::MailboxEntry entry,
                           std::optional<messaging::FolderEntry> ipmSubtree)
    : m_entry(std::move(entry)), m_ipmSubtree(std::move(ipmSubtree)) {}

HRESULT GraphMailbox::RootFolder(std::string& id) {
    id = kRootId;
    return S_OK;
}

HRESULT GraphMailbox::Subfolders(std::string_view folderId,
                                 std::vector<messaging::FolderEntry>& out) {
    out.clear();
    if (folderId == kRootId && m_ipmSubtree) out.push_back(*m_ipmSubtree);
    // The scan reads no deeper than the root's children.
    return S_OK;
}

HRESULT GraphMailbox::Folder(std::string_view folderId, messaging::FolderEntry& out) {
    if (folderId == kRootId) {
        out = {std::string(kRootId), {}, std::nullopt, m_ipmSubtree.has_value()};
        return S_OK;
    }
    if (m_ipmSubtree && folderId == m_ipmSubtree->id) {
        out = *m_ipmSubtree;
        return S_OK;
    }
    return S_FALSE;
}

HRESULT GraphMailbox::IpmSubtree(std::string& folderId) {
    folderId.clear();
    if (!m_ipmSubtree) return MAPI_E_NOT_FOUND;
    folderId = m_ipmSubtree->id;
    return S_OK;
}

}  // namespace velmoran::graph
