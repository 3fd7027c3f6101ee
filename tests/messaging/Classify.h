#pragma once
// Opening a mailbox as the messaging calls allow, and the outcome the scan's per-mailbox test
// gives it, so that a server database can be checked for the outcome each of its mailboxes
// gives.

#include <string>

#include "mapi/MailboxStore.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "scan/MailboxFiling.h"

namespace velmoran::testing {

// Opens a mailbox as the scan does: an entry identifier from the management interface of
// `defaultStore`, then OpenMsgStore with `flags`, once more without MDB_ONLINE when those are
// refused as unknown.
inline HRESULT OpenMailbox(IMAPISession* session, IMsgStore* defaultStore,
                           const std::string& serverName, const std::string& mailboxDn,
                           IMsgStore** store, ULONG flags = 0x1B1) {
    *store = nullptr;
    ComPtr<IExchangeManageStore> manage;
    HRESULT hr = defaultStore->QueryInterface(IID_IExchangeManageStore, manage.PutVoid());
    if (FAILED(hr)) return hr;
    ULONG size = 0;
    LPENTRYID id = nullptr;
    const std::string serverDn = messaging::ServerDn(serverName);
    hr = manage->CreateStoreEntryID(serverDn.c_str(), mailboxDn.c_str(),
                                    OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP, &size,
                                    &id);
    if (FAILED(hr)) return hr;
    hr = session->OpenMsgStore(0, size, id, nullptr, flags, store);
    if (hr == MAPI_E_UNKNOWN_FLAGS)
        hr = session->OpenMsgStore(0, size, id, nullptr, flags & ~MDB_ONLINE, store);
    MAPIFreeBuffer(id);
    return hr;
}

// "ost", "nonost" or the error suffix the mailbox ends with, as the scan files it: the scan's
// own open and filing, so that a server database is checked against what the product does.
inline std::string Classify(IMAPISession* session, IMsgStore* defaultStore,
                            const std::string& serverName, const std::string& mailboxDn) {
    IMsgStore* opened = nullptr;
    const HRESULT hr = OpenMailboxStore(session, AnsiToWide(serverName), AnsiToWide(mailboxDn),
                                        defaultStore, &opened);
    const ComPtr<IMsgStore> store(opened);
    if (FAILED(hr) || !store) return "  -Login failed.";
    switch (const MailboxFiling filing = FileOpenedMailbox(store.Get())) {
        case MailboxFiling::Ost:
            return "ost";
        case MailboxFiling::NonOst:
            return "nonost";
        default:
            return WideToAnsi(FilingSuffix(filing));
    }
}

}  // namespace velmoran::testing
