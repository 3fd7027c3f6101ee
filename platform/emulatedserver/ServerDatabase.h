#pragma once
// The emulated Exchange server: one SQLite database per server under <data directory>/servers,
// named after the server's host name. Read through prepared statements only; a database is
// never loaded whole. The messaging client reaches it only through its transport
// (EmulatedTransport.h); the builder and the switches are for the generator and the tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Com.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmoran::messaging {

constexpr int kServerSchemaVersion = 2;

// Server settings a test may change (the `settings` table).
namespace setting {
constexpr const char* kServerName = "server_name";           // the server's own name
constexpr const char* kMdbOnlineError = "mdb_online_error";  // HRESULT for MDB_ONLINE, 0: accepted
constexpr const char* kDefaultStore = "default_store";       // "own" (default) or "none"
constexpr const char* kSecondDefaultStore = "second_default_store";  // a legacyExchangeDN
// HRESULT a logon answers together with its session, 0: S_OK (a provider that reports
// warnings or errors and still hands out a session).
constexpr const char* kLogonResult = "logon_result";
}  // namespace setting

// The database file name for a typed host ("exch01.example.test.sqlite"); none when the host
// is not a host name or an IP literal, so a typed name never reaches outside servers/.
std::optional<std::string> ServerFileName(std::string_view host);

// <data directory>/servers
std::filesystem::path ServersDirectory();

struct MailboxRow {
    std::int64_t id = 0;
    std::string legacyDn;
    std::string account;
    std::string displayName;
    std::int64_t rootFolder = 0;
    bool denyAdmin = false;
    bool failRoot = false;
    bool failHierarchy = false;
};

struct FolderRow {
    std::int64_t id = 0;
    std::string displayName;
    std::optional<std::string> ostId;
    bool hasSubfolders = false;
    // The mailbox's IPM subtree (Exchange's msgfolderroot), whatever its display name: a mailbox
    // made in another language names it in that language.
    bool ipmSubtree = false;
};

class ServerDatabase {
public:
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    // MAPI_E_NETWORK_ERROR when there is no such file, MAPI_E_VERSION for another schema
    // version, MAPI_E_CORRUPT_DATA for a damaged or foreign file.
    static HRESULT Open(const std::filesystem::path& file, std::shared_ptr<ServerDatabase>& out);
    // The database of the server a typed host names.
    static HRESULT OpenForHost(std::string_view host, std::shared_ptr<ServerDatabase>& out);

    const std::string& ServerName() const { return m_serverName; }
    std::int64_t MdbOnlineError() const { return m_mdbOnlineError; }
    bool ListsOwnStoreAsDefault() const { return m_ownDefault; }
    const std::string& SecondDefaultStore() const { return m_secondDefault; }
    std::int64_t LogonResult() const { return m_logonResult; }

    // Each answers S_OK with a value, S_FALSE when there is none, or a failure.
    HRESULT FindMailboxByDn(std::string_view legacyDn, MailboxRow& out);
    HRESULT FindMailboxByAccount(std::string_view account, MailboxRow& out);
    HRESULT IsAdministrator(std::string_view account);
    // Direct subfolders in their stored order.
    HRESULT Subfolders(std::int64_t folder, std::vector<FolderRow>& out);
    HRESULT Folder(std::int64_t folder, FolderRow& out);

private:
    ServerDatabase() = default;
    HRESULT Load();
    HRESULT ReadMailbox(sqlite3_stmt* statement, MailboxRow& out);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_byDn = nullptr;
    sqlite3_stmt* m_byAccount = nullptr;
    sqlite3_stmt* m_admin = nullptr;
    sqlite3_stmt* m_children = nullptr;
    sqlite3_stmt* m_folder = nullptr;
    std::string m_serverName;
    std::int64_t m_mdbOnlineError = 0;
    bool m_ownDefault = true;
    std::string m_secondDefault;
    std::int64_t m_logonResult = 0;
};

// Per-mailbox behaviour: the administrative right refused, the root folder or the root's
// hierarchy table failing to open.
struct MailboxSwitches {
    bool denyAdmin = false;
    bool failRoot = false;
    bool failHierarchy = false;
};

// Writes a new server database in one transaction (the generator and test fixtures).
class ServerBuilder {
public:
    ~ServerBuilder();
    ServerBuilder(const ServerBuilder&) = delete;
    ServerBuilder& operator=(const ServerBuilder&) = delete;

    // Replaces any file at `file`. Answers null with `error` set on failure.
    static std::unique_ptr<ServerBuilder> Create(const std::filesystem::path& file,
                                                 std::string_view serverName, std::string& error);

    // The mailbox's id; its root folder is made with it. 0 on failure.
    std::int64_t AddMailbox(std::string_view legacyDn, std::string_view account,
                            std::string_view displayName, MailboxSwitches switches = {});
    std::int64_t RootFolder(std::int64_t mailbox) const;
    // A folder under `parent`, after its earlier subfolders. 0 on failure.
    std::int64_t AddFolder(std::int64_t mailbox, std::int64_t parent, std::string_view displayName,
                           const std::optional<std::string>& ostId = std::nullopt);
    // Marks `folder` as its mailbox's IPM subtree. False when there is no such folder.
    bool MarkIpmSubtree(std::int64_t folder);
    bool AddAdministrator(std::string_view account);
    bool SetSetting(std::string_view key, std::string_view value);
    bool SetSetting(std::string_view key, std::int64_t value);
    // Makes the indexes and commits.
    bool Commit();
    const std::string& Error() const { return m_error; }

private:
    ServerBuilder() = default;
    bool Exec(const char* sql);
    bool Fail();

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insertMailbox = nullptr;
    sqlite3_stmt* m_insertFolder = nullptr;
    sqlite3_stmt* m_insertAdmin = nullptr;
    sqlite3_stmt* m_setSetting = nullptr;
    sqlite3_stmt* m_markIpmSubtree = nullptr;
    std::vector<std::int64_t> m_roots;         // by mailbox id
    std::vector<std::int64_t> m_nextPosition;  // by folder id
    std::int64_t m_nextFolder = 1;
    std::int64_t m_nextMailbox = 1;
    std::string m_error;
};

}  // namespace velmoran::messaging
