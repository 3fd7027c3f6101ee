// Basic: "user:password" in base64 in an Authorization line of the request's wiped header list
// (RFC 7617), built here rather than by libcurl so that no copy of the password is left in a
// block libcurl frees unwiped. Sent with the first request: the scheme was chosen from the
// server's challenge before.

#include "platform/http/auth/Mechanisms.h"

namespace velmoran::http::auth {

namespace {

void AppendBase64(std::string_view bytes, Secret& out) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
}

}  // namespace

bool ApplyBasic(CURL* /*easy*/, const Authentication& a, HeaderList& headers,
                std::string& refusal) {
    if (a.origin.empty()) {
        refusal = "Basic goes only to the configured server, and none was named";
        return false;
    }
    if (!a.secret || a.secret->empty() || a.user.empty()) {
        refusal = "Basic needs the account and its password";
        return false;
    }
    Secret pair;
    pair.Append(a.user);
    pair.push_back(':');
    pair.Append(*a.secret);
    Secret value;
    value.Reserve(6 + (pair.size() + 2) / 3 * 4);
    value.Append("Basic ");
    AppendBase64(pair.view(), value);
    if (!headers.Add("Authorization", value.view())) {
        refusal = "the account cannot be sent in a header";
        return false;
    }
    return true;
}

}  // namespace velmoran::http::auth
