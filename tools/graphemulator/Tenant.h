#pragma once
// The tenant's directory as Microsoft Graph shows it: its users in a stable order, each with
// the mailbox (if any) that holds its mail in the server database.
//
// Users come from a JSON file, {"users": [{"id", "userPrincipalName", "mail",
// "displayName", "mailbox", "showInAddressList", "accountEnabled", "userType"}, ...]}, where
// "mailbox" is the account of the user's mailbox in the server database or null for a user
// without one, "mail" and "showInAddressList" may be null, and "userType" ("Member" when
// absent) is "Member" or "Guest". Besides those, an address
// <account>@<mail domain> names the mailbox of that account at each of the tenant's mail
// domains (a hybrid organisation's remote mailboxes need no user list: their primary address
// and their <tenant>.mail.onmicrosoft.com routing address both reach them).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"

namespace velmoran::graphemulator {

struct TenantUser {
    std::string id;
    std::string userPrincipalName;
    std::optional<std::string> mail;
    std::string displayName;
    std::optional<std::string> mailboxAccount;  // none: the user has no mailbox
    std::optional<bool> showInAddressList;
    bool accountEnabled = true;
    std::string userType = "Member";
};

class Tenant {
public:
    // No users, addresses at the `mailDomains` (may be none) only.
    explicit Tenant(const std::vector<std::string>& mailDomains);
    // Throws std::runtime_error naming the file and the fault.
    void LoadUsers(const std::filesystem::path& file);

    const std::vector<TenantUser>& Users() const { return m_users; }
    // The user an id, userPrincipalName or mail names (without case), or the mailbox user an
    // address at the mail domain names.
    std::optional<TenantUser> Find(std::string_view key, messaging::ServerDatabase& db) const;
    // The users' indexes sorted by the SortKey of id, userPrincipalName, displayName or mail
    // (empty for another property, or before LoadUsers).
    const std::vector<std::size_t>& SortedBy(const std::string& property) const;

private:
    std::map<std::string, std::vector<std::size_t>> m_sorted;
    std::vector<std::string> m_mailDomains;  // lower case
    std::vector<TenantUser> m_users;
    std::unordered_map<std::string, std::size_t> m_index;  // lower-case key -> user
};

std::string Lower(std::string_view s);

// A user's value of `property` as the directory sorts and searches it: in lower case, "" when
// the user has none.
std::string SortKey(const TenantUser& u, std::string_view property);

}  // namespace velmoran::graphemulator
