#include "platform/emulatedserver/EmulatedTransport.h"

#include <cstdlib>

#include <filesystem>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Transport.h"

namespace velmoran::messaging {

namespace {

std::string IdBytes(std::int64_t id) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((id >> (8 * i)) & 0xFF);
    return bytes;
}

// The folder ids this server hands out are IdBytes; anything else names no folder.
std::int64_t FolderNumber(std::string_view id) {
    if (id.size() != 8) return 0;
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(id[i]);
    return static_cast<std::int64_t>(n);
}

FolderEntry ToEntry(const FolderRow& row) {
    return {IdBytes(row.id), row.displayName, row.ostId, row.hasSubfolders};
}

MailboxEntry ToEntry(const MailboxRow& row) {
    return {IdBytes(row.id), row.legacyDn, row.displayName};
}

class EmulatedMailbox final : public MailboxConnection {
public:
    EmulatedMailbox(std::shared_ptr<ServerDatabase> db, MailboxRow row)
        : m_db(std::move(db)), m_row(std::move(row)), m_entry(ToEntry(m_row)) {}

    const MailboxEntry& Entry() const override { return m_entry; }

    HRESULT RootFolder(std::string& id) override {
        if (m_row.failRoot) return MAPI_E_NO_ACCESS;
        id = IdBytes(m_row.rootFolder);
        return S_OK;
    }

    HRESULT Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) override {
        out.clear();
        const std::int64_t folder = FolderNumber(folderId);
        if (folder == m_row.rootFolder && m_row.failHierarchy) return MAPI_E_NO_ACCESS;
        std::vector<FolderRow> rows;
        const HRESULT hr = m_db->Subfolders(folder, rows);
        if (FAILED(hr)) return hr;
        out.reserve(rows.size());
        for (const FolderRow& row : rows) out.push_back(ToEntry(row));
        return S_OK;
    }

    HRESULT Folder(std::string_view folderId, FolderEntry& out) override {
        FolderRow row;
        const HRESULT hr = m_db->Folder(FolderNumber(folderId), row);
        if (hr == S_OK) out = ToEntry(row);
        return hr;
    }

    // The root's child the database marks, whatever the root itself answers to the scan.
    HRESULT IpmSubtree(std::string& folderId) override {
        folderId.clear();
        std::vector<FolderRow> rows;
        const HRESULT hr = m_db->Subfolders(m_row.rootFolder, rows);
        if (FAILED(hr)) return hr;
        for (const FolderRow& row : rows) {
            if (row.ipmSubtree) {
                folderId = IdBytes(row.id);
                return S_OK;
            }
        }
        return MAPI_E_NOT_FOUND;
    }

private:
    std::shared_ptr<ServerDatabase> m_db;
    MailboxRow m_row;
    MailboxEntry m_entry;
};

class EmulatedServer final : public ServerConnection {
public:
    EmulatedServer(std::shared_ptr<ServerDatabase> db, MailboxRow home, bool administrator)
        : m_db(std::move(db)), m_home(std::move(home)), m_administrator(administrator) {}

    const std::string& ServerName() const override { return m_db->ServerName(); }

    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out.clear();
        out.push_back({ToEntry(m_home), true, m_db->ListsOwnStoreAsDefault()});
        if (!m_db->SecondDefaultStore().empty()) {
            MailboxRow other;
            const HRESULT hr = m_db->FindMailboxByDn(m_db->SecondDefaultStore(), other);
            if (FAILED(hr)) {
                out.clear();
                return hr;
            }
            if (hr == S_OK) out.push_back({ToEntry(other), false, true});
        }
        return S_OK;
    }

    HRESULT CheckStoreFlags(ULONG mdbFlags) override {
        if ((mdbFlags & MDB_ONLINE) && m_db->MdbOnlineError() != 0)
            return static_cast<HRESULT>(m_db->MdbOnlineError());
        return S_OK;
    }

    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override {
        out.reset();
        messaging::SetLastMailboxRoute({"emulated", useAdminPrivilege ? "admin right" : "own"});
        MailboxRow box;
        const HRESULT hr = m_db->FindMailboxByDn(legacyDn, box);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) return MAPI_E_NOT_FOUND;
        // Someone else's mailbox: only with the administrative right, asked for, on this server.
        if (box.id != m_home.id && (!useAdminPrivilege || box.denyAdmin || !m_administrator))
            return MAPI_E_NO_ACCESS;
        out = std::make_shared<EmulatedMailbox>(m_db, std::move(box));
        return S_OK;
    }

private:
    std::shared_ptr<ServerDatabase> m_db;
    MailboxRow m_home;
    bool m_administrator;  // the account's right on this server, read at logon
};

bool Serves(std::string_view host) {
    if (!EmulatedServersEnabled()) return false;
    const std::optional<std::string> name = ServerFileName(host);
    std::error_code ec;
    return name && std::filesystem::is_regular_file(ServersDirectory() / *name, ec);
}

// The emulated server trusts the profile's account name: it stands for a server on this
// machine, reached without a network.
HRESULT Logon(std::string_view host, std::string_view account, const CallContext& context,
              std::shared_ptr<ServerConnection>& out) {
    out.reset();
    std::shared_ptr<ServerDatabase> db;
    HRESULT hr = ServerDatabase::OpenForHost(host, db);
    if (FAILED(hr)) return hr;
    MailboxRow home;
    hr = db->FindMailboxByAccount(account, home);
    if (hr == S_FALSE) hr = db->FindMailboxByDn(account, home);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) {
        return context.Fail(
            MAPI_E_LOGON_FAILED,
            std::string(host) + ": no mailbox belongs to the account " + std::string(account));
    }
    // Rights belong to the account that owns the mailbox, whichever name resolved it.
    hr = db->IsAdministrator(home.account);
    if (FAILED(hr)) return hr;
    const bool administrator = hr == S_OK;
    const auto result = static_cast<HRESULT>(db->LogonResult());
    out = std::make_shared<EmulatedServer>(std::move(db), std::move(home), administrator);
    return result;
}

}  // namespace

bool EmulatedServersEnabled() {
    const char* value = std::getenv("VELMORAN_EMULATED_SERVERS");
    return value != nullptr && std::string_view(value) == "1";
}

void RegisterEmulatedTransport() {
    RegisterTransport({"emulated", Serves, Logon});
}

}  // namespace velmoran::messaging
