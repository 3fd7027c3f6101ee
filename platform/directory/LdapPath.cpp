#include "platform/directory/LdapPath.h"

#include <ldap.h>

#include <cctype>
#include <cstdio>

#include "platform/com/HostName.h"
#include "platform/com/WideString.h"

namespace velmoran::directory {

bool LooksLikeDn(const std::string& text) {
    if (text.find('=') == std::string::npos) return false;
    LDAPDN dn = nullptr;
    if (ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
    const bool any = dn != nullptr && dn[0] != nullptr;
    ldap_dnfree(dn);
    return any;
}

std::optional<LdapPath> ParseLdapPath(const std::u16string& widePath) {
    static constexpr std::u16string_view kScheme = u"LDAP://";
    if (widePath.size() < kScheme.size() ||
        !EqualsIgnoreCase(std::u16string_view(widePath).substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    for (const char16_t c : widePath) {
        if (c == 0) return std::nullopt;
    }
    const std::string rest = WideToAnsi(std::u16string_view(widePath).substr(kScheme.size()));
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    LdapPath out;
    if (slash != std::string::npos) {
        out.dn = rest.substr(slash + 1);
        if (!out.dn.empty() && !LooksLikeDn(out.dn)) return std::nullopt;
    }

    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        const std::string literal = authority.substr(1, close - 1);
        if (!IsIpv6Literal(literal)) return std::nullopt;
        out.host = "[" + literal + "]";
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
        if (FormOfHost(out.host) == HostForm::Invalid) return std::nullopt;
    }
    if (!portText.empty()) {
        if (portText.size() > 5) return std::nullopt;
        int port = 0;
        for (const char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        out.port = port;
    }
    return out;
}

std::string EscapeFilterValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "\\%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string DnsDomainOfDn(const std::string& text) {
    LDAPDN dn = nullptr;
    if (ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || dn == nullptr)
        return {};
    std::string domain;
    for (int i = 0; dn[i] != nullptr; ++i) {
        for (int j = 0; dn[i][j] != nullptr; ++j) {
            const LDAPAVA* ava = dn[i][j];
            const std::string type(ava->la_attr.bv_val, ava->la_attr.bv_len);
            if (EqualsIgnoreCase(AnsiToWide(type), u"dc")) {
                if (!domain.empty()) domain += '.';
                domain.append(ava->la_value.bv_val, ava->la_value.bv_len);
            }
        }
    }
    ldap_dnfree(dn);
    return domain;
}

}  // namespace velmoran::directory
