#include "platform/http/Challenges.h"

#include <algorithm>

#include "platform/com/Text.h"

namespace velmoran::http {
namespace {

bool IsTokenChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken68Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/").find(c) != std::string_view::npos;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The list's elements: split at the commas outside quoted strings, each trimmed, empty ones
// (the list syntax allows them) dropped.
std::vector<std::string_view> Elements(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size()) {
            const char c = list[i];
            if (quoted && c == '\\') {
                ++i;
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (quoted || c != ',') continue;
        }
        const std::string_view element = Trim(list.substr(start, i - start));
        if (!element.empty()) out.push_back(element);
        start = i + 1;
    }
    return out;
}

std::size_t TokenEnd(std::string_view text, std::size_t from) {
    while (from < text.size() && IsTokenChar(text[from])) ++from;
    return from;
}

std::size_t SkipBlanks(std::string_view text, std::size_t from) {
    while (from < text.size() && IsBlank(text[from])) ++from;
    return from;
}

// `token BWS "=" BWS ( token / quoted-string )`, the whole of `text`.
bool ReadParam(std::string_view text, std::pair<std::string, std::string>& out) {
    const std::size_t nameEnd = TokenEnd(text, 0);
    if (nameEnd == 0) return false;
    std::size_t i = SkipBlanks(text, nameEnd);
    if (i >= text.size() || text[i] != '=') return false;
    i = SkipBlanks(text, i + 1);
    std::string value;
    if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
        if (i >= text.size()) return false;  // no closing quote
        ++i;
    } else {
        const std::size_t end = TokenEnd(text, i);
        if (end == i) return false;
        value = std::string(text.substr(i, end - i));
        i = end;
    }
    if (i != text.size()) return false;
    out = {std::string(text.substr(0, nameEnd)), std::move(value)};
    return true;
}

// A parameter is `name =`; anything else that starts with a token starts a challenge.
bool StartsParam(std::string_view element) {
    const std::size_t end = TokenEnd(element, 0);
    const std::size_t next = SkipBlanks(element, end);
    return end > 0 && next < element.size() && element[next] == '=';
}

bool IsToken68(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsToken68Char(text[i])) ++i;
    if (i == 0) return false;
    while (i < text.size() && text[i] == '=') ++i;
    return i == text.size();
}

}  // namespace

std::vector<AuthChallenge> ParseChallenges(const std::vector<std::string>& headers) {
    std::vector<AuthChallenge> out;
    for (const std::string& header : headers) {
        bool inChallenge = false;  // parameters of another header never join this one's
        for (const std::string_view element : Elements(header)) {
            std::pair<std::string, std::string> param;
            if (StartsParam(element)) {
                if (inChallenge && ReadParam(element, param))
                    out.back().params.push_back(std::move(param));
                continue;
            }
            const std::size_t schemeEnd = TokenEnd(element, 0);
            if (schemeEnd == 0 || (schemeEnd < element.size() && !IsBlank(element[schemeEnd]))) {
                inChallenge = false;
                continue;
            }
            AuthChallenge challenge;
            challenge.scheme = std::string(element.substr(0, schemeEnd));
            const std::string_view rest = Trim(element.substr(schemeEnd));
            if (!rest.empty()) {
                if (ReadParam(rest, param))
                    challenge.params.push_back(std::move(param));
                else if (IsToken68(rest))
                    challenge.token68 = std::string(rest);
            }
            out.push_back(std::move(challenge));
            inChallenge = true;
        }
    }
    return out;
}

bool Offers(const std::vector<AuthChallenge>& offered, std::string_view scheme) {
    return std::any_of(offered.begin(), offered.end(), [&](const AuthChallenge& c) {
        return EqualsIgnoreAsciiCase(c.scheme, scheme);
    });
}

}  // namespace velmoran::http
