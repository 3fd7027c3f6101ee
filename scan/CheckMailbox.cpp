// Step 4 of a scan, per mailbox: open it with administrative rights, find the "Top of
// Information Store" row among the root's direct subfolders and file the mailbox by whether
// that row carries the offline-store identifier.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "mapi/MailboxStore.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"

namespace {

constexpr std::u16string_view kTopOfStore = u"Top of Information Store";

// Exact code units: a row named with other case or a trailing blank is not the folder.
bool IsTopOfStore(const SRow& row) {
    if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_W ||
        !row.lpProps[0].Value.lpszW) {
        return false;
    }
    return std::u16string_view(row.lpProps[0].Value.lpszW) == kTopOfStore;
}

std::string BinaryBytes(const SPropValue& value) {
    return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
}

// A mailbox whose root has no row named as above may have been made in another language,
// which names the Top of Information Store in its own words. The store says which folder it is
// (PR_IPM_SUBTREE_ENTRYID); the row with that entry identifier is the one to file by: true
// when it carries the offline-store identifier, false when not, nullopt when the store names
// no such folder among the root's rows.
std::optional<bool> IpmSubtreeHasOstIdentifier(IMsgStore* store, IMAPITable* table) {
    SizedSPropTagArray(1, storeTags) = {1, {PR_IPM_SUBTREE_ENTRYID}};
    ULONG count = 0;
    LPSPropValue props = nullptr;
    store->GetProps(reinterpret_cast<LPSPropTagArray>(&storeTags), 0, &count, &props);
    if (!props) return std::nullopt;
    std::optional<std::string> subtree;
    if (count >= 1 && props[0].ulPropTag == PR_IPM_SUBTREE_ENTRYID) subtree = BinaryBytes(props[0]);
    MAPIFreeBuffer(props);
    if (!subtree) return std::nullopt;

    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_OST_IDENTIFIER}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
    table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    for (;;) {
        if (StopRequested()) return std::nullopt;
        LPSRowSet rows = nullptr;
        table->QueryRows(1, 0, &rows);
        if (!rows) return std::nullopt;
        if (rows->cRows == 0) {
            FreeProws(rows);
            return std::nullopt;
        }
        const SRow& row = rows->aRow[0];
        if (row.cValues >= 2 && row.lpProps[0].ulPropTag == PR_ENTRYID &&
            BinaryBytes(row.lpProps[0]) == *subtree) {
            const bool ost = row.lpProps[1].ulPropTag == PR_OST_IDENTIFIER;
            FreeProws(rows);
            return ost;
        }
        FreeProws(rows);
    }
}

// A failed call's result as a report gives it: the code, and the messaging name of the codes a
// mailbox's open or read ends with.
std::string ResultCode(HRESULT hr) {
    static constexpr std::pair<HRESULT, const char*> kNames[] = {
        {MAPI_E_NO_ACCESS, "MAPI_E_NO_ACCESS"},
        {MAPI_E_NOT_FOUND, "MAPI_E_NOT_FOUND"},
        {MAPI_E_LOGON_FAILED, "MAPI_E_LOGON_FAILED"},
        {MAPI_E_CALL_FAILED, "MAPI_E_CALL_FAILED"},
        {MAPI_E_NETWORK_ERROR, "MAPI_E_NETWORK_ERROR"},
        {MAPI_E_NO_SUPPORT, "MAPI_E_NO_SUPPORT"},
        {MAPI_E_UNKNOWN_FLAGS, "MAPI_E_UNKNOWN_FLAGS"},
        {MAPI_E_INVALID_PARAMETER, "MAPI_E_INVALID_PARAMETER"},
        {MAPI_E_CORRUPT_DATA, "MAPI_E_CORRUPT_DATA"},
        {velmoran::messaging::kMailboxInExchangeOnline, "MAILBOX_IN_EXCHANGE_ONLINE"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
    std::string code = hex;
    for (const auto& [value, name] : kNames) {
        if (value == hr) return code + " " + name;
    }
    return code;
}

}  // namespace

bool CMailboxScan::CheckMailbox(std::u16string mailbox) {
    if (StopRequested()) return false;

    IMsgStore* store = nullptr;
    // What the transport says of this open only, not of an earlier call.
    velmoran::messaging::SetLastTransportError({});
    velmoran::messaging::SetLastMailboxRoute({});
    const HRESULT hr = OpenMailboxStore(m_pSession, m_strServer, mailbox, m_pDefaultStore, &store);
    if (FAILED(hr) || !store) {
        if (store) store->Release();
        // An open given up for a stop says nothing about the mailbox.
        if (g_nStop.load() > 0) return false;
        // Nor does one the server never answered: the server is gone, not this mailbox.
        if (hr == MAPI_E_END_OF_SESSION) {
            m_bServerGone = true;
            m_strServerGoneCause = AnsiToWide(velmoran::messaging::LastTransportError());
            return false;
        }
        m_arrErrors.push_back(mailbox + u"  -Login failed.");
        m_strFindingCode = ResultCode(FAILED(hr) ? hr : MAPI_E_CALL_FAILED);
        m_strFindingCause = AnsiToWide(velmoran::messaging::LastTransportError());
        if (m_strFirstLoginFailureCause.empty())
            m_strFirstLoginFailureCause = AnsiToWide(velmoran::messaging::LastTransportError());
        return false;
    }
    if (StopRequested()) {
        store->Release();
        return false;
    }

    ULONG logoffFlags = LOGOFF_NO_WAIT;
    ULONG objectType = 0;
    IUnknown* rootObject = nullptr;
    // Only whether a folder came back decides; the result is kept for the report.
    const HRESULT rootResult =
        store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &objectType, &rootObject);
    if (!rootObject) {
        store->StoreLogoff(&logoffFlags);
        store->Release();
        m_arrErrors.push_back(mailbox + u"  -Failed to get Root Container");
        m_strFindingCode = ResultCode(FAILED(rootResult) ? rootResult : MAPI_E_CALL_FAILED);
        m_strFindingCause = AnsiToWide(velmoran::messaging::LastTransportError());
        return false;
    }
    auto* root = static_cast<IMAPIFolder*>(rootObject);

    LPMAPITABLE table = nullptr;
    const HRESULT tableResult = root->GetHierarchyTable(MAPI_UNICODE, &table);
    if (FAILED(tableResult) || !table) {
        if (table) table->Release();
        store->StoreLogoff(&logoffFlags);
        store->Release();
        root->Release();
        m_arrErrors.push_back(mailbox + u"  -Failed to get Hierarchy Table");
        m_strFindingCode = ResultCode(FAILED(tableResult) ? tableResult : MAPI_E_CALL_FAILED);
        m_strFindingCause = AnsiToWide(velmoran::messaging::LastTransportError());
        return false;
    }

    SizedSPropTagArray(5, columns) = {
        5,
        {PR_DISPLAY_NAME_W, PR_OST_IDENTIFIER, PR_INSTANCE_KEY, PR_SUBFOLDERS, PR_CONTAINER_FLAGS}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
    table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);

    bool found = false;
    for (;;) {
        if (StopRequested()) break;
        LPSRowSet rows = nullptr;
        table->QueryRows(1, 0, &rows);
        if (!rows) break;
        if (rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        const SRow& row = rows->aRow[0];
        if (IsTopOfStore(row)) {
            found = true;
            // Only the tag counts: a row without the identifier carries an error-typed tag there.
            const bool ost = row.cValues >= 2 && row.lpProps[1].ulPropTag == PR_OST_IDENTIFIER;
            (ost ? m_arrOst : m_arrNonOst).push_back(mailbox);
            FreeProws(rows);
            break;
        }
        FreeProws(rows);
        if (StopRequested()) break;
    }
    if (!found && !StopRequested()) {
        if (const std::optional<bool> ost = IpmSubtreeHasOstIdentifier(store, table)) {
            found = true;
            (*ost ? m_arrOst : m_arrNonOst).push_back(mailbox);
        }
    }
    if (!found) {
        m_arrNonOst.push_back(mailbox + u"  -Failed to open folder.");
        m_strFindingCause =
            u"no folder named \"Top of Information Store\" below the mailbox's root, and the "
            u"store names no IPM subtree among them";
    }

    table->Release();
    root->Release();
    store->Release();
    return !StopRequested();
}
