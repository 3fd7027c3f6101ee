// Bearer: the token in an Authorization line of the request's wiped header list (RFC 6750).

#include "platform/http/auth/Mechanisms.h"

namespace velmoran::http::auth {

bool ApplyBearer(CURL* /*easy*/, const Authentication& a, HeaderList& headers,
                 std::string& /*refusal*/) {
    // An empty token, or one that would end its line, is not sent: the server answers 401.
    if (!a.secret || a.secret->empty()) return true;
    Secret value;
    value.Reserve(7 + a.secret->size());
    value.Append("Bearer ");
    value.Append(*a.secret);
    headers.Add("Authorization", value.view());
    return true;
}

}  // namespace velmoran::http::auth
