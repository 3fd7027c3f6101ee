// The LDAP ping of the domain controller locator, over TCP on the controller's LDAP port.

#include "platform/directory/DcLocator.h"

#include <unistd.h>

#include "platform/directory/DirectoryInternal.h"
#include "platform/directory/LdapPath.h"

namespace velmoran::directory {

namespace {

// LOGON_SAM_LOGON_RESPONSE_EX and LOGON_SAM_USER_UNKNOWN_EX: both carry the extended structure.
constexpr std::uint16_t kLogonSamLogonResponseEx = 23;
constexpr std::uint16_t kLogonSamUserUnknownEx = 25;
// Opcode (2), Sbz (2), Flags (4), DomainGuid (16).
constexpr std::size_t kFixedPart = 24;

// A name in the compressed form of DNS messages (RFC 1035 4.1.4), offsets counted from the start
// of the structure. `at` moves past the name as it is written in place.
bool ReadName(std::string_view bytes, std::size_t& at, std::string& name) {
    name.clear();
    std::size_t cursor = at;
    bool jumped = false;
    // Every jump goes somewhere new or the name loops: at most one jump per byte.
    for (std::size_t jumps = 0; jumps <= bytes.size();) {
        if (cursor >= bytes.size()) return false;
        const auto length = static_cast<unsigned char>(bytes[cursor]);
        if (length == 0) {
            if (!jumped) at = cursor + 1;
            return true;
        }
        if ((length & 0xC0) == 0xC0) {
            if (cursor + 1 >= bytes.size()) return false;
            const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) |
                                       static_cast<unsigned char>(bytes[cursor + 1]);
            if (!jumped) at = cursor + 2;
            jumped = true;
            cursor = target;
            ++jumps;
            continue;
        }
        if ((length & 0xC0) != 0 || cursor + 1 + length > bytes.size()) return false;
        if (!name.empty()) name += '.';
        name.append(bytes.substr(cursor + 1, length));
        if (name.size() > 1024) return false;
        cursor += 1 + length;
    }
    return false;
}

std::uint32_t Little32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

std::optional<NetlogonResponse> ParseNetlogonResponse(std::string_view bytes) {
    if (bytes.size() < kFixedPart) return std::nullopt;
    const auto opcode = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                                   (static_cast<unsigned char>(bytes[1]) << 8));
    if (opcode != kLogonSamLogonResponseEx && opcode != kLogonSamUserUnknownEx) return std::nullopt;
    NetlogonResponse out;
    out.flags = Little32(bytes, 4);
    std::size_t at = kFixedPart;
    std::string* fields[] = {&out.dnsForestName, &out.dnsDomainName, &out.dnsHostName,
                             &out.netbiosDomainName, &out.netbiosComputerName};
    for (std::string* field : fields) {
        if (!ReadName(bytes, at, *field)) return std::nullopt;
    }
    return out;
}

std::string LdapPingFilter(const std::string& dnsDomain) {
    if (dnsDomain.empty() || detail::HasNul(dnsDomain)) return {};
    return "(&(DnsDomain=" + EscapeFilterValue(dnsDomain) + ")(NtVer=\\06\\00\\00\\00))";
}

PingOutcome PingDomainController(const std::u16string& pathText, const std::string& dnsDomain) {
    using namespace detail;
    PingOutcome outcome;
    const std::optional<LdapPath> path = ParseLdapPath(pathText);
    const std::string filter = LdapPingFilter(dnsDomain);
    if (!path || filter.empty()) {
        outcome.cause = "no LDAP ping for that domain controller or domain";
        return outcome;
    }
    const int port = path->port ? path->port : 389;
    const WaitBudget budget;
    LDAP* ld = nullptr;
    int fd = -1;
    std::string reason;
    int rc = OpenLdapConnection(path->host, port, false, budget, &ld, fd, reason);
    if (rc != LDAP_SUCCESS) {
        outcome.cause = "LDAP ping: " + reason;
        outcome.silent = rc != LDAP_CANCELLED;
        return outcome;
    }
    ReadWithoutBlocking(fd);
    const char* attrs[] = {"Netlogon", nullptr};
    MessagePtr res;
    rc = SearchAll(ld, "", LDAP_SCOPE_BASE, filter.c_str(), attrs, 1, budget, res);
    if (rc == LDAP_SUCCESS) {
        LDAPMessage* entry = ldap_first_entry(ld, res.get());
        const auto values = entry ? Values(ld, entry, "Netlogon") : std::vector<std::string>{};
        if (values.size() == 1) outcome.response = ParseNetlogonResponse(values.front());
        if (!outcome.response)
            outcome.cause = values.empty() ? "the domain controller gives no Netlogon answer"
                                           : "the domain controller's Netlogon answer is malformed";
    } else {
        outcome.silent = rc == LDAP_TIMEOUT || rc == LDAP_SERVER_DOWN;
        outcome.cause = "LDAP ping: " + (rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED
                                             ? DescribeWaitEnd(rc, budget)
                                             : DescribeLdapFailure(ld, rc));
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return outcome;
}

DirectoryProbe ProbeDirectory(const std::u16string& pathText, std::chrono::milliseconds limit) {
    using namespace detail;
    DirectoryProbe probe;
    const std::optional<LdapPath> path = ParseLdapPath(pathText);
    if (!path) {
        probe.cause = "not a host name";
        return probe;
    }
    const int port = path->port ? path->port : 389;
    const std::string where = path->host + ":" + std::to_string(port);
    const WaitBudget budget(std::min(limit, WaitLimit()));
    LDAP* ld = nullptr;
    int fd = -1;
    std::string reason;
    int rc = OpenLdapConnection(path->host, port, false, budget, &ld, fd, reason);
    if (rc != LDAP_SUCCESS) {
        probe.cause = where + ": " + reason;
        return probe;
    }
    ReadWithoutBlocking(fd);
    RootDse root;
    rc = ReadRootDse(ld, root, budget);
    if (rc == LDAP_SUCCESS && !root.defaultNamingContext.empty()) {
        probe.directory = true;
    } else if (rc == LDAP_SUCCESS) {
        probe.cause = where + ": its root DSE names no default naming context";
    } else {
        probe.cause = where + ": root DSE: " +
                      (rc == LDAP_TIMEOUT || rc == LDAP_CANCELLED ? DescribeWaitEnd(rc, budget)
                                                                  : DescribeLdapFailure(ld, rc));
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return probe;
}

}  // namespace velmoran::directory
