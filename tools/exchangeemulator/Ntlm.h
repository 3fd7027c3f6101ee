#pragma once
// The server's side of NTLM as the NT LAN Manager authentication protocol document gives it:
// a NEGOTIATE_MESSAGE answered with a CHALLENGE_MESSAGE (a fresh server challenge and the
// target information: the server's and the domain's names and a timestamp), then the
// AUTHENTICATE_MESSAGE checked. Only NTLMv2 answers are taken; LM and NTLMv1 answers (24-byte
// responses, the NTLMv1 session-security form too) and anonymous ones are refused, as a domain
// that refuses LM and NTLM does. The proof is checked against the account's password:
//   ResponseKeyNT = HMAC_MD5(MD4(UTF16LE(password)), UTF16LE(UPPER(user) + domain))
//   NTProofStr    = HMAC_MD5(ResponseKeyNT, ServerChallenge + temp)
// and where the client says it sent a MIC, the MIC over the three messages too. No signing or
// sealing follows: HTTP authentication only needs to know who answered.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::exchangeemulator::ntlm {

// The names the server gives itself in its target information.
struct Target {
    std::string netbiosDomain = "VELMORAN";
    std::string dnsDomain = "velmoran.test";
    std::string netbiosComputer = "EXCH01";
    std::string dnsComputer = "exch01.velmoran.test";
};

// What a CHALLENGE_MESSAGE left for its AUTHENTICATE_MESSAGE to be checked against.
struct Pending {
    std::array<unsigned char, 8> serverChallenge{};
    std::uint32_t flags = 0;
    bool unicode = true;
    std::string negotiateMessage;
    std::string challengeMessage;
};

// The account an AUTHENTICATE_MESSAGE names, as the client wrote it (UTF-8).
struct Authenticate {
    std::string user;
    std::string domain;
    std::string workstation;
};

// Whether `message` starts as an NTLM message does (the "NTLMSSP\0" signature).
bool IsNtlmMessage(std::string_view message);

// Answers a NEGOTIATE_MESSAGE; false with `why` set when it is none. `serverChallenge` is the
// server's 8 random bytes, `fileTime` the timestamp of the target information (100 ns since
// 1601).
bool Challenge(std::string_view negotiate, const Target& target,
               const std::array<unsigned char, 8>& serverChallenge, std::uint64_t fileTime,
               Pending& pending, std::string& why);

// Reads an AUTHENTICATE_MESSAGE's names; false with `why` set when it is malformed, an LM or
// NTLMv1 answer, or anonymous.
bool ReadAuthenticate(std::string_view message, const Pending& pending, Authenticate& out,
                      std::string& why);

// The NTLMv2 proof (and a MIC the client announced) checked with `password`; false with `why`
// set when they do not match.
bool Verify(std::string_view message, const Pending& pending, std::string_view password,
            std::string& why);

// NTOWFv2, UserDom taken as given: the key both proofs are made with.
std::array<unsigned char, 16> ResponseKeyNt(std::string_view password, std::string_view user,
                                            std::string_view domain);

// 8 random bytes from the system.
std::array<unsigned char, 8> RandomChallenge();

// Now, as a FILETIME.
std::uint64_t FileTimeNow();

}  // namespace velmoran::exchangeemulator::ntlm
