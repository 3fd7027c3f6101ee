/*
 * Compares a request's address with the origin its credentials are bound to, then hands the
 * request to the mechanism of its scheme.
 */
#include "platform/http/auth/Mechanisms.h"

#include "platform/http/Origin.h"

namespace velmoran::http::auth {

bool Apply(CURL* easy, const std::string& url, const Authentication& a, HeaderList& headers,
           std::string& refusal) {
    if (a.scheme != Scheme::None && !a.origin.empty() && Origin(url) != a.origin) {
        // The refusal shows the whole address when there is no origin to name.
        refusal = std::string(SchemeName(a.scheme)) + " credentials go only to " + a.origin +
                  ", not to " + (Origin(url).empty() ? url : Origin(url));
        return false;
    }
    switch (a.scheme) {
        case Scheme::None:
            return true;
        case Scheme::Bearer:
            return ApplyBearer(easy, a, headers, refusal);
        case Scheme::Basic:
            return ApplyBasic(easy, a, headers, refusal);
        case Scheme::Negotiate:
            return ApplyNegotiate(easy, a, headers, refusal);
        case Scheme::Ntlm:
            return ApplyNtlm(easy, a, headers, refusal);
    }
    return true;
}

}  // namespace velmoran::http::auth
