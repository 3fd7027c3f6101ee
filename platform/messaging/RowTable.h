#pragma once
// A table over rows held by the table itself: profile, service, store and hierarchy tables
// all list a handful of rows taken when the table is made.

#include <vector>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/Properties.h"

namespace velmoran::messaging {

class RowTable final : public RefCounted<IMAPITable> {
public:
    RowTable(std::vector<PropertyList> rows, std::vector<ULONG> columns);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
    HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
    HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) override;
    HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;

private:
    std::vector<PropertyList> m_rows;
    std::vector<std::size_t> m_visible;  // indexes into m_rows that pass the restriction
    std::vector<ULONG> m_columns;
    std::size_t m_position = 0;
};

}  // namespace velmoran::messaging
