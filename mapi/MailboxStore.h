#pragma once
// Opening another user's mailbox with administrative rights through the Exchange management
// interface of an open store.

#include <string>

#include "platform/messaging/Mapi.h"

// Whether the store answers for IExchangeManageStore.
bool HasManageStore(IMsgStore* store);

// Opens the mailbox `mailbox` on the server `server` (a host name as typed) through
// `defaultStore`'s management interface. E_INVALIDARG when an argument is missing or the default
// store has no management interface. The caller judges the result and whether a store came back.
HRESULT OpenMailboxStore(IMAPISession* session, const std::u16string& server,
                         const std::u16string& mailbox, IMsgStore* defaultStore, IMsgStore** store);
