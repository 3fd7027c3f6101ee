#pragma once
// The domain controller locator's LDAP ping: an anonymous base search of a controller's root DSE
// that asks for its Netlogon attribute, with the DNS domain and the answer's version in the
// filter. Windows and Samba controllers answer it before any credential is sent, with a
// NETLOGON_SAM_LOGON_RESPONSE_EX that names the domain the controller serves: its DNS name, its
// NetBIOS name and the controller's own host name. Nothing of it is authenticated; it serves to
// refuse a domain whose name does not match before a password-derived key goes anywhere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::directory {

// The response's flag that the controller holds the forest's global catalog (DS_GC_FLAG).
inline constexpr std::uint32_t kNetlogonGlobalCatalog = 0x00000004;

struct NetlogonResponse {
    std::uint32_t flags = 0;
    std::string dnsForestName;
    std::string dnsDomainName;
    std::string dnsHostName;
    std::string netbiosDomainName;
    std::string netbiosComputerName;
};

// The response's names, from the bytes of the Netlogon attribute. Nothing when the bytes are not
// a NETLOGON_SAM_LOGON_RESPONSE_EX (operation code 23, or 25 for an unknown user) or a name does
// not parse within them (a compression pointer that leads outside or loops, a label past the end).
std::optional<NetlogonResponse> ParseNetlogonResponse(std::string_view bytes);

// The filter of a ping for `dnsDomain`, asking for the extended response (NtVer 0x00000006).
// Empty when the domain text cannot go into a filter value.
std::string LdapPingFilter(const std::string& dnsDomain);

struct PingOutcome {
    // Set when the controller answered with a response that parses.
    std::optional<NetlogonResponse> response;
    // Why not, otherwise.
    std::string cause;
    // No answer at all: no connection, or none within the wait limit. A controller that
    // answers without a Netlogon attribute (a directory without the locator) is not silent.
    bool silent = false;
};

// Pings the controller of `path` (LDAP://host[:port], the plain LDAP port) for `dnsDomain`, within
// the directory client's wait limit and abandon check. Sends nothing but the anonymous search.
PingOutcome PingDomainController(const std::u16string& path, const std::string& dnsDomain);

// What an anonymous read of a host's root DSE says of it.
struct DirectoryProbe {
    // The root DSE was read and names a default naming context: the host is a directory.
    bool directory = false;
    // Why the host is not taken for a directory, otherwise (refused, silent, no naming context).
    std::string cause;
};

// Reads the root DSE of `path` (LDAP://host[:port], the plain LDAP port unless another is
// given) anonymously, waiting at most `limit` (and never past the directory client's own wait
// limit) and asking the abandon check between slices. Sends no credential and nothing but the
// one base search.
DirectoryProbe ProbeDirectory(const std::u16string& path, std::chrono::milliseconds limit);

}  // namespace velmoran::directory
