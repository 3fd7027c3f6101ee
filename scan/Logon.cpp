// Steps 2 and 3 of a scan: the logon through the temporary profile and the default store.

#include <cstdio>
#include <memory>
#include <string>

#include "platform/com/Secret.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"
#include "platform/services/Services.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"

namespace {

std::u16string Code(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return AnsiToWide(text);
}

}  // namespace

bool CMailboxScan::LogonToExchange() {
    if (StopRequested()) return false;

    MAPIInitialize(nullptr);
    if (FAILED(CreateTempProfile())) {
        AfxMessageBox(u"Failed to create temporary profile " + m_strProfileName + u" for logon.",
                      MB_ICONERROR);
        return false;
    }
    if (const HRESULT configured =
            ConfigureExchangeService(m_strServer, m_strAccount, m_strProfileName);
        FAILED(configured)) {
        // Without its Exchange service the profile cannot log on; the scan must not just end.
        if (!StopRequested()) {
            AfxMessageBox(u"Exchange login failed.", MB_ICONERROR,
                          u"The Exchange service of profile " + m_strProfileName +
                              u" could not be configured (" + Code(configured) + u").");
        }
        return false;
    }
    if (StopRequested()) return false;

    constexpr ULONG kLogonFlags =
        MAPI_UNICODE | MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE | MAPI_NEW_SESSION;
    // MAPILogonEx has no place for a password: the transport gets the account's credential
    // through the scope, the directory bind's Kerberos identity with it when there is one.
    auto credential = std::make_shared<velmoran::messaging::LogonCredential>();
    credential->user = WideToAnsi(m_strUser);
    credential->password = velmoran::WideToAnsiSecret(m_strPassword.view());
    credential->kerberos = m_kerberosIdentity;
    m_logonCredential = std::move(credential);
    std::string cause;
    {
        const velmoran::messaging::LogonCredentialScope scope(m_logonCredential);
        // Judged by the session alone: a provider may answer a warning code with a usable
        // session.
        MAPILogonEx(reinterpret_cast<ULONG_PTR>(m_hWndParent), m_strProfileName.c_str(), nullptr,
                    kLogonFlags, &m_pSession);
        if (!m_pSession) cause = velmoran::messaging::LastTransportError();
    }
    if (!m_pSession) {
        // A logon given up for a stop is the stop's ending, not a failed login.
        if (g_nStop.load() > 0) return false;
        AfxMessageBox(u"Exchange login failed.", MB_ICONERROR, AnsiToWide(cause));
        return false;
    }
    return true;
}

bool CMailboxScan::OpenDefaultStore() {
    if (StopRequested()) return false;

    LPMAPITABLE table = nullptr;
    const HRESULT hr = m_pSession ? m_pSession->GetMsgStoresTable(0, &table) : E_INVALIDARG;
    if (FAILED(hr) || !table) {
        AfxMessageBox(u"Failed to open default message store.", MB_ICONERROR);
        return false;
    }
    if (StopRequested()) {
        table->Release();
        return false;
    }

    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    SPropValue isDefault{};
    isDefault.ulPropTag = PR_DEFAULT_STORE;
    isDefault.Value.b = 1;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_EQ;
    restriction.res.resProperty.ulPropTag = PR_DEFAULT_STORE;
    restriction.res.resProperty.lpProp = &isDefault;
    LPSRowSet rows = nullptr;
    HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0,
                   &rows);

    if (rows && rows->cRows > 0) {
        // Only the first default store counts, however many the table names.
        const SRow& first = rows->aRow[0];
        ULONG size = 0;
        LPENTRYID entry = nullptr;
        if (first.cValues > 0 && first.lpProps[0].ulPropTag == PR_ENTRYID) {
            size = first.lpProps[0].Value.bin.cb;
            entry = reinterpret_cast<LPENTRYID>(first.lpProps[0].Value.bin.lpb);
        }
        const HRESULT opened = m_pSession->OpenMsgStore(
            0, size, entry, nullptr, MDB_ONLINE | MAPI_BEST_ACCESS, &m_pDefaultStore);
        if (opened == MAPI_E_UNKNOWN_FLAGS) {
            if (FAILED(m_pSession->OpenMsgStore(0, size, entry, nullptr, MAPI_BEST_ACCESS,
                                                &m_pDefaultStore))) {
                AfxMessageBox(u"Failed to open default message store.", MB_ICONERROR);
                FreeProws(rows);
                table->Release();
                return false;
            }
        }
        if (FAILED(opened) && opened != MAPI_E_UNKNOWN_FLAGS && !m_pDefaultStore) {
            AfxMessageBox(u"Failed to open default message store.", MB_ICONERROR,
                          u"The store refused to open (" + Code(opened) + u").");
        }
    } else {
        AfxMessageBox(u"Failed to open default message store.", MB_ICONERROR,
                      u"The session names no default message store.");
    }
    FreeProws(rows);
    table->Release();
    return m_pDefaultStore != nullptr;
}
