#include "platform/com/Secret.h"

#include <malloc.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/com/Text.h"

namespace velmoran {

void WipeMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

bool ProtectProcessSecrets() {
    // The byte glibc fills freed blocks with (and, inverted, new ones).
    constexpr int kFreedFill = 0x5A;
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::unsetenv("SSLKEYLOGFILE");
    // glibc overwrites every block it frees outside its per-thread cache: what a library frees
    // unwiped (a request it assembled, a buffer it outgrew) keeps nothing.
    ::mallopt(M_PERTURB, kFreedFill);
    return noCore && notDumpable;
}

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [first, last)

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// `secret` percent-encoded with `hex` digits; a form encodes a space as '+'.
Secret Encoded(std::string_view secret, const char* hex, bool form) {
    Secret out;
    out.Reserve(secret.size() * 3);
    for (const unsigned char c : secret) {
        if (IsUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (form && c == ' ') {
            out.push_back('+');
        } else {
            const char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
            out.Append(std::string_view(escaped, 3));
        }
    }
    return out;
}

void AddOccurrences(std::string_view text, std::string_view needle, std::vector<Range>& ranges) {
    if (needle.empty()) return;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        ranges.emplace_back(at, at + needle.size());
    }
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The bytes of a base64 (or base64url) run, leniently: whole sextets, padding ignored.
Secret DecodeRun(std::string_view run) {
    Secret out;
    out.Reserve(run.size());
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : run) {
        const int value = Base64Value(c);
        if (value < 0) continue;
        buffer = ((buffer << 6) | static_cast<unsigned>(value)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    buffer = 0;
    return out;
}

// Base64 runs that decode to "...:<secret>...": a Basic credential, wherever it was echoed.
void AddEncodedPairs(std::string_view text, const std::vector<std::string_view>& secrets,
                     std::vector<Range>& ranges) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (Base64Value(text[i]) < 0) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < text.size() && Base64Value(text[i]) >= 0) ++i;
        while (i < text.size() && text[i] == '=') ++i;
        // The shortest pair, "a:b", is four symbols.
        if (i - first < 4) continue;
        const Secret decoded = DecodeRun(text.substr(first, i - first));
        for (const std::string_view secret : secrets) {
            const std::size_t at = decoded.view().find(secret);
            if (at != std::string_view::npos && at > 0 &&
                decoded.view().substr(0, at).find(':') != std::string_view::npos) {
                ranges.emplace_back(first, i);
                break;
            }
        }
    }
}

bool IsToken68(char c) {
    return Base64Value(c) >= 0 || c == '.' || c == '~';
}

// The credential after an authentication scheme's name: a token68 of eight characters or more
// (a challenge's auth-param, `realm="..."`, and plain words of a sentence are left alone).
void AddSchemeCredentials(std::string_view text, std::vector<Range>& ranges) {
    static constexpr std::array<std::string_view, 4> kSchemes = {"basic", "negotiate", "ntlm",
                                                                 "bearer"};
    for (const std::string_view scheme : kSchemes) {
        for (std::size_t at = FindIgnoreAsciiCase(text, scheme, 0); at != std::string_view::npos;
             at = FindIgnoreAsciiCase(text, scheme, at + 1)) {
            if (at > 0 && Base64Value(text[at - 1]) >= 0) continue;
            std::size_t i = at + scheme.size();
            const std::size_t afterName = i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i == afterName) continue;
            const std::size_t first = i;
            while (i < text.size() && IsToken68(text[i])) ++i;
            const std::size_t body = i;
            while (i < text.size() && text[i] == '=') ++i;
            const std::string_view run = text.substr(first, i - first);
            const bool parameter =
                body < i && i < text.size() && (text[i] == '"' || IsToken68(text[i]));
            const bool word =
                std::all_of(run.begin(), run.end(), [](char c) { return c >= 'a' && c <= 'z'; });
            if (run.size() >= 8 && !parameter && !word) ranges.emplace_back(first, i);
        }
    }
}

}  // namespace

std::string HideSecrets(std::string_view text, std::initializer_list<std::string_view> given) {
    std::vector<std::string_view> secrets;
    for (const std::string_view secret : given) {
        if (!secret.empty()) secrets.push_back(secret);
    }
    std::vector<Range> ranges;
    for (const std::string_view secret : secrets) {
        AddOccurrences(text, secret, ranges);
        for (const bool form : {false, true}) {
            for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
                AddOccurrences(text, Encoded(secret, hex, form).view(), ranges);
            }
        }
    }
    if (!secrets.empty()) AddEncodedPairs(text, secrets, ranges);
    AddSchemeCredentials(text, ranges);
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t r = 0; r < ranges.size();) {
        std::size_t first = ranges[r].first;
        std::size_t last = ranges[r].second;
        for (++r; r < ranges.size() && ranges[r].first <= last; ++r) {
            last = std::max(last, ranges[r].second);
        }
        first = std::max(first, at);
        out.append(text.substr(at, first - at));
        out.append(kHiddenMarker);
        at = last;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace velmoran
