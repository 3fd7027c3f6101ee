#pragma once
// Microsoft Graph's error answers ({"error": {"code", "message"}}) in one sentence for the
// user. The identity platform issues a token to an application that has no administrator's
// consent for its permission (the token then carries no permission at all); the refusal first
// shows when the token is presented to Graph, as 403, and this is where it gets its words.

#include <string>

namespace velmoran::graph {

std::string GraphErrorCause(long status, const std::string& body);

// What the error says, "code: message" (either alone when the other is missing); empty when the
// body is no error answer.
std::string GraphErrorText(const std::string& body);

// The error's code ({"error": {"code"}}), empty when the body has none.
std::string GraphErrorCode(const std::string& body);

}  // namespace velmoran::graph
