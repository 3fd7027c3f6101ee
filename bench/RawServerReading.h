#pragma once
// The raw baseline that the messaging and scan benchmarks measure against: the facts a scan
// reads of a mailbox (its root's subfolders in order, the "Top of Information Store" row's
// identifier, whether the mailbox opens at all), as one SQLite query per mailbox on the server
// database itself.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmoran::bench {

class RawServerReading {
public:
    explicit RawServerReading(const std::string& serverFile) {
        if (sqlite3_open_v2(serverFile.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(m_db,
                               "SELECT f.display_name, f.ost_id, m.deny_admin OR m.fail_root OR "
                               "m.fail_hierarchy FROM mailboxes m JOIN folders f ON f.parent = "
                               "m.root_folder WHERE m.legacy_dn = ?1 COLLATE NOCASE ORDER BY "
                               "f.position",
                               -1, &m_query, nullptr) != SQLITE_OK) {
            m_query = nullptr;
        }
    }
    ~RawServerReading() {
        sqlite3_finalize(m_query);
        sqlite3_close(m_db);
    }
    RawServerReading(const RawServerReading&) = delete;
    RawServerReading& operator=(const RawServerReading&) = delete;

    // False when the database or the query could not be opened.
    bool Ready() const { return m_query != nullptr; }

    // How many of the mailboxes open and have a "Top of Information Store" row with an
    // identifier.
    int CountOfflineStores(const std::vector<std::string>& mailboxDns) {
        int found = 0;
        for (const std::string& dn : mailboxDns) {
            sqlite3_bind_text(m_query, 1, dn.data(), static_cast<int>(dn.size()), SQLITE_STATIC);
            while (sqlite3_step(m_query) == SQLITE_ROW) {
                const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(m_query, 0));
                if (name && std::string_view(name) == "Top of Information Store") {
                    found += sqlite3_column_type(m_query, 1) != SQLITE_NULL &&
                             sqlite3_column_int(m_query, 2) == 0;
                    break;
                }
            }
            sqlite3_reset(m_query);
        }
        return found;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_query = nullptr;
};

}  // namespace velmoran::bench
