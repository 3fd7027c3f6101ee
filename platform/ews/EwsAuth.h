#pragma once
// Which sign-in a connection uses, decided once at logon from the challenges of the server's
// 401 to an anonymous first request:
//   - Negotiate offered and the logon has a Kerberos identity: Negotiate only;
//   - Basic offered and Negotiate not, and the logon has a password: Basic;
//   - anything else (Negotiate offered but no Kerberos identity, only NTLM, no password): no
//     scheme, and the reason. NTLM is never used, and Basic never goes to a server that would
//     take Kerberos.
// The challenges are read as HTTP writes them: several in one WWW-Authenticate header, several
// headers, parameters whose quoted values hold commas.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HttpEngine.h"

namespace velmoran::messaging {
struct LogonCredential;
}

namespace velmoran::ews {

using http::AuthScheme;

struct AuthChallenge {
    std::string scheme;   // as the server wrote it
    std::string token68;  // the challenge's token68 form, when it has one
    std::vector<std::pair<std::string, std::string>> params;  // name (as written), value
};

// Every challenge of the WWW-Authenticate header values `headers` (one entry per header), in
// order. Elements that are not a challenge or a parameter are passed over.
std::vector<AuthChallenge> ParseChallenges(const std::vector<std::string>& headers);

struct SchemeChoice {
    AuthScheme scheme = AuthScheme::None;
    std::string refusal;  // why none, when None
};
SchemeChoice ChooseScheme(const std::vector<AuthChallenge>& offered,
                          const messaging::LogonCredential* credential);

}  // namespace velmoran::ews
