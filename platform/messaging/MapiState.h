#pragma once
// Process-wide state of the subsystem.

#include <functional>
#include <string>

#include "platform/messaging/Mapi.h"

namespace velmoran::messaging {

// Between MAPIInitialize and the matching MAPIUninitialize.
bool IsInitialized();

// Store entry identifiers: provider, the open flags and the two distinguished names.
std::string EncodeStoreEntryId(ULONG openFlags, std::string_view serverDn,
                               std::string_view mailboxDn);
bool DecodeStoreEntryId(const BYTE* bytes, ULONG size, ULONG& openFlags, std::string& serverDn,
                        std::string& mailboxDn);

// "/cn=Configuration/cn=Servers/cn=NAME/cn=Microsoft Private MDB"
std::string ServerDn(std::string_view serverName);
// Whether `dn` is that name for `serverName` (case ignored, ":port" ignored on both sides).
bool ServerDnNames(std::string_view dn, std::string_view serverName);

// A call a caller made on a message store, as the provider received it.
struct StoreCall {
    enum class Kind { Open, Logoff };
    Kind kind = Kind::Open;
    ULONG flags = 0;         // OpenMsgStore's or StoreLogoff's flags
    ULONG entryIdFlags = 0;  // Open: the open flags inside the entry identifier
    std::string mailboxDn;   // the mailbox asked for, or logged off
};

namespace testing {
// Lets a test see every store opening and store logoff, from any thread; empty to remove.
void SetStoreCallObserver(std::function<void(const StoreCall&)> observer);
}  // namespace testing

}  // namespace velmoran::messaging
