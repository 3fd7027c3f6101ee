#include "platform/http/Authentication.h"

namespace velmoran::http {

std::string_view SchemeName(Scheme scheme) {
    switch (scheme) {
        case Scheme::None:
            return "no sign-in";
        case Scheme::Bearer:
            return "Bearer";
        case Scheme::Negotiate:
            return "Negotiate";
        case Scheme::Ntlm:
            return "NTLM";
        case Scheme::Basic:
            return "Basic";
    }
    return "no sign-in";
}

Authentication BearerAuthentication(std::shared_ptr<const Secret> token, std::string origin) {
    Authentication a;
    a.scheme = Scheme::Bearer;
    a.secret = std::move(token);
    a.origin = std::move(origin);
    return a;
}

Authentication NegotiateAuthentication(std::shared_ptr<const kerberos::KerberosIdentity> identity) {
    Authentication a;
    a.scheme = Scheme::Negotiate;
    a.identity = std::move(identity);
    return a;
}

Authentication NtlmAuthentication(std::string_view account, std::shared_ptr<const Secret> password,
                                  std::string origin) {
    Authentication a;
    a.scheme = Scheme::Ntlm;
    a.user = NtlmAccount(account);
    a.secret = std::move(password);
    a.origin = std::move(origin);
    return a;
}

Authentication BasicAuthentication(std::string account, std::shared_ptr<const Secret> password,
                                   std::string origin) {
    Authentication a;
    a.scheme = Scheme::Basic;
    a.user = std::move(account);
    a.secret = std::move(password);
    a.origin = std::move(origin);
    return a;
}

std::string NtlmAccount(std::string_view typed) {
    // libcurl reads a '/' as the domain's end too; only a backslash says it here, so a name
    // with a slash in a UPN is not split. A UPN has no backslash, and goes whole, no domain.
    const std::size_t slash = typed.find('\\');
    if (slash == std::string_view::npos) {
        // libcurl would split "user/x" at the slash: given a backslash before it, the domain
        // stays empty and the whole name is the user. (Appended, not inserted at the front:
        // GCC 12 at -O3 takes a front insert for an overlapping copy and fails the Release
        // build with -Werror.)
        if (typed.find('/') == std::string_view::npos) return std::string(typed);
        std::string user;
        user.reserve(typed.size() + 1);
        user += '\\';
        user += typed;
        return user;
    }
    return std::string(typed);
}

}  // namespace velmoran::http
