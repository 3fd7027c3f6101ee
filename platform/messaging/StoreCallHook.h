#pragma once
// A seam for tests: lets a test see the store calls a caller makes, as the provider receives
// them. Only tests include this header; the program sets no observer.

#include <functional>
#include <string>

#include "platform/messaging/Mapi.h"

namespace velmoran::messaging {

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
