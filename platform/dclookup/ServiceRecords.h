#pragma once
// The pieces of the domain-controller lookup that do not talk to the resolver: which names
// to ask for a domain text, and which host to take from an answer. Kept apart so that they
// can be checked on crafted input that no resolver would produce.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::dclookup {

// The label that service records of domain controllers hang below.
inline constexpr std::string_view kDcServicePrefix = "_ldap._tcp.dc._msdcs.";
// The label that service records of a forest's global catalogs hang below.
inline constexpr std::string_view kGcServicePrefix = "_gc._tcp.";

enum class DomainTextStatus { Valid, Empty, Invalid };

struct DomainText {
    DomainTextStatus status = DomainTextStatus::Invalid;
    std::string name;       // UTF-8, without a trailing dot
    bool absolute = false;  // the text ended in a dot: no search list applies
};

// Checks a typed domain text and converts it for the resolver. Invalid: a lone surrogate, a
// control character, a backslash (the resolver would read it as an escape and ask for another
// name than the one typed), an empty label, a label over 63 bytes, or a name too long for
// the service name built on it.
DomainText ParseDomainText(std::u16string_view text);

// The service names to ask, in order. A name without a dot gets each search domain appended
// first and is tried on its own last; a name with a dot, or an absolute one, is asked once.
// Names that would be too long for DNS are left out.
std::vector<std::string> ServiceNamesFor(const DomainText& domain,
                                         const std::vector<std::string>& searchList);

struct ServiceCandidate {
    std::string name;
    // Asked for the search domain itself on the guess that it is the domain whose NetBIOS
    // name was typed: an answer counts only once the directory confirms that NetBIOS name.
    bool needsNetBiosConfirmation = false;
};

// ServiceNamesFor's names, followed, for a name without a dot, by each search domain itself
// (a domain member's search list usually holds its own domain, which is then the only place
// its controllers are published). The search domains' parents are not tried: each would be
// one more resolver wait for a guess further from anything the user or the machine named.
std::vector<ServiceCandidate> ServiceCandidatesFor(const DomainText& domain,
                                                   const std::vector<std::string>& searchList);

struct ServiceTarget {
    std::string host;  // without a trailing dot
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};

enum class AnswerStatus { Found, NoRecord, Malformed };

struct AnswerChoice {
    AnswerStatus status = AnswerStatus::NoRecord;
    ServiceTarget target;  // set when Found
};

// Reads a DNS response and chooses a service record from its answer section: the lowest
// priority, then the highest weight, then the first. A response that is not NOERROR, or has
// no SRV record of class IN, is NoRecord; a record whose target is "." (the service is not
// offered) is passed over. Malformed: the message or a record does not parse within its
// bounds, or a target is not a host name (letters, digits, '-' and '_' in labels), which keeps
// whatever the network sends from reaching a directory path as anything but a host.
AnswerChoice ChooseServiceTarget(const unsigned char* answer, std::size_t length);

// "\\host", or "\\host:port" when the port is not the LDAP port 389.
std::u16string DomainControllerName(const ServiceTarget& target);

}  // namespace velmoran::dclookup
