/*
 * Reduces a sign-in name to the bare lower-case account, or to an empty string when it belongs
 * elsewhere. AccountOfName splits the backslash form and hands both halves to AccountIn, which
 * takes user@domain apart and checks the domain.
 */
#include "tools/exchangeemulator/Accounts.h"

#include <cctype>

namespace velmoran::exchangeemulator {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool OneOfUs(const AccountDomain& home, std::string_view domain) {
    const std::string d = Lower(domain);
    return d == Lower(home.netbios) || d == Lower(home.dns);
}

}  // namespace

// Without a dot, find gives npos and the whole name counts as the first label.
std::string DefaultNetbiosName(std::string_view dnsDomain) {
    std::string name(dnsDomain.substr(0, dnsDomain.find('.')).substr(0, 15));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string AccountIn(const AccountDomain& home, std::string_view domain, std::string_view user) {
    if (user.find('\\') != std::string_view::npos) return {};
    if (const auto at = user.find('@'); at != std::string_view::npos) {
        // A user principal name carries its domain itself.
        const std::string_view suffix = user.substr(at + 1);
        // The suffix must be the DNS name, so anna@VELMORAN is refused; a domain given separately
        // must match as well.
        if (at == 0 || suffix.find('@') != std::string_view::npos ||
            Lower(suffix) != Lower(home.dns) || (!domain.empty() && !OneOfUs(home, domain)))
            return {};
        return Lower(user.substr(0, at));
    }
    if (user.empty() || (!domain.empty() && !OneOfUs(home, domain))) return {};
    return Lower(user);
}

std::string AccountOfName(const AccountDomain& home, std::string_view name) {
    if (const auto slash = name.find('\\'); slash != std::string_view::npos) {
        // Passed on, an empty domain would count as the home domain.
        if (slash == 0) return {};
        return AccountIn(home, name.substr(0, slash), name.substr(slash + 1));
    }
    return AccountIn(home, {}, name);
}

}  // namespace velmoran::exchangeemulator
