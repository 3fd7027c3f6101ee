/*
 * Picks one sign-in scheme from a server's challenges, or puts together the reason why none fits.
 * ChooseScheme tries Negotiate, then NTLM, then Basic, and returns at the first it can use. A
 * failed Negotiate does not end the search: its reason is kept in `why` and added to a later
 * refusal. OfferedNames serves the last refusal, reached when none of the three was offered.
 */
#include "platform/http/SchemeChoice.h"

#include "platform/com/Text.h"

namespace velmoran::http {

namespace {

std::string OfferedNames(const std::vector<AuthChallenge>& offered) {
    std::string names;
    std::vector<std::string> seen;
    for (const AuthChallenge& c : offered) {
        bool again = false;
        // Names are compared without regard to case and the first spelling stays: "Digest",
        // "digest" and "Bearer" give "Digest, Bearer".
        for (const std::string& s : seen) again = again || EqualsIgnoreAsciiCase(s, c.scheme);
        if (again) continue;
        seen.push_back(c.scheme);
        names += (names.empty() ? "" : ", ") + c.scheme;
    }
    return names.empty() ? std::string("no scheme") : names;
}

}  // namespace

SchemeChoice ChooseScheme(const std::vector<AuthChallenge>& offered, const SignInMeans& means,
                          const std::string& origin) {
    SchemeChoice choice;
    const bool negotiate = Offers(offered, "Negotiate");
    const bool ntlm = Offers(offered, "NTLM");
    const bool basic = Offers(offered, "Basic");
    const bool password = means.password && !means.password->empty() && !means.account.empty();
    std::string why;  // why a stronger scheme the server offers could not be used

    if (negotiate && means.identity) {
        // With no callback set, having the identity is enough to choose Negotiate.
        const std::string refusal = means.negotiateRefusal ? means.negotiateRefusal() : "";
        if (refusal.empty()) {
            choice.authentication = NegotiateAuthentication(means.identity);
            return choice;
        }
        why = "Negotiate: " + refusal;
    } else if (negotiate) {
        why = "Negotiate: this logon has no Kerberos ticket";
    }
    // Adds `why` in parentheses, so that a refusal over a missing password also tells what kept
    // Negotiate from being used.
    const auto refuse = [&](std::string text) {
        choice.refusal = std::move(text);
        if (!why.empty()) choice.refusal += " (" + why + ")";
        return choice;
    };

    // Past this check NTLM and Basic have both an account and a password, so their branches below
    // do not test for them.
    if ((ntlm || basic) && !password) {
        if (means.identity) {
            return refuse("the server asks for " + std::string(ntlm ? "NTLM" : "Basic") +
                          " and a run without a password (a Kerberos ticket or keytab) signs in "
                          "with Negotiate only");
        }
        return refuse("the server asks for a password and none was given");
    }
    if (ntlm) {
        choice.authentication = NtlmAuthentication(means.account, means.password, origin);
        return choice;
    }
    if (basic) {
        choice.authentication = BasicAuthentication(means.account, means.password, origin);
        return choice;
    }
    if (negotiate) {
        return refuse("the server asks for Kerberos (Negotiate) only, and it cannot be used");
    }
    return refuse("the server offers " + OfferedNames(offered) +
                  ", no sign-in this client uses (Negotiate, NTLM or Basic)");
}

}  // namespace velmoran::http
