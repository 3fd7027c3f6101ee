/*
 * Answers a client's NTLM opening message with a challenge and checks the reply against an
 * account's password. Challenge writes the CHALLENGE_MESSAGE and leaves in Pending what the check
 * needs later: the server challenge, the text encoding and the exact bytes of both messages.
 * ReadAuthenticate then tells which account the client names, so that a caller can look up its
 * password, and Verify recomputes the proof and, when announced, the MIC. The same Pending must go
 * from Challenge to both of them. Malformed or refused input gives false with a reason in `why`,
 * not an exception.
 */
#include "tools/exchangeemulator/Ntlm.h"

#include <nettle/arcfour.h>
#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/com/Secret.h"

namespace velmoran::exchangeemulator::ntlm {

namespace {

constexpr char kSignature[] = "NTLMSSP";  // with its terminating zero: 8 bytes

// NegotiateFlags bits.
constexpr std::uint32_t kUnicode = 0x00000001;
constexpr std::uint32_t kOem = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kSign = 0x00000010;
constexpr std::uint32_t kSeal = 0x00000020;
constexpr std::uint32_t kLmKey = 0x00000080;
constexpr std::uint32_t kNtlm = 0x00000200;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kTargetTypeDomain = 0x00010000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr std::uint32_t kVersion = 0x02000000;
constexpr std::uint32_t k128 = 0x20000000;
constexpr std::uint32_t kKeyExchange = 0x40000000;
constexpr std::uint32_t k56 = 0x80000000;

// AV_PAIR ids.
enum AvId : std::uint16_t {
    kAvEol = 0,
    kAvNbComputerName = 1,
    kAvNbDomainName = 2,
    kAvDnsComputerName = 3,
    kAvDnsDomainName = 4,
    kAvDnsTreeName = 5,
    kAvFlags = 6,
    kAvTimestamp = 7,
};
// MsvAvFlags: the AUTHENTICATE_MESSAGE carries a MIC.
constexpr std::uint32_t kAvFlagMic = 0x00000002;

// AUTHENTICATE_MESSAGE: where its fields are, and the MIC (after the Version).
constexpr std::size_t kAuthenticateHeader = 64;
// The fixed part is the signature (8 bytes), the type (4), six security buffers of 8 bytes from
// offset 12, and the flags at 60, 64 in all. The 8-byte Version follows, so the MIC fills bytes 72
// to 87.
constexpr std::size_t kMicOffset = 72;
constexpr std::size_t kMicSize = 16;
// NTLMv2_CLIENT_CHALLENGE before its AV pairs: RespType, HiRespType, 6 reserved, the
// timestamp, the client challenge, 4 reserved.
constexpr std::size_t kClientChallengeHeader = 28;
// An NTLMv2 response has at least 48 bytes, so this length alone tells an NTLMv1 answer apart.
constexpr std::size_t kNtlmV1ResponseSize = 24;

// Little-endian, with no bounds check: the caller must know that at + 1 lies inside `s`. The casts
// to unsigned char keep bytes of 0x80 and above from being sign-extended into the result.
std::uint16_t Read16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t Read32(std::string_view s, std::size_t at) {
    // The high half is widened before the shift, because a 16-bit value promotes to int and 0x8000
    // or more would not fit there once shifted.
    return static_cast<std::uint32_t>(Read16(s, at)) | static_cast<std::uint32_t>(Read16(s, at + 2))
                                                           << 16;
}

void Put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void Put32(std::string& s, std::uint32_t v) {
    Put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    Put16(s, static_cast<std::uint16_t>(v >> 16));
}

void Put64(std::string& s, std::uint64_t v) {
    Put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    Put32(s, static_cast<std::uint32_t>(v >> 32));
}

// UTF-8 to UTF-16LE; bytes that are no UTF-8 become U+FFFD.
std::string Utf16Le(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // These defaults stand for a byte that starts no sequence: one U+FFFD is written and
        // reading goes on at the very next byte.
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b < 0xF5) {
            const std::size_t need = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
            bool ok = i + need <= utf8.size();
            // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            std::uint32_t v = b & (0x7F >> need);
            for (std::size_t k = 1; ok && k < need; ++k) {
                const auto c = static_cast<unsigned char>(utf8[i + k]);
                ok = (c & 0xC0) == 0x80;
                v = v << 6 | (c & 0x3F);
            }
            if (ok) {
                cp = v;
                n = need;
            }
        }
        i += n;
        // Code points past the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after
        // the subtraction, which gives 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            Put16(out, static_cast<std::uint16_t>(0xD800 | cp >> 10));
            Put16(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            Put16(out, static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

// Appends one code point as one to four bytes; U+00E9 becomes C3 A9. Text replaces lone surrogates
// before calling, since nothing is checked here.
void PutUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A string field of a message, in the encoding the exchange agreed (OEM text taken as
// Latin-1), as UTF-8; a lone surrogate becomes U+FFFD.
std::string Text(std::string_view bytes, bool unicode) {
    std::string out;
    if (!unicode) {
        for (char c : bytes) PutUtf8(out, static_cast<unsigned char>(c));
        return out;
    }
    // An odd last byte is ignored, as it makes no whole code unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t cp = Read16(bytes, i);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size() && Read16(bytes, i + 2) >= 0xDC00 &&
            Read16(bytes, i + 2) < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Read16(bytes, i + 2) - 0xDC00);
            // Skips the low surrogate just consumed; the loop's own step passes the high one.
            i += 2;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        PutUtf8(out, cp);
    }
    return out;
}

// For fields that follow the agreed encoding. Without Unicode, bytes outside ASCII turn into '?',
// one for each byte, so a two-byte UTF-8 character gives two.
std::string Encoded(std::string_view utf8, bool unicode) {
    if (unicode) return Utf16Le(utf8);
    std::string out;
    for (char c : utf8) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    return out;
}

using Digest = std::array<unsigned char, 16>;

// The one keyed hash behind the response key, the proof, the session base key and the MIC. Both
// arguments are raw bytes, and View lets one result serve as the next key.
Digest HmacMd5(std::string_view key, std::string_view data) {
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    hmac_md5_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
    Digest out{};
    hmac_md5_digest(&ctx, out.size(), out.data());
    std::memset(&ctx, 0, sizeof ctx);
    return out;
}

// Points into the digest without copying, so the digest must outlive the view.
std::string_view View(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

bool SameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers the differences instead of stopping at the first, so the time taken does not tell
    // how many leading bytes matched.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A security buffer's payload: its length and offset at `at`, checked against the message.
bool Field(std::string_view message, std::size_t at, std::string_view& out) {
    // The buffer is a 16-bit length, a 16-bit maximum length that is not read, and a 32-bit
    // offset, so the caller must have made sure of 8 bytes at `at`. Testing the offset first keeps
    // the subtraction from wrapping. In a 100-byte message, offset 90 with length 20 is refused
    // because only 10 bytes remain. `out` is a view into the message.
    const std::uint16_t length = Read16(message, at);
    const std::uint32_t offset = Read32(message, at + 4);
    if (offset > message.size() || length > message.size() - offset) return false;
    out = message.substr(offset, length);
    return true;
}

// `value` goes in as given. Names must already be UTF-16LE, which target information uses even
// when the rest of the exchange is OEM.
void PutAv(std::string& s, AvId id, std::string_view value) {
    Put16(s, id);
    Put16(s, static_cast<std::uint16_t>(value.size()));
    s.append(value);
}

// The AV pairs of an NTLMv2 client challenge; false when they run past their end.
bool ClientAvFlags(std::string_view pairs, std::uint32_t& flags) {
    flags = 0;
    // Ends at the kAvEol pair or with false. Each round moves on by at least 4 bytes, so
    // zero-length pairs cannot stall it, and bytes after kAvEol are ignored.
    for (std::size_t at = 0;;) {
        if (at + 4 > pairs.size()) return false;
        const std::uint16_t id = Read16(pairs, at);
        const std::uint16_t length = Read16(pairs, at + 2);
        if (id == kAvEol) return true;
        if (at + 4 + length > pairs.size()) return false;
        // Flags of another length are passed over and leave the value as it was; with repeated
        // pairs the last one counts.
        if (id == kAvFlags && length == 4) flags = Read32(pairs, at + 4);
        at += 4 + length;
    }
}

// Finds the NT response and sorts out the refused kinds, each with its own reason. The caller must
// have checked that the message holds the 64-byte fixed part, since the buffers at 12 and 20 are
// read straight away.
bool NtResponse(std::string_view message, std::string_view& nt, std::string& why) {
    std::string_view lm;
    if (!Field(message, 12, lm) || !Field(message, 20, nt)) {
        why = "an AUTHENTICATE_MESSAGE whose responses lie outside it";
        return false;
    }
    if (nt.empty()) {
        // An anonymous client sends no NT response and an LM response that is empty or a single
        // zero byte; a longer one is a real LM answer.
        why = lm.empty() || lm == std::string_view("\0", 1)
                  ? "an anonymous AUTHENTICATE_MESSAGE (refused)"
                  : "an LM answer (refused: NTLMv2 only)";
        return false;
    }
    if (nt.size() == kNtlmV1ResponseSize) {
        why = "an NTLMv1 answer (refused: NTLMv2 only)";
        return false;
    }
    // The least size is the 16-byte proof, the 28-byte header and one 4-byte AV pair, 48 in all.
    // Bytes 16 and 17 are RespType and HiRespType, both 1 in NTLMv2.
    if (nt.size() < 16 + kClientChallengeHeader + 4 || nt[16] != 1 || nt[17] != 1) {
        why = "an NT response that is no NTLMv2_RESPONSE";
        return false;
    }
    return true;
}

}  // namespace

bool IsNtlmMessage(std::string_view message) {
    // Asks for 12 bytes rather than 8 so that callers can read the message type at offset 8 right
    // after this test.
    return message.size() >= 12 && std::memcmp(message.data(), kSignature, 8) == 0;
}

bool Challenge(std::string_view negotiate, const Target& target,
               const std::array<unsigned char, 8>& serverChallenge, std::uint64_t fileTime,
               Pending& pending, std::string& why) {
    // The size test comes before the reads: the flags at offset 12 need 16 bytes.
    if (!IsNtlmMessage(negotiate) || negotiate.size() < 16 || Read32(negotiate, 8) != 1) {
        why = "no NEGOTIATE_MESSAGE";
        return false;
    }
    const std::uint32_t asked = Read32(negotiate, 12);
    // Clears what an earlier exchange left. A refused message returns before this and leaves
    // `pending` untouched.
    pending = Pending{};
    // OEM is chosen only when the client offers it without Unicode; with neither bit set, Unicode
    // is used.
    pending.unicode = (asked & kUnicode) != 0 || (asked & kOem) == 0;
    std::uint32_t flags = (pending.unicode ? kUnicode : kOem) | kRequestTarget | kNtlm |
                          kTargetTypeDomain | kTargetInfo | kVersion;
    // Options are granted only where the client asked for them.
    flags |= asked & (kSign | kSeal | kAlwaysSign | k128 | kKeyExchange | k56);
    // Extended session security and the LM session key exclude each other; the former wins.
    if (asked & kExtendedSessionSecurity) {
        flags |= kExtendedSessionSecurity;
    } else {
        flags |= asked & kLmKey;
    }

    std::string info;
    PutAv(info, kAvNbDomainName, Utf16Le(target.netbiosDomain));
    PutAv(info, kAvNbComputerName, Utf16Le(target.netbiosComputer));
    PutAv(info, kAvDnsDomainName, Utf16Le(target.dnsDomain));
    PutAv(info, kAvDnsComputerName, Utf16Le(target.dnsComputer));
    PutAv(info, kAvDnsTreeName, Utf16Le(target.dnsDomain));
    std::string stamp;
    Put64(stamp, fileTime);
    // A client that finds a timestamp here is expected to send a MIC, which Verify then checks.
    PutAv(info, kAvTimestamp, stamp);
    PutAv(info, kAvEol, {});
    const std::string name = Encoded(target.netbiosDomain, pending.unicode);

    // Fixed part: signature 8, type 4, name buffer 8, flags 4, server challenge 8, reserved 8,
    // target information buffer 8, Version 8. The name starts at 56 and the target information
    // right after it: "VELMORAN" in Unicode takes 16 bytes, which puts the latter at 72.
    constexpr std::uint32_t kHeader = 56;
    std::string m(kSignature, 8);
    Put32(m, 2);
    // Length and maximum length, both the same.
    Put16(m, static_cast<std::uint16_t>(name.size()));
    Put16(m, static_cast<std::uint16_t>(name.size()));
    Put32(m, kHeader);
    Put32(m, flags);
    m.append(reinterpret_cast<const char*>(serverChallenge.data()), serverChallenge.size());
    m.append(8, '\0');
    Put16(m, static_cast<std::uint16_t>(info.size()));
    Put16(m, static_cast<std::uint16_t>(info.size()));
    Put32(m, kHeader + static_cast<std::uint32_t>(name.size()));
    // Version: 10.0, build 17763, NTLM revision 15.
    m += static_cast<char>(10);
    m += static_cast<char>(0);
    Put16(m, 17763);
    m.append(3, '\0');
    m += static_cast<char>(15);
    m += name;
    m += info;

    pending.serverChallenge = serverChallenge;
    pending.flags = flags;
    // Both messages are kept byte for byte because the MIC is computed over them.
    pending.negotiateMessage = std::string(negotiate);
    pending.challengeMessage = std::move(m);
    return true;
}

bool ReadAuthenticate(std::string_view message, const Pending& pending, Authenticate& out,
                      std::string& why) {
    // With 64 bytes present, the six buffers and the flags can be read without further size tests.
    if (!IsNtlmMessage(message) || message.size() < kAuthenticateHeader ||
        Read32(message, 8) != 3) {
        why = "no AUTHENTICATE_MESSAGE";
        return false;
    }
    std::string_view nt;
    if (!NtResponse(message, nt, why)) return false;
    std::string_view domain, user, workstation;
    if (!Field(message, 28, domain) || !Field(message, 36, user) ||
        !Field(message, 44, workstation)) {
        why = "an AUTHENTICATE_MESSAGE whose names lie outside it";
        return false;
    }
    if (user.empty()) {
        why = "an AUTHENTICATE_MESSAGE without a user name";
        return false;
    }
    // `out` is filled only once every check has passed. The domain and workstation may be empty,
    // the user may not.
    out.user = Text(user, pending.unicode);
    out.domain = Text(domain, pending.unicode);
    out.workstation = Text(workstation, pending.unicode);
    return true;
}

bool Verify(std::string_view message, const Pending& pending, std::string_view password,
            std::string& why) {
    Authenticate names;
    if (!ReadAuthenticate(message, pending, names, why)) return false;
    std::string_view nt;
    // Cannot fail here, as ReadAuthenticate has just made the same check; it is called again to
    // get the view of the response.
    NtResponse(message, nt, why);
    const Digest key = ResponseKeyNt(password, names.user, names.domain);
    // Everything after the 16-byte proof. The client hashed these bytes as sent, so they are used
    // unparsed.
    const std::string_view temp = nt.substr(16);
    // The server challenge goes first and ties the answer to this one exchange; a proof made for
    // another challenge does not match.
    std::string proofInput(reinterpret_cast<const char*>(pending.serverChallenge.data()),
                           pending.serverChallenge.size());
    proofInput.append(temp);
    const Digest proof = HmacMd5(View(key), proofInput);
    if (!SameBytes(View(proof), nt.substr(0, 16))) {
        why = "the NTLMv2 proof does not match the account's password";
        return false;
    }
    // Read after the proof has matched. The proof covers the AV pairs, so the MIC announcement
    // cannot be altered without breaking it.
    std::uint32_t avFlags = 0;
    if (!ClientAvFlags(temp.substr(kClientChallengeHeader), avFlags)) {
        why = "an NTLMv2 client challenge whose AV pairs run past its end";
        return false;
    }
    if ((avFlags & kAvFlagMic) == 0) return true;

    if (message.size() < kMicOffset + kMicSize) {
        why = "a MIC announced and missing";
        return false;
    }
    // NTLMv2: the key exchange key is the session base key.
    const Digest sessionBaseKey = HmacMd5(View(key), View(proof));
    // Without key exchange the session base key itself keys the MIC. With it, the client chose a
    // 16-byte key and sent it RC4-encrypted under the session base key, so it is decrypted first.
    Digest exported = sessionBaseKey;
    std::string_view encryptedKey;
    if ((Read32(message, 60) & kKeyExchange) != 0 && Field(message, 52, encryptedKey) &&
        encryptedKey.size() == exported.size()) {
        arcfour_ctx rc4;
        arcfour_set_key(&rc4, sessionBaseKey.size(), sessionBaseKey.data());
        arcfour_crypt(&rc4, exported.size(), exported.data(),
                      reinterpret_cast<const std::uint8_t*>(encryptedKey.data()));
        std::memset(&rc4, 0, sizeof rc4);
    }
    // The client computed the MIC with its own field set to zero, so the copy must look the same.
    // The size test above guarantees that bytes 72 to 87 exist.
    std::string zeroed(message);
    std::fill(zeroed.begin() + kMicOffset, zeroed.begin() + kMicOffset + kMicSize, '\0');
    const Digest mic =
        HmacMd5(View(exported), pending.negotiateMessage + pending.challengeMessage + zeroed);
    if (!SameBytes(View(mic), message.substr(kMicOffset, kMicSize))) {
        why = "the MIC does not match the three messages";
        return false;
    }
    return true;
}

Digest ResponseKeyNt(std::string_view password, std::string_view user, std::string_view domain) {
    std::string secret = Utf16Le(password);
    md4_ctx md4;
    md4_init(&md4);
    md4_update(&md4, secret.size(), reinterpret_cast<const std::uint8_t*>(secret.data()));
    WipeString(secret);
    Digest ntHash{};
    md4_digest(&md4, ntHash.size(), ntHash.data());
    std::memset(&md4, 0, sizeof md4);
    // Only the user name is raised to capitals; the domain stays as the client wrote it. "Alice"
    // with "VELMORAN" hashes "ALICEVELMORAN". Working on bytes from a to z leaves multi-byte UTF-8
    // sequences intact.
    std::string upper(user);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const Digest key = HmacMd5(View(ntHash), Utf16Le(upper) + Utf16Le(domain));
    ntHash.fill(0);
    return key;
}

std::array<unsigned char, 8> RandomChallenge() {
    std::array<unsigned char, 8> out{};
    // A short read counts as a failure too, so a partly filled challenge is never returned.
    if (getrandom(out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("no random bytes for an NTLM challenge");
    return out;
}

std::uint64_t FileTimeNow() {
    // 100 ns ticks between 1601-01-01 and 1970-01-01.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give ticks: one second after 1970 began adds 10,000,000 to the
    // delta.
    return kEpochDelta +
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

}  // namespace velmoran::exchangeemulator::ntlm
