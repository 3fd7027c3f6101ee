// Filing an opened mailbox by its root's rows.

#include "scan/MailboxFiling.h"

#include <optional>
#include <string_view>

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

}  // namespace

MailboxFiling FileOpenedMailbox(IMsgStore* store, HRESULT* failure) {
    ULONG objectType = 0;
    IUnknown* rootObject = nullptr;
    // Only whether a folder came back decides; the result is told for the report.
    const HRESULT opened =
        store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &objectType, &rootObject);
    if (!rootObject) {
        if (failure) *failure = FAILED(opened) ? opened : MAPI_E_CALL_FAILED;
        return MailboxFiling::NoRootContainer;
    }
    const ComPtr<IMAPIFolder> root(static_cast<IMAPIFolder*>(rootObject));

    ComPtr<IMAPITable> table;
    const HRESULT listed = root->GetHierarchyTable(MAPI_UNICODE, table.Put());
    if (FAILED(listed) || !table) {
        if (failure) *failure = FAILED(listed) ? listed : MAPI_E_CALL_FAILED;
        return MailboxFiling::NoHierarchyTable;
    }

    SizedSPropTagArray(5, columns) = {
        5,
        {PR_DISPLAY_NAME_W, PR_OST_IDENTIFIER, PR_INSTANCE_KEY, PR_SUBFOLDERS, PR_CONTAINER_FLAGS}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
    table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);

    // A stop ends the look at the rows: the mailbox is filed as one whose row was not found.
    for (;;) {
        if (StopRequested()) return MailboxFiling::NoTopOfStore;
        LPSRowSet rows = nullptr;
        table->QueryRows(1, 0, &rows);
        if (!rows) break;
        if (rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        const SRow& row = rows->aRow[0];
        if (IsTopOfStore(row)) {
            // Only the tag counts: a row without the identifier carries an error-typed tag there.
            const bool ost = row.cValues >= 2 && row.lpProps[1].ulPropTag == PR_OST_IDENTIFIER;
            FreeProws(rows);
            return ost ? MailboxFiling::Ost : MailboxFiling::NonOst;
        }
        FreeProws(rows);
    }
    if (StopRequested()) return MailboxFiling::NoTopOfStore;
    if (const std::optional<bool> ost = IpmSubtreeHasOstIdentifier(store, table.Get()))
        return *ost ? MailboxFiling::Ost : MailboxFiling::NonOst;
    return MailboxFiling::NoTopOfStore;
}

std::u16string FilingSuffix(MailboxFiling filing) {
    switch (filing) {
        case MailboxFiling::NoRootContainer:
            return u"  -Failed to get Root Container";
        case MailboxFiling::NoHierarchyTable:
            return u"  -Failed to get Hierarchy Table";
        case MailboxFiling::NoTopOfStore:
            return u"  -Failed to open folder.";
        case MailboxFiling::Ost:
        case MailboxFiling::NonOst:
            break;
    }
    return {};
}
