// LDAP paths as typed and as a DNS answer builds them, and the DN helpers the search uses.
#include <string>

#include "platform/com/HostName.h"
#include "platform/com/WideString.h"
#include "platform/directory/LdapPath.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

// The same bytes serve as a typed path, a filter value and a DN. A refused path is no failure; the
// other two readings still run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = velmoran::fuzz::AsText(data, size);
    if (const auto path = velmoran::directory::ParseLdapPath(AnsiToWide(text))) {
        Require(velmoran::FormOfHost(path->host) != velmoran::HostForm::Invalid,
                "a parsed path carries a host the host rule refuses");
        Require(path->port >= 0 && path->port <= 65535, "a parsed path carries no port number");
    }
    const std::string value(text);
    const std::string escaped = velmoran::directory::EscapeFilterValue(value);
    // The length 4 keeps the NUL in the set, which would otherwise end at the asterisk. The
    // backslash is left out because RFC 4515 escapes begin with it, as \2a for an asterisk.
    Require(escaped.find_first_of(std::string_view("()*\0", 4)) == std::string::npos,
            "a filter value keeps a special character unescaped");
    (void)velmoran::directory::DnsDomainOfDn(value);
    (void)velmoran::directory::LooksLikeDn(value);
    return 0;
}
