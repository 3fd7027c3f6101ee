#pragma once
// One file per way of proving who sends a request, as the engine applies it to a request's
// libcurl handle: Bearer.cpp, Basic.cpp, Negotiate.cpp, Ntlm.cpp. Which one a server gets is
// chosen in one place (SchemeChoice.cpp); the engine only applies what the request names.

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/http/Authentication.h"
#include "platform/http/auth/HeaderList.h"

namespace velmoran::http::auth {

// Each sets `easy` and `headers` up for `a` (of its scheme); false, with `refusal`, when the
// request cannot go out so.
bool ApplyBearer(CURL* easy, const Authentication& a, HeaderList& headers, std::string& refusal);
bool ApplyBasic(CURL* easy, const Authentication& a, HeaderList& headers, std::string& refusal);
// The engine's thread must be in a GssCacheScope of `a.identity` (the engine sees to it).
bool ApplyNegotiate(CURL* easy, const Authentication& a, HeaderList& headers, std::string& refusal);
bool ApplyNtlm(CURL* easy, const Authentication& a, HeaderList& headers, std::string& refusal);

// The one place the engine goes through: the mechanism of `a.scheme`, after the origin rule.
bool Apply(CURL* easy, const std::string& url, const Authentication& a, HeaderList& headers,
           std::string& refusal);

// A "WWW-Authenticate: NTLM <base64>" value of the server's CHALLENGE_MESSAGE, checked before
// libcurl answers it: empty when the answer will be NTLMv2, else why it is not sent. libcurl
// answers with NTLMv2 only when the challenge carries target information
// (NTLMSSP_NEGOTIATE_TARGET_INFO and a TargetInfo field), and with NTLMv1 otherwise, so a
// challenge without it is refused here.
std::string NtlmChallengeRefusal(std::string_view value);

}  // namespace velmoran::http::auth
