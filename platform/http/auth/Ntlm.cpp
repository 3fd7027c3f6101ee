// NTLM: libcurl's (MS-NLMP's three messages over one kept connection), with the account as
// NtlmAccount gives it and the typed password. libcurl answers with NTLMv2 only when the
// server's CHALLENGE_MESSAGE carries target information, and falls back to NTLMv1 (or NTLM2
// session security) otherwise; the engine reads that message first (NtlmChallengeRefusal) and
// ends the request before a v1 answer could go out. Only over the engine's verified TLS.
//
// libcurl keeps its own copy of the password (and the hashes made from it) in blocks of its own
// while the request runs; they are wiped when libcurl frees them (WipingMemory.h).

#include <cstdint>

#include "platform/com/Text.h"
#include "platform/http/auth/Mechanisms.h"

namespace velmoran::http::auth {

namespace {

// MS-NLMP 2.2.1.2 CHALLENGE_MESSAGE: Signature (8), MessageType (4), TargetNameFields (8),
// NegotiateFlags (4), ServerChallenge (8), Reserved (8), TargetInfoFields (8: length, maximum
// length, offset).
constexpr std::size_t kFlagsAt = 20;
constexpr std::size_t kTargetInfoAt = 40;
constexpr std::size_t kMinChallenge = 48;
constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;

std::uint32_t Le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t Le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

bool ApplyNtlm(CURL* easy, const Authentication& a, HeaderList& /*headers*/, std::string& refusal) {
    if (!a.secret || a.secret->empty() || a.user.empty()) {
        refusal = "NTLM needs the account and its password";
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NTLM));
    curl_easy_setopt(easy, CURLOPT_USERNAME, a.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, a.secret->c_str());
    return true;
}

std::string NtlmChallengeRefusal(std::string_view value) {
    value = Trim(value);
    if (!StartsWithIgnoreAsciiCase(value, "NTLM ")) return {};  // the bare offer, no message
    const std::optional<std::string> message = DecodeBase64(Trim(value.substr(5)));
    if (!message || message->size() < kMinChallenge ||
        message->compare(0, 8, "NTLMSSP\0", 8) != 0 || Le32(*message, 8) != 2) {
        return "the server's NTLM challenge is not a CHALLENGE_MESSAGE";
    }
    const std::uint32_t flags = Le32(*message, kFlagsAt);
    const std::uint16_t infoLength = Le16(*message, kTargetInfoAt);
    const std::uint32_t infoOffset = Le32(*message, kTargetInfoAt + 4);
    const bool infoInside = infoLength > 0 && infoOffset <= message->size() &&
                            infoLength <= message->size() - infoOffset;
    if (!(flags & kNegotiateTargetInfo) || !infoInside) {
        return "the server's NTLM challenge carries no target information, so the answer would "
               "be NTLMv1, which this client does not send (NTLMv2 only)";
    }
    return {};
}

}  // namespace velmoran::http::auth
