// The temporary profile's lookups and service marks, over the profile administration calls.

#include "mapi/ProfileServices.h"

#include <cstring>

#include "platform/com/WideString.h"

namespace {

// The service UID of a row, when the row carries a well-formed one.
LPMAPIUID ServiceUid(const SRow& row) {
    const LPSPropValue uid = PpropFindProp(row.lpProps, row.cValues, PR_SERVICE_UID);
    if (!uid || uid->Value.bin.cb != sizeof(MAPIUID) || !uid->Value.bin.lpb) return nullptr;
    return reinterpret_cast<LPMAPIUID>(uid->Value.bin.lpb);
}

// A call that answered success without its object is treated as a failed call, so that no
// caller mistakes it for an answer.
HRESULT FailureOf(HRESULT hr) {
    return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
}

}  // namespace

HRESULT ProfileNameInUse(IProfAdmin* admin, const std::u16string& name) {
    if (!admin || name.empty()) return E_INVALIDARG;

    LPMAPITABLE table = nullptr;
    HRESULT hr = admin->GetProfileTable(0, &table);
    if (!table) return FailureOf(hr);

    SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME_A}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                        &rows);
    if (SUCCEEDED(hr)) {
        hr = S_FALSE;
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_A ||
                !row.lpProps[0].Value.lpszA) {
                continue;
            }
            if (EqualsIgnoreCase(AnsiToWide(row.lpProps[0].Value.lpszA), name)) {
                hr = S_OK;
                break;
            }
        }
    }
    FreeProws(rows);
    table->Release();
    return hr;
}

HRESULT OpenServiceSection(IMsgServiceAdmin* admin, LPMAPIUID uid, LPPROFSECT* section) {
    if (!section) return E_INVALIDARG;
    *section = nullptr;
    if (!admin || !uid) return E_INVALIDARG;
    const HRESULT hr =
        admin->OpenProfileSection(uid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, section);
    if (*section) return hr;
    return MAPI_E_NOT_FOUND;
}

HRESULT SetServiceMarks(IMsgServiceAdmin* admin, bool mark) {
    if (!admin) return E_INVALIDARG;
    LPMAPITABLE table = nullptr;
    HRESULT hr = admin->GetMsgServiceTable(0, &table);
    if (!table) return FailureOf(hr);

    SizedSPropTagArray(1, columns) = {1, {PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                        &rows);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const LPMAPIUID uid = ServiceUid(rows->aRow[i]);
        if (!uid) {
            hr = S_OK;
            continue;
        }
        LPPROFSECT section = nullptr;
        hr = OpenServiceSection(admin, uid, &section);
        if (!section) continue;
        if (mark) {
            SPropValue marker{};
            marker.ulPropTag = PR_BODY_A;
            marker.Value.lpszA = const_cast<char*>(kExistingProviderMarker);
            section->SetProps(1, &marker, nullptr);
        } else {
            SizedSPropTagArray(1, markerTag) = {1, {PR_BODY_A}};
            section->DeleteProps(reinterpret_cast<LPSPropTagArray>(&markerTag), nullptr);
        }
        hr = section->SaveChanges(0);
        section->Release();
    }
    FreeProws(rows);
    table->Release();
    return hr;
}

HRESULT FindNewService(IMsgServiceAdmin* admin, LPSRowSet* row) {
    if (!row) return E_INVALIDARG;
    *row = nullptr;
    if (!admin) return E_INVALIDARG;
    LPMAPITABLE table = nullptr;
    HRESULT hr = admin->GetMsgServiceTable(0, &table);
    if (!table) return FailureOf(hr);

    SizedSPropTagArray(1, columns) = {1, {PR_SERVICE_UID}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
    for (;;) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(1, 0, &rows);
        if (FAILED(hr) || !rows || rows->cRows != 1) {
            FreeProws(rows);
            break;
        }
        const LPMAPIUID uid = ServiceUid(rows->aRow[0]);
        LPPROFSECT section = nullptr;
        if (uid) OpenServiceSection(admin, uid, &section);
        if (!section) {
            FreeProws(rows);
            continue;
        }
        SizedSPropTagArray(1, markerTag) = {1, {PR_BODY_A}};
        ULONG count = 0;
        LPSPropValue value = nullptr;
        section->GetProps(reinterpret_cast<LPSPropTagArray>(&markerTag), 0, &count, &value);
        const bool marked = value && count >= 1 && value[0].ulPropTag == PR_BODY_A &&
                            value[0].Value.lpszA && value[0].Value.lpszA[0] != '\0' &&
                            std::strcmp(value[0].Value.lpszA, kExistingProviderMarker) == 0;
        MAPIFreeBuffer(value);
        section->Release();
        if (marked) {
            FreeProws(rows);
            continue;
        }
        *row = rows;
        hr = S_OK;
        break;
    }
    table->Release();
    return hr;
}
