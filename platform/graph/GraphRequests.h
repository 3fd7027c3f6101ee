#pragma once
// The HTTPS requests of the sign-in and of Microsoft Graph, and what they all go by: the one HTTP
// engine shared by the process for single requests (platform/http: HTTPS only, the server's
// certificate and name verified, SSL_CERT_FILE replacing the system's CA store when set, no
// redirect followed, bounded in time and in the answer's size), the base addresses the
// environment may replace, the encoding of what goes into an address or a form, how long a
// Retry-After asks to wait, and waits given up between short slices when the caller's abandon
// check says so.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com/Secret.h"
#include "platform/http/HttpEngine.h"
#include "platform/http/Origin.h"
#include "platform/http/Retry.h"
#include "platform/http/Waits.h"

namespace velmoran::graph {

using http::Handover;
using http::HttpsBaseUrl;
using http::kWaitSlice;
using http::SlicedWait;
using http::SlicedWaitUntil;

// The engine single requests go through, made on first use; null when the HTTP library cannot
// start.
http::HttpEngine* SharedHttpEngine();

// A POST of an application/x-www-form-urlencoded form (it may hold the client secret or a
// signed assertion: wiping storage), its answer read as JSON.
http::HttpResult PostForm(const std::string& url, Secret form, std::chrono::milliseconds timeout,
                          const http::StopCheck& stop);

// A GET of a JSON resource with the bearer token, as a request for an engine.
http::HttpRequest JsonGetRequest(const std::string& url, const Secret& bearerToken,
                                 std::chrono::milliseconds timeout);

// That GET through the shared engine, under the same rules as PostForm.
http::HttpResult GetJson(const std::string& url, const Secret& bearerToken,
                         std::chrono::milliseconds timeout, const http::StopCheck& stop);

// An application/x-www-form-urlencoded value: all but letters, digits and "-._~"
// percent-encoded.
std::string FormEncode(std::string_view value);
// The same, appended to a form held in wiping storage (for a secret's value).
void FormEncodeInto(std::string_view value, Secret& form);

// One segment of an address's path (a mailbox's SMTP address): as FormEncode, but '@' and '+'
// kept.
std::string PathEncode(std::string_view segment);

// Graph's: "https://graph.microsoft.com", or $VELMORAN_GRAPH_URL.
std::string GraphBaseUrl(std::string& error);

// How long Graph's Retry-After asks to wait (http::RetryAfterDelay): a missing or unreadable
// one waits a second. Never longer than `most`.
std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most);

// How deep an answer's JSON may nest: far beyond anything Graph or the identity platform sends,
// and well within what the JSON library's recursive steps (writing a value out again, freeing it)
// survive on a thread's stack.
inline constexpr int kMaxJsonDepth = 64;

// Whether `text` nests arrays and objects deeper than kMaxJsonDepth, counted over its brackets
// outside strings, without parsing it.
bool JsonNestsTooDeep(std::string_view text);

// A server's answer parsed as JSON, or a discarded value when it is not JSON or nests too deep;
// every JSON answer is read through here.
nlohmann::json ParseJsonAnswer(std::string_view text);

// JSON whose strings, the parser's own buffer among them, live in wiping storage: for an answer
// that carries a secret (the token endpoint's). The parser grows its buffer a character at a
// time, and every block it outgrew would otherwise keep the start of the token.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipedString>;
SecretJson ParseSecretJsonAnswer(std::string_view text);

}  // namespace velmoran::graph
