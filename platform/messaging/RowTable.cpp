#include "platform/messaging/RowTable.h"

#include <algorithm>
#include <cstring>

namespace velmoran::messaging {

RowTable::RowTable(std::vector<PropertyList> rows, std::vector<ULONG> columns)
    : m_rows(std::move(rows)), m_columns(std::move(columns)) {
    m_visible.reserve(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i) m_visible.push_back(i);
}

HRESULT RowTable::QueryInterface(REFIID riid, void** ppv) {
    return QueryThisInterface(riid, ppv, {IID_IMAPITable});
}

HRESULT RowTable::SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) {
    if (!lpPropTagArray || lpPropTagArray->cValues == 0) return MAPI_E_INVALID_PARAMETER;
    if (ulFlags & ~(TBL_BATCH | TBL_ASYNC)) return MAPI_E_UNKNOWN_FLAGS;
    const ULONG* tags = lpPropTagArray->aulPropTag;
    m_columns.assign(tags, tags + lpPropTagArray->cValues);
    return S_OK;
}

HRESULT RowTable::QueryColumns(ULONG /*ulFlags*/, LPSPropTagArray* lpPropTagArray) {
    if (!lpPropTagArray) return MAPI_E_INVALID_PARAMETER;
    *lpPropTagArray = nullptr;
    void* mem = nullptr;
    const HRESULT hr =
        MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(m_columns.size())), &mem);
    if (FAILED(hr)) return hr;
    auto* array = static_cast<LPSPropTagArray>(mem);
    array->cValues = static_cast<ULONG>(m_columns.size());
    ULONG* tags = array->aulPropTag;
    std::copy(m_columns.begin(), m_columns.end(), tags);
    *lpPropTagArray = array;
    return S_OK;
}

HRESULT RowTable::GetRowCount(ULONG ulFlags, ULONG* lpulCount) {
    if (!lpulCount) return MAPI_E_INVALID_PARAMETER;
    if (ulFlags != 0) return MAPI_E_UNKNOWN_FLAGS;
    *lpulCount = static_cast<ULONG>(m_visible.size());
    return S_OK;
}

HRESULT RowTable::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
    long long start = 0;
    switch (bkOrigin) {
        case BOOKMARK_BEGINNING:
            start = 0;
            break;
        case BOOKMARK_CURRENT:
            start = static_cast<long long>(m_position);
            break;
        case BOOKMARK_END:
            start = static_cast<long long>(m_visible.size());
            break;
        default:
            return MAPI_E_INVALID_PARAMETER;
    }
    const long long target =
        std::clamp(start + lRowCount, 0LL, static_cast<long long>(m_visible.size()));
    if (lplRowsSought) *lplRowsSought = static_cast<LONG>(target - start);
    m_position = static_cast<std::size_t>(target);
    return S_OK;
}

HRESULT RowTable::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) {
    if (!lpulRow || !lpulNumerator || !lpulDenominator) return MAPI_E_INVALID_PARAMETER;
    *lpulRow = static_cast<ULONG>(m_position);
    *lpulNumerator = static_cast<ULONG>(m_position);
    *lpulDenominator = static_cast<ULONG>(std::max<std::size_t>(m_visible.size(), 1));
    return S_OK;
}

HRESULT RowTable::Restrict(LPSRestriction lpRestriction, ULONG ulFlags) {
    if (ulFlags & ~(TBL_BATCH | TBL_ASYNC)) return MAPI_E_UNKNOWN_FLAGS;
    if (lpRestriction &&
        (lpRestriction->rt != RES_PROPERTY || lpRestriction->res.resProperty.relop != RELOP_EQ)) {
        return MAPI_E_NO_SUPPORT;
    }
    if (lpRestriction && !lpRestriction->res.resProperty.lpProp) return MAPI_E_INVALID_PARAMETER;
    m_visible.clear();
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (!lpRestriction || MatchesEquals(m_rows[i], *lpRestriction->res.resProperty.lpProp)) {
            m_visible.push_back(i);
        }
    }
    m_position = 0;
    return S_OK;
}

HRESULT RowTable::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
    if (!lppRows) return MAPI_E_INVALID_PARAMETER;
    *lppRows = nullptr;
    if (lRowCount == 0) return MAPI_E_INVALID_PARAMETER;
    if (lRowCount < 0) return MAPI_E_NO_SUPPORT;
    if (ulFlags & ~TBL_NOADVANCE) return MAPI_E_UNKNOWN_FLAGS;
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(lRowCount), m_visible.size() - m_position);
    void* mem = nullptr;
    HRESULT hr =
        MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(std::max<std::size_t>(count, 1))), &mem);
    if (FAILED(hr)) return hr;
    auto* set = static_cast<LPSRowSet>(mem);
    SRow* rows = set->aRow;
    set->cRows = 0;
    for (std::size_t i = 0; i < count; ++i) {
        LPSPropValue values = nullptr;
        hr = BuildPropArray(m_rows[m_visible[m_position + i]], m_columns.data(),
                            static_cast<ULONG>(m_columns.size()), &values);
        if (FAILED(hr)) {
            FreeProws(set);
            return hr;
        }
        rows[i].ulAdrEntryPad = 0;
        rows[i].cValues = static_cast<ULONG>(m_columns.size());
        rows[i].lpProps = values;
        set->cRows = static_cast<ULONG>(i + 1);
    }
    if (!(ulFlags & TBL_NOADVANCE)) m_position += count;
    *lppRows = set;
    return S_OK;
}

}  // namespace velmoran::messaging
