// The scan's own messaging profile: created under a free name, given one Exchange service
// configured for the typed server and account, and deleted when the scan object goes.

#include <optional>
#include <string>
#include <vector>

#include "mapi/ProfileServices.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/ProfileOwner.h"
#include "platform/services/Services.h"
#include "scan/MailboxScan.h"

HRESULT CMailboxScan::CreateTempProfile() {
    HRESULT hr = MAPIAdminProfiles(0, &m_pProfAdmin);
    if (!m_pProfAdmin) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;

    // A run that was killed could not delete its profile: it goes now, so that its name is
    // free again. A run still going on keeps its own. A store that cannot be read fails the
    // creation below with its cause.
    std::vector<std::string> abandoned;
    velmoran::messaging::DeleteAbandonedProfiles(abandoned);

    // The rounds have no limit: only a creation, a Cancel or a failure under a free name ends
    // them, as the user decides.
    for (;;) {
        const std::string tried = WideToAnsi(m_strProfileName);
        hr = m_pProfAdmin->CreateProfile(tried.c_str(), nullptr, 0, 0);
        if (hr == S_OK) {
            m_bProfileCreated = true;
            // Should this run be killed, the next one knows the profile for its own. Without
            // the record the profile is still deleted at teardown, as ever.
            velmoran::messaging::RecordProfileOwner(tried);
            return S_OK;
        }
        const HRESULT inUse = ProfileNameInUse(m_pProfAdmin, m_strProfileName);
        if (inUse == S_FALSE) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        if (FAILED(inUse)) return inUse;

        std::optional<std::u16string> name = velmoran::AskProfileName(m_strProfileName);
        if (!name) return E_FAIL;
        m_strProfileName = std::move(*name);
    }
}

HRESULT CMailboxScan::ConfigureExchangeService(const std::u16string& server,
                                               const std::u16string& account,
                                               const std::u16string& profileName) {
    if (server.empty() || account.empty() || profileName.empty()) return E_INVALIDARG;

    const std::string server8 = WideToAnsi(server);
    const std::string account8 = WideToAnsi(account);
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    values[0].Value.lpszA = const_cast<char*>(server8.c_str());
    values[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    values[1].Value.lpszA = const_cast<char*>(account8.c_str());
    return AddExchangeService(WideToAnsi(profileName), 2, values, "MSEMS");
}

HRESULT CMailboxScan::AddExchangeService(const std::string& profileName, ULONG cValues,
                                         SPropValue* values, const std::string& serviceName) {
    if (profileName.empty() || !m_pProfAdmin) return E_INVALIDARG;

    LPSERVICEADMIN admin = nullptr;
    HRESULT hr = m_pProfAdmin->AdminServices(profileName.c_str(), nullptr, 0, 0, &admin);
    if (!admin) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;

    // A service table has no "newest" order to rely on: the services already there are marked
    // first, and the new one is the service without the mark.
    SetServiceMarks(admin, true);
    admin->CreateMsgService(serviceName.c_str(), serviceName.c_str(), 0, 0);
    LPSRowSet row = nullptr;
    FindNewService(admin, &row);
    if (row && row->cRows == 1) {
        const LPSPropValue uid =
            PpropFindProp(row->aRow[0].lpProps, row->aRow[0].cValues, PR_SERVICE_UID);
        if (uid && uid->Value.bin.cb == sizeof(MAPIUID) && uid->Value.bin.lpb) {
            admin->ConfigureMsgService(reinterpret_cast<LPMAPIUID>(uid->Value.bin.lpb), 0, 0,
                                       cValues, values);
        }
    }
    FreeProws(row);
    hr = SetServiceMarks(admin, false);
    admin->Release();
    return hr;
}

HRESULT CMailboxScan::DeleteTempProfile() {
    if (!m_pProfAdmin) return E_INVALIDARG;
    const HRESULT hr = m_pProfAdmin->DeleteProfile(WideToAnsi(m_strProfileName).c_str(), 0);
    FlushProfileStore();
    return hr;
}
