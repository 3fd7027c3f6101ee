// MAPI buffers: a block allocated with MAPIAllocateBuffer carries a header that links every block
// later attached to it with MAPIAllocateMore, so that one MAPIFreeBuffer releases them all.

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/messaging/Mapi.h"

namespace {

constexpr std::uint32_t kRootMagic = 0x4D415042;  // a buffer of its own
constexpr std::uint32_t kMoreMagic = 0x4D41504D;  // a block linked to a root buffer

struct alignas(std::max_align_t) BlockHeader {
    std::uint32_t magic;
    BlockHeader* root;  // for a linked block: the buffer it belongs to
    BlockHeader* next;  // the next linked block of the same root
};

BlockHeader* HeaderOf(void* buffer) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(buffer) -
                                          sizeof(BlockHeader));
}

void* Payload(BlockHeader* header) {
    return reinterpret_cast<unsigned char*>(header) + sizeof(BlockHeader);
}

BlockHeader* NewBlock(ULONG size, std::uint32_t magic) {
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    if (!raw) return nullptr;
    auto* header = new (raw) BlockHeader{magic, nullptr, nullptr};
    std::memset(Payload(header), 0, size);
    return header;
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    BlockHeader* header = NewBlock(cbSize, kRootMagic);
    if (!header) return MAPI_E_NOT_ENOUGH_MEMORY;
    *lppBuffer = Payload(header);
    return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    if (!lpObject) return MAPI_E_INVALID_PARAMETER;
    BlockHeader* owner = HeaderOf(lpObject);
    BlockHeader* root = nullptr;
    if (owner->magic == kRootMagic) {
        root = owner;
    } else if (owner->magic == kMoreMagic) {
        root = owner->root;
    } else {
        return MAPI_E_INVALID_PARAMETER;
    }
    BlockHeader* block = NewBlock(cbSize, kMoreMagic);
    if (!block) return MAPI_E_NOT_ENOUGH_MEMORY;
    block->root = root;
    block->next = root->next;
    root->next = block;
    *lppBuffer = Payload(block);
    return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
    if (!lpBuffer) return S_OK;
    BlockHeader* header = HeaderOf(lpBuffer);
    // A linked block goes with its root buffer, never on its own.
    if (header->magic != kRootMagic) return S_OK;
    BlockHeader* block = header->next;
    while (block) {
        BlockHeader* next = block->next;
        block->magic = 0;
        std::free(block);
        block = next;
    }
    header->magic = 0;
    std::free(header);
    return S_OK;
}

void FreeProws(LPSRowSet lpRows) {
    if (!lpRows) return;
    SRow* rows = lpRows->aRow;
    for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(rows[i].lpProps);
    MAPIFreeBuffer(lpRows);
}

LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
    if (!lpPropArray) return nullptr;
    const bool anyType = PROP_TYPE(ulPropTag) == PT_UNSPECIFIED;
    for (ULONG i = 0; i < cValues; ++i) {
        const ULONG tag = lpPropArray[i].ulPropTag;
        if (anyType ? PROP_ID(tag) == PROP_ID(ulPropTag) : tag == ulPropTag) return &lpPropArray[i];
    }
    return nullptr;
}

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet, LONG crowsMax,
                       LPSRowSet* lppRows) {
    if (!lppRows) return MAPI_E_INVALID_PARAMETER;
    *lppRows = nullptr;
    if (!lpTable || crowsMax < 0) return MAPI_E_INVALID_PARAMETER;
    if (lpSortOrderSet) return MAPI_E_NO_SUPPORT;
    HRESULT hr = S_OK;
    if (lpPropTags) {
        hr = lpTable->SetColumns(lpPropTags, TBL_BATCH);
        if (FAILED(hr)) return hr;
    }
    hr = lpTable->Restrict(lpRestriction, TBL_BATCH);
    if (FAILED(hr)) return hr;
    hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    if (FAILED(hr)) return hr;
    ULONG count = 0;
    hr = lpTable->GetRowCount(0, &count);
    if (FAILED(hr)) return hr;
    if (crowsMax > 0 && count > static_cast<ULONG>(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
    // Ask for one more than counted so that the end of the table is seen in the same call.
    return lpTable->QueryRows(static_cast<LONG>(count + 1), 0, lppRows);
}
