#pragma once
// The per-mailbox test the scan makes, written against the messaging calls, so that a server
// database can be checked for the outcome each of its mailboxes gives.

#include <string>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"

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

// "ost", "nonost" or the error suffix the mailbox ends with.
inline std::string Classify(IMAPISession* session, IMsgStore* defaultStore,
                            const std::string& serverName, const std::string& mailboxDn) {
    ComPtr<IMsgStore> store;
    if (FAILED(OpenMailbox(session, defaultStore, serverName, mailboxDn, store.Put())) || !store) {
        return "  -Login failed.";
    }
    ComPtr<IMAPIFolder> root;
    ULONG type = 0;
    store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type,
                     reinterpret_cast<IUnknown**>(root.Put()));
    if (!root) return "  -Failed to get Root Container";
    ComPtr<IMAPITable> table;
    if (FAILED(root->GetHierarchyTable(MAPI_UNICODE, table.Put())))
        return "  -Failed to get Hierarchy Table";
    SizedSPropTagArray(5, columns) = {
        5,
        {PR_DISPLAY_NAME_W, PR_OST_IDENTIFIER, PR_INSTANCE_KEY, PR_SUBFOLDERS, PR_CONTAINER_FLAGS}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
    table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    for (;;) {
        LPSRowSet rows = nullptr;
        table->QueryRows(1, 0, &rows);
        if (!rows) break;
        if (rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        const SPropValue* props = rows->aRow[0].lpProps;
        if (props[0].ulPropTag == PR_DISPLAY_NAME_W &&
            std::u16string_view(props[0].Value.lpszW) == u"Top of Information Store") {
            const bool ost = props[1].ulPropTag == PR_OST_IDENTIFIER;
            FreeProws(rows);
            return ost ? "ost" : "nonost";
        }
        FreeProws(rows);
    }
    return "  -Failed to open folder.";
}

}  // namespace velmoran::testing
