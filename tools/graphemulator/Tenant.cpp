#include "tools/graphemulator/Tenant.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace velmoran::graphemulator {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Tenant::Tenant(const std::vector<std::string>& mailDomains) {
    for (const std::string& d : mailDomains) m_mailDomains.push_back(Lower(d));
}

void Tenant::LoadUsers(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the users file " + file.string());
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("users") || !doc["users"].is_array())
        throw std::runtime_error(file.string() + ": not a JSON object with a \"users\" array");
    const auto optionalText = [](const nlohmann::json& u, const char* name,
                                 std::size_t n) -> std::optional<std::string> {
        if (!u.contains(name) || u[name].is_null()) return std::nullopt;
        if (!u[name].is_string())
            throw std::runtime_error("user " + std::to_string(n) + ": " + name + " is no string");
        return u[name].get<std::string>();
    };
    std::size_t n = 0;
    for (const auto& u : doc["users"]) {
        ++n;
        if (!u.is_object()) throw std::runtime_error("user " + std::to_string(n) + " is no object");
        TenantUser user;
        user.id = optionalText(u, "id", n).value_or("");
        user.userPrincipalName = optionalText(u, "userPrincipalName", n).value_or("");
        if (user.id.empty() || user.userPrincipalName.empty())
            throw std::runtime_error("user " + std::to_string(n) +
                                     " needs an id and a userPrincipalName");
        user.mail = optionalText(u, "mail", n);
        user.displayName = optionalText(u, "displayName", n).value_or("");
        user.mailboxAccount = optionalText(u, "mailbox", n);
        if (u.contains("showInAddressList") && u["showInAddressList"].is_boolean())
            user.showInAddressList = u["showInAddressList"].get<bool>();
        if (u.contains("accountEnabled") && u["accountEnabled"].is_boolean())
            user.accountEnabled = u["accountEnabled"].get<bool>();
        user.userType = optionalText(u, "userType", n).value_or("Member");
        if (user.userType != "Member" && user.userType != "Guest")
            throw std::runtime_error("user " + std::to_string(n) +
                                     ": userType is neither "
                                     "Member nor Guest");
        const std::size_t at = m_users.size();
        for (const std::string* key : {&user.id, &user.userPrincipalName})
            m_index.emplace(Lower(*key), at);
        if (user.mail) m_index.emplace(Lower(*user.mail), at);
        m_users.push_back(std::move(user));
    }
    // Sorted once: a listing of a large directory pages through the same order many times.
    for (const char* property : {"id", "userPrincipalName", "displayName", "mail"}) {
        std::vector<std::size_t> order(m_users.size());
        std::vector<std::string> keys(m_users.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
            keys[i] = SortKey(m_users[i], property);
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        m_sorted[property] = std::move(order);
    }
}

const std::vector<std::size_t>& Tenant::SortedBy(const std::string& property) const {
    static const std::vector<std::size_t> kNone;
    const auto it = m_sorted.find(property);
    return it == m_sorted.end() ? kNone : it->second;
}

std::string SortKey(const TenantUser& u, std::string_view property) {
    if (property == "userPrincipalName") return Lower(u.userPrincipalName);
    if (property == "displayName") return Lower(u.displayName);
    if (property == "mail") return u.mail ? Lower(*u.mail) : std::string();
    if (property == "id") return Lower(u.id);
    return {};
}

std::optional<TenantUser> Tenant::Find(std::string_view key, messaging::ServerDatabase& db) const {
    const std::string lower = Lower(key);
    if (const auto it = m_index.find(lower); it != m_index.end()) return m_users[it->second];
    const auto at = lower.rfind('@');
    if (at == std::string::npos || at == 0 ||
        std::find(m_mailDomains.begin(), m_mailDomains.end(), lower.substr(at + 1)) ==
            m_mailDomains.end())
        return std::nullopt;
    messaging::MailboxRow row;
    if (db.FindMailboxByAccount(lower.substr(0, at), row) != S_OK) return std::nullopt;
    TenantUser user;
    char id[64];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(row.id));
    user.id = id;
    // The first mail domain is the users' own, as a UPN suffix is.
    user.userPrincipalName = row.account + "@" + m_mailDomains.front();
    user.mail = user.userPrincipalName;
    user.displayName = row.displayName;
    user.mailboxAccount = row.account;
    return user;
}

}  // namespace velmoran::graphemulator
