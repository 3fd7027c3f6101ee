#include "platform/kerberos/KerberosNames.h"

#include <vector>

#include "platform/com/Text.h"

namespace velmoran::kerberos {

namespace {

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Blanks only: a DN's RDN is not cut at other white space.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// A DNS label as a realm part: letters, digits, '-' and '_' (non-ASCII names travel as their
// UTF-8 bytes, which Kerberos keeps as they are).
bool IsLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        const bool ok = (u >= 0x80) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool IsAccount(std::string_view account) {
    if (account.empty()) return false;
    for (const char c : account) {
        if (c == '/' || c == '@' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string RealmFromDomain(std::string_view dnsDomain) {
    if (!dnsDomain.empty() && dnsDomain.back() == '.') dnsDomain.remove_suffix(1);
    if (dnsDomain.empty()) return {};
    std::string realm;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = dnsDomain.find('.', start);
        const std::string_view label = dnsDomain.substr(start, dot - start);
        if (!IsLabel(label)) return {};
        if (!realm.empty()) realm += '.';
        for (const char c : label) realm += AsciiUpper(c);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return realm;
}

std::string RealmFromNamingContext(std::string_view dn) {
    std::string domain;
    std::size_t start = 0;
    while (start <= dn.size()) {
        const std::size_t comma = dn.find(',', start);
        const std::string_view rdn = dn.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::size_t eq = rdn.find('=');
        if (eq != std::string_view::npos && EqualsIgnoreAsciiCase(Trim(rdn.substr(0, eq)), "DC")) {
            const std::string_view value = Trim(rdn.substr(eq + 1));
            // An escaped or multi-valued component is no plain label.
            if (!IsLabel(value)) return {};
            if (!domain.empty()) domain += '.';
            domain += value;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return RealmFromDomain(domain);
}

std::optional<PrincipalName> PrincipalForUser(std::string_view user,
                                              std::string_view directoryRealm) {
    std::string_view account = user;
    std::string realm(directoryRealm);
    if (const std::size_t slash = user.find('\\'); slash != std::string_view::npos) {
        const std::string_view domain = user.substr(0, slash);
        account = user.substr(slash + 1);
        if (domain.empty()) return std::nullopt;
        if (domain.find('.') != std::string_view::npos) {
            realm = RealmFromDomain(domain);
        } else if (!IsLabel(domain)) {
            return std::nullopt;
        }
    } else if (const std::size_t at = user.rfind('@'); at != std::string_view::npos) {
        account = user.substr(0, at);
        realm = RealmFromDomain(user.substr(at + 1));
    }
    if (!IsAccount(account) || realm.empty()) return std::nullopt;
    return PrincipalName{std::string(account), realm};
}

}  // namespace velmoran::kerberos
