#pragma once
// The network management calls Velmoran uses to find a domain controller. A domain's
// controllers are found as DNS service records (_ldap._tcp.dc._msdcs.<domain>) through the
// system resolver; no other name service and no NetBIOS broadcast takes part.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com/Com.h"

// Finds a domain controller of `domainName` and hands back, in a buffer that the caller frees
// with NetApiBufferFree, its name as a NUL-terminated wide string: "\\" followed by the host
// of the chosen service record, with ":port" appended when the record's port is not 389.
//
// `serverName` must be null or empty (the lookup runs on this computer); anything else gives
// ERROR_NOT_SUPPORTED. A domain name without a dot (a NetBIOS-style name such as CORP) is
// tried with each domain of the resolver's search list appended, in the list's order, and
// last on its own; a name with a dot is asked as it is. Among several records the lowest
// priority wins, then the highest weight, then the first in the answer.
//
// Results: NERR_Success; NERR_DCNotFound when no usable record answers (also for an empty or
// null domain, and for an answer that cannot be parsed); ERROR_INVALID_DOMAINNAME, without a
// query, for a text that cannot be a DNS name (an empty label, a control character, a
// backslash, a lone surrogate, or too long to form the service name); ERROR_INVALID_PARAMETER
// for a null `buffer`; ERROR_NOT_ENOUGH_MEMORY; ERROR_CANCELLED when the calling thread's
// abandon check (velmoran::dclookup::SetAbandonCheck) gave the lookup up. On failure *buffer
// is set to null.
NET_API_STATUS NetGetDCName(const char16_t* serverName, const char16_t* domainName,
                            std::uint8_t** buffer);

// Frees a buffer handed out by NetGetDCName; null is accepted.
NET_API_STATUS NetApiBufferFree(void* buffer);

namespace velmoran::dclookup {

// The resolver's queries run on a helper thread; the calling thread waits in short slices and
// asks its abandon check between them. A true answer gives the lookup up at once
// (ERROR_CANCELLED), leaving the helper to end with the resolver's own time-out. Returns the
// check it replaces; an empty one never abandons. The check is asked on the calling thread.
using AbandonCheck = std::function<bool()>;
AbandonCheck SetAbandonCheck(AbandonCheck check);

struct DomainControllerFound {
    NET_API_STATUS status = NERR_DCNotFound;
    std::u16string name;  // as NetGetDCName hands it back, set on NERR_Success
    // Found only as the search domain itself: the caller accepts this controller once the
    // directory it serves names `domain` as its NetBIOS name.
    bool needsNetBiosConfirmation = false;
    // The DNS domain whose service records named the controller (set on NERR_Success): the
    // domain, and the Kerberos realm, that a NetBIOS name was found as.
    std::string dnsDomain;
    // On NERR_DCNotFound: the first service name no name server answered for (the resolver's
    // TRY_AGAIN: silence, or a server failure), empty when every name was answered (no such
    // record, no such name). A record may exist behind a silent server.
    std::string unansweredName;
};

// NetGetDCName's lookup on this computer, which for a name without a dot goes on, after the
// names NetGetDCName asks, to each search domain itself. NetGetDCName never hands back such a
// guessed controller, since its callers cannot confirm it.
DomainControllerFound FindDomainController(std::u16string_view domain);

// A global catalog of the forest `forest` (its DNS name, asked as it is): the target of its
// _gc._tcp.<forest> service record, named as NetGetDCName names a controller ("\\host:3268" for
// the catalog's usual port), with `dnsDomain` the forest. NERR_DCNotFound when the forest
// publishes none; the other results as FindDomainController's.
DomainControllerFound FindGlobalCatalog(std::u16string_view forest);

}  // namespace velmoran::dclookup
