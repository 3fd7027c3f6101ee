#pragma once
// The challenges of a 401 (WWW-Authenticate) as HTTP writes them: several in one header,
// several headers, parameters whose quoted values hold commas and escapes, token68.

#include <string>
#include <utility>
#include <vector>

namespace velmoran::http {

struct AuthChallenge {
    std::string scheme;   // as the server wrote it
    std::string token68;  // the challenge's token68 form, when it has one
    std::vector<std::pair<std::string, std::string>> params;  // name (as written), value
};

// Every challenge of the WWW-Authenticate header values `headers` (one entry per header), in
// order. Elements that are not a challenge or a parameter are passed over.
std::vector<AuthChallenge> ParseChallenges(const std::vector<std::string>& headers);

// Whether `offered` holds a challenge of `scheme` (compared without regard to case).
bool Offers(const std::vector<AuthChallenge>& offered, std::string_view scheme);

}  // namespace velmoran::http
