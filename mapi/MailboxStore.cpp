// Opening a mailbox with administrative rights through the default store.

#include "mapi/MailboxStore.h"

#include "platform/com/WideString.h"

bool HasManageStore(IMsgStore* store) {
    if (!store) return false;
    IExchangeManageStore* manage = nullptr;
    store->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage));
    if (!manage) return false;
    manage->Release();
    return true;
}

HRESULT OpenMailboxStore(IMAPISession* session, const std::u16string& server,
                         const std::u16string& mailbox, IMsgStore* defaultStore,
                         IMsgStore** store) {
    if (!store) return E_INVALIDARG;
    *store = nullptr;
    if (!session || !defaultStore || mailbox.empty() || !HasManageStore(defaultStore)) {
        return E_INVALIDARG;
    }

    const std::u16string serverDn =
        u"/cn=Configuration/cn=Servers/cn=" + server + u"/cn=Microsoft Private MDB";
    IExchangeManageStore* manage = nullptr;
    defaultStore->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage));
    if (!manage) return S_OK;

    const std::string serverDn8 = WideToAnsi(serverDn);
    const std::string mailbox8 = WideToAnsi(mailbox);
    ULONG entrySize = 0;
    LPENTRYID entry = nullptr;
    manage->CreateStoreEntryID(serverDn8.c_str(), mailbox8.c_str(),
                               OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP, &entrySize,
                               &entry);

    constexpr ULONG kFlags =
        MDB_ONLINE | MDB_NO_MAIL | MDB_TEMPORARY | MAPI_BEST_ACCESS | MDB_NO_DIALOG;
    HRESULT hr = session->OpenMsgStore(0, entrySize, entry, nullptr, kFlags, store);
    if (hr == MAPI_E_UNKNOWN_FLAGS) {
        // Providers that cannot open online refuse the flag as unknown; the store opens cached.
        session->OpenMsgStore(0, entrySize, entry, nullptr, kFlags & ~MDB_ONLINE, store);
        hr = S_OK;
    }

    MAPIFreeBuffer(entry);
    manage->Release();
    return hr;
}
