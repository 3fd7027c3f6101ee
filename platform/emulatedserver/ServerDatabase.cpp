#include "platform/emulatedserver/ServerDatabase.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <fstream>

#include "platform/com/HostName.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/ProfileStore.h"

namespace velmoran::messaging {

namespace {

HRESULT FromSqlite(int rc) {
    switch (rc) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
        case SQLITE_ERROR:  // a table or column that is not there: not one of our databases
            return MAPI_E_CORRUPT_DATA;
        case SQLITE_NOMEM:
            return MAPI_E_NOT_ENOUGH_MEMORY;
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return MAPI_E_NO_ACCESS;
        default:
            return MAPI_E_DISK_ERROR;
    }
}

std::uint32_t BigEndian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// The SQLite header states the page size and, when its version-valid field matches the change
// counter, the page count: a file shorter than that was cut off, which SQLite itself would
// only notice when it reaches a missing page.
HRESULT CheckFileHeader(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return MAPI_E_NETWORK_ERROR;
    std::array<unsigned char, 100> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    if (in.gcount() != static_cast<std::streamsize>(header.size())) return MAPI_E_CORRUPT_DATA;
    static const char magic[] = "SQLite format 3";
    if (std::memcmp(header.data(), magic, sizeof magic) != 0) return MAPI_E_CORRUPT_DATA;
    std::uint64_t pageSize = BigEndian(header.data() + 16, 2);
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return MAPI_E_CORRUPT_DATA;
    const std::uint32_t changeCounter = BigEndian(header.data() + 24, 4);
    const std::uint32_t pageCount = BigEndian(header.data() + 28, 4);
    const std::uint32_t validFor = BigEndian(header.data() + 92, 4);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) return MAPI_E_DISK_ERROR;
    if (size % pageSize != 0) return MAPI_E_CORRUPT_DATA;
    if (validFor == changeCounter && pageCount != 0 && size < pageCount * pageSize) {
        return MAPI_E_CORRUPT_DATA;
    }
    return S_OK;
}

class Reset {
public:
    explicit Reset(sqlite3_stmt* s) : m_s(s) {}
    ~Reset() {
        sqlite3_reset(m_s);
        sqlite3_clear_bindings(m_s);
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    sqlite3_stmt* m_s;
};

std::string ColumnText(sqlite3_stmt* s, int column) {
    const auto* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

void BindText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::optional<std::string> ServerFileName(std::string_view host) {
    std::string h = HostWithoutPort(host);
    switch (FormOfHost(h)) {
        case HostForm::Ipv6:
            h = h.substr(1, h.size() - 2);
            for (char& c : h) {
                if (c == ':') c = '_';
            }
            return "ipv6_" + h + ".sqlite";
        case HostForm::Ipv4:
            return h + ".sqlite";
        case HostForm::Name:
            if (h.back() == '.') h.pop_back();
            return h + ".sqlite";
        case HostForm::Invalid:
            break;
    }
    return std::nullopt;
}

std::filesystem::path ServersDirectory() {
    return DataDirectory() / "servers";
}

// ---------------------------------------------------------------------------------------------

ServerDatabase::~ServerDatabase() {
    for (sqlite3_stmt* s : {m_byDn, m_byAccount, m_admin, m_children, m_folder})
        sqlite3_finalize(s);
    sqlite3_close(m_db);
}

HRESULT ServerDatabase::OpenForHost(std::string_view host, std::shared_ptr<ServerDatabase>& out) {
    out.reset();
    const std::optional<std::string> name = ServerFileName(host);
    if (!name) return MAPI_E_NETWORK_ERROR;
    return Open(ServersDirectory() / *name, out);
}

HRESULT ServerDatabase::Open(const std::filesystem::path& file,
                             std::shared_ptr<ServerDatabase>& out) {
    out.reset();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return MAPI_E_NETWORK_ERROR;
    HRESULT hr = CheckFileHeader(file);
    if (FAILED(hr)) return hr;
    std::shared_ptr<ServerDatabase> db(new ServerDatabase());
    const int rc = sqlite3_open_v2(file.c_str(), &db->m_db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    hr = db->Load();
    if (FAILED(hr)) return hr;
    out = std::move(db);
    return S_OK;
}

HRESULT ServerDatabase::Load() {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &s, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    rc = sqlite3_step(s);
    const int version = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (version != kServerSchemaVersion) return MAPI_E_VERSION;
    // A session asks several small questions per mailbox; in the normal locking mode each one
    // takes and drops the file lock and re-reads the header to learn whether the file changed.
    // Holding the shared lock for the life of the connection keeps the server's contents fixed
    // for the session (a writer gets SQLITE_BUSY instead of changing them under a scan).
    rc = sqlite3_exec(m_db, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);

    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&m_byDn,
         "SELECT id, legacy_dn, account, display_name, root_folder, deny_admin, fail_root, "
         "fail_hierarchy FROM mailboxes WHERE legacy_dn = ?1 COLLATE NOCASE ORDER BY id LIMIT 1"},
        {&m_byAccount,
         "SELECT id, legacy_dn, account, display_name, root_folder, deny_admin, fail_root, "
         "fail_hierarchy FROM mailboxes WHERE account = ?1 COLLATE NOCASE ORDER BY id LIMIT 1"},
        {&m_admin, "SELECT 1 FROM admins WHERE account = ?1 COLLATE NOCASE"},
        {&m_children,
         "SELECT id, display_name, ost_id, has_subfolders, ipm_subtree FROM folders WHERE parent = "
         "?1 "
         "ORDER BY "
         "position"},
        {&m_folder,
         "SELECT id, display_name, ost_id, has_subfolders, ipm_subtree FROM folders WHERE id = ?1"},
    };
    for (const auto& [target, sql] : statements) {
        rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, target, nullptr);
        if (rc != SQLITE_OK) return FromSqlite(rc);
    }

    rc = sqlite3_prepare_v2(m_db, "SELECT key, value FROM settings", -1, &s, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const std::string key = ColumnText(s, 0);
        if (key == setting::kServerName) m_serverName = ColumnText(s, 1);
        if (key == setting::kMdbOnlineError) m_mdbOnlineError = sqlite3_column_int64(s, 1);
        if (key == setting::kDefaultStore) m_ownDefault = ColumnText(s, 1) != "none";
        if (key == setting::kSecondDefaultStore) m_secondDefault = ColumnText(s, 1);
        if (key == setting::kLogonResult) m_logonResult = sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (m_serverName.empty()) return MAPI_E_CORRUPT_DATA;
    return S_OK;
}

HRESULT ServerDatabase::ReadMailbox(sqlite3_stmt* s, MailboxRow& out) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return S_FALSE;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    out.id = sqlite3_column_int64(s, 0);
    out.legacyDn = ColumnText(s, 1);
    out.account = ColumnText(s, 2);
    out.displayName = ColumnText(s, 3);
    out.rootFolder = sqlite3_column_int64(s, 4);
    out.denyAdmin = sqlite3_column_int(s, 5) != 0;
    out.failRoot = sqlite3_column_int(s, 6) != 0;
    out.failHierarchy = sqlite3_column_int(s, 7) != 0;
    return S_OK;
}

HRESULT ServerDatabase::FindMailboxByDn(std::string_view legacyDn, MailboxRow& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reset reset(m_byDn);
    BindText(m_byDn, 1, legacyDn);
    return ReadMailbox(m_byDn, out);
}

HRESULT ServerDatabase::FindMailboxByAccount(std::string_view account, MailboxRow& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reset reset(m_byAccount);
    BindText(m_byAccount, 1, account);
    return ReadMailbox(m_byAccount, out);
}

HRESULT ServerDatabase::IsAdministrator(std::string_view account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reset reset(m_admin);
    BindText(m_admin, 1, account);
    const int rc = sqlite3_step(m_admin);
    if (rc == SQLITE_ROW) return S_OK;
    if (rc == SQLITE_DONE) return S_FALSE;
    return FromSqlite(rc);
}

namespace {
FolderRow ReadFolder(sqlite3_stmt* s) {
    FolderRow f;
    f.id = sqlite3_column_int64(s, 0);
    f.displayName = ColumnText(s, 1);
    if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 2));
        f.ostId =
            std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 2)));
    }
    f.hasSubfolders = sqlite3_column_int(s, 3) != 0;
    f.ipmSubtree = sqlite3_column_int(s, 4) != 0;
    return f;
}
}  // namespace

HRESULT ServerDatabase::Subfolders(std::int64_t folder, std::vector<FolderRow>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    Reset reset(m_children);
    sqlite3_bind_int64(m_children, 1, folder);
    int rc = 0;
    while ((rc = sqlite3_step(m_children)) == SQLITE_ROW) out.push_back(ReadFolder(m_children));
    if (rc != SQLITE_DONE) {
        out.clear();
        return FromSqlite(rc);
    }
    return S_OK;
}

HRESULT ServerDatabase::Folder(std::int64_t folder, FolderRow& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reset reset(m_folder);
    sqlite3_bind_int64(m_folder, 1, folder);
    const int rc = sqlite3_step(m_folder);
    if (rc == SQLITE_DONE) return S_FALSE;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    out = ReadFolder(m_folder);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------

ServerBuilder::~ServerBuilder() {
    for (sqlite3_stmt* s :
         {m_insertMailbox, m_insertFolder, m_insertAdmin, m_setSetting, m_markIpmSubtree}) {
        sqlite3_finalize(s);
    }
    if (m_db) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
}

bool ServerBuilder::Fail() {
    if (m_error.empty()) m_error = m_db ? sqlite3_errmsg(m_db) : "cannot open the database";
    return false;
}

bool ServerBuilder::Exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail();
}

std::unique_ptr<ServerBuilder> ServerBuilder::Create(const std::filesystem::path& file,
                                                     std::string_view serverName,
                                                     std::string& error) {
    error.clear();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::unique_ptr<ServerBuilder> b(new ServerBuilder());
    if (sqlite3_open_v2(file.c_str(), &b->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        b->Fail();
        error = b->m_error;
        return nullptr;
    }
    const bool ok =
        b->Exec("PRAGMA journal_mode = OFF") && b->Exec("PRAGMA synchronous = OFF") &&
        b->Exec("BEGIN") &&
        b->Exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value) WITHOUT ROWID") &&
        b->Exec(
            "CREATE TABLE mailboxes (id INTEGER PRIMARY KEY, legacy_dn TEXT NOT NULL, "
            "account TEXT NOT NULL, display_name TEXT NOT NULL, root_folder INTEGER NOT NULL, "
            "deny_admin INTEGER NOT NULL DEFAULT 0, fail_root INTEGER NOT NULL DEFAULT 0, "
            "fail_hierarchy INTEGER NOT NULL DEFAULT 0)") &&
        b->Exec(
            "CREATE TABLE folders (id INTEGER PRIMARY KEY, mailbox INTEGER NOT NULL, "
            "parent INTEGER, position INTEGER NOT NULL, display_name TEXT NOT NULL, ost_id BLOB, "
            "has_subfolders INTEGER NOT NULL DEFAULT 0, ipm_subtree INTEGER NOT NULL DEFAULT 0)") &&
        b->Exec("CREATE TABLE admins (account TEXT PRIMARY KEY COLLATE NOCASE) WITHOUT ROWID") &&
        b->Exec(("PRAGMA user_version = " + std::to_string(kServerSchemaVersion)).c_str());
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&b->m_insertMailbox,
         "INSERT INTO mailboxes (id, legacy_dn, account, display_name, root_folder, deny_admin, "
         "fail_root, fail_hierarchy) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&b->m_insertFolder,
         "INSERT INTO folders (id, mailbox, parent, position, display_name, ost_id) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {&b->m_insertAdmin, "INSERT OR IGNORE INTO admins (account) VALUES (?1)"},
        {&b->m_setSetting, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)"},
        {&b->m_markIpmSubtree, "UPDATE folders SET ipm_subtree = 1 WHERE id = ?1"},
    };
    bool prepared = ok;
    for (const auto& [target, sql] : statements) {
        if (prepared && sqlite3_prepare_v2(b->m_db, sql, -1, target, nullptr) != SQLITE_OK)
            prepared = b->Fail();
    }
    if (!prepared || !b->SetSetting(setting::kServerName, serverName)) {
        error = b->m_error;
        return nullptr;
    }
    return b;
}

std::int64_t ServerBuilder::AddMailbox(std::string_view legacyDn, std::string_view account,
                                       std::string_view displayName, MailboxSwitches switches) {
    const std::int64_t id = m_nextMailbox;
    const std::int64_t root = m_nextFolder;
    {
        Reset reset(m_insertMailbox);
        sqlite3_bind_int64(m_insertMailbox, 1, id);
        BindText(m_insertMailbox, 2, legacyDn);
        BindText(m_insertMailbox, 3, account);
        BindText(m_insertMailbox, 4, displayName);
        sqlite3_bind_int64(m_insertMailbox, 5, root);
        sqlite3_bind_int(m_insertMailbox, 6, switches.denyAdmin);
        sqlite3_bind_int(m_insertMailbox, 7, switches.failRoot);
        sqlite3_bind_int(m_insertMailbox, 8, switches.failHierarchy);
        if (sqlite3_step(m_insertMailbox) != SQLITE_DONE) return Fail(), 0;
    }
    ++m_nextMailbox;
    if (m_roots.size() <= static_cast<std::size_t>(id))
        m_roots.resize(static_cast<std::size_t>(id) + 1);
    m_roots[static_cast<std::size_t>(id)] = root;
    {
        Reset reset(m_insertFolder);
        sqlite3_bind_int64(m_insertFolder, 1, root);
        sqlite3_bind_int64(m_insertFolder, 2, id);
        sqlite3_bind_null(m_insertFolder, 3);
        sqlite3_bind_int64(m_insertFolder, 4, 0);
        BindText(m_insertFolder, 5, "");
        sqlite3_bind_null(m_insertFolder, 6);
        if (sqlite3_step(m_insertFolder) != SQLITE_DONE) return Fail(), 0;
    }
    ++m_nextFolder;
    return id;
}

std::int64_t ServerBuilder::RootFolder(std::int64_t mailbox) const {
    if (mailbox <= 0 || static_cast<std::size_t>(mailbox) >= m_roots.size()) return 0;
    return m_roots[static_cast<std::size_t>(mailbox)];
}

std::int64_t ServerBuilder::AddFolder(std::int64_t mailbox, std::int64_t parent,
                                      std::string_view displayName,
                                      const std::optional<std::string>& ostId) {
    if (parent <= 0 || parent >= m_nextFolder) {
        m_error = "no such parent folder";
        return 0;
    }
    if (m_nextPosition.size() < static_cast<std::size_t>(m_nextFolder) + 1) {
        m_nextPosition.resize(static_cast<std::size_t>(m_nextFolder) * 2 + 16, 0);
    }
    const std::int64_t id = m_nextFolder;
    Reset reset(m_insertFolder);
    sqlite3_bind_int64(m_insertFolder, 1, id);
    sqlite3_bind_int64(m_insertFolder, 2, mailbox);
    sqlite3_bind_int64(m_insertFolder, 3, parent);
    sqlite3_bind_int64(m_insertFolder, 4, m_nextPosition[static_cast<std::size_t>(parent)]);
    BindText(m_insertFolder, 5, displayName);
    if (ostId) {
        sqlite3_bind_blob(m_insertFolder, 6, ostId->data(), static_cast<int>(ostId->size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(m_insertFolder, 6);
    }
    if (sqlite3_step(m_insertFolder) != SQLITE_DONE) return Fail(), 0;
    ++m_nextPosition[static_cast<std::size_t>(parent)];
    ++m_nextFolder;
    return id;
}

bool ServerBuilder::MarkIpmSubtree(std::int64_t folder) {
    Reset reset(m_markIpmSubtree);
    sqlite3_bind_int64(m_markIpmSubtree, 1, folder);
    if (sqlite3_step(m_markIpmSubtree) != SQLITE_DONE) return Fail();
    if (sqlite3_changes(m_db) == 1) return true;
    m_error = "no such folder";
    return false;
}

bool ServerBuilder::AddAdministrator(std::string_view account) {
    Reset reset(m_insertAdmin);
    BindText(m_insertAdmin, 1, account);
    return sqlite3_step(m_insertAdmin) == SQLITE_DONE || Fail();
}

bool ServerBuilder::SetSetting(std::string_view key, std::string_view value) {
    Reset reset(m_setSetting);
    BindText(m_setSetting, 1, key);
    BindText(m_setSetting, 2, value);
    return sqlite3_step(m_setSetting) == SQLITE_DONE || Fail();
}

bool ServerBuilder::SetSetting(std::string_view key, std::int64_t value) {
    Reset reset(m_setSetting);
    BindText(m_setSetting, 1, key);
    sqlite3_bind_int64(m_setSetting, 2, value);
    return sqlite3_step(m_setSetting) == SQLITE_DONE || Fail();
}

bool ServerBuilder::Commit() {
    const bool ok =
        Exec("CREATE INDEX folders_by_parent ON folders (parent, position)") &&
        Exec(
            "UPDATE folders SET has_subfolders = 1 WHERE id IN "
            "(SELECT DISTINCT parent FROM folders WHERE parent IS NOT NULL)") &&
        Exec("CREATE UNIQUE INDEX mailboxes_by_dn ON mailboxes (legacy_dn COLLATE NOCASE)") &&
        Exec("CREATE INDEX mailboxes_by_account ON mailboxes (account COLLATE NOCASE)") &&
        Exec("COMMIT");
    if (!ok) return false;
    for (sqlite3_stmt** s :
         {&m_insertMailbox, &m_insertFolder, &m_insertAdmin, &m_setSetting, &m_markIpmSubtree}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    const bool closed = sqlite3_close(m_db) == SQLITE_OK;
    m_db = nullptr;
    if (!closed) m_error = "cannot close the database";
    return closed;
}

}  // namespace velmoran::messaging
