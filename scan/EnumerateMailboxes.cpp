// Step 1 of a scan: the directory search for the organisation's visible mailboxes.

#include "platform/com/Com.h"
#include "platform/directory/Ads.h"
#include "platform/services/Services.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"

bool CMailboxScan::EnumerateMailboxes() {
    if (StopRequested()) return false;

    // The field names a server and nothing more: a typed "/DN" would move the search elsewhere
    // in the directory and leave the other mailboxes out of the report.
    if (m_strServer.find(u'/') != std::u16string::npos) {
        AfxMessageBox(u"Login failed.", MB_ICONERROR);
        return false;
    }
    const std::u16string path = u"LDAP://" + m_strServer;
    CoInitialize(nullptr);
    IDirectorySearch* search = nullptr;
    HRESULT hr = ADsOpenObject(path.c_str(), m_strUser.c_str(), m_strPassword.c_str(),
                               ADS_SECURE_AUTHENTICATION, IID_IDirectorySearch,
                               reinterpret_cast<void**>(&search));
    if (FAILED(hr)) {
        AfxMessageBox(u"Login failed.", MB_ICONERROR);
        return false;
    }
    if (StopRequested()) {
        search->Release();
        return false;
    }

    ADS_SEARCHPREF_INFO prefs[5];
    prefs[0].dwSearchPref = ADS_SEARCHPREF_TIMEOUT;
    prefs[0].vValue.dwType = ADSTYPE_INTEGER;
    prefs[0].vValue.Integer = 120;
    prefs[1].dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
    prefs[1].vValue.dwType = ADSTYPE_INTEGER;
    prefs[1].vValue.Integer = ADS_SCOPE_SUBTREE;
    prefs[2].dwSearchPref = ADS_SEARCHPREF_PAGESIZE;
    prefs[2].vValue.dwType = ADSTYPE_INTEGER;
    prefs[2].vValue.Integer = 100000000;
    prefs[3].dwSearchPref = ADS_SEARCHPREF_CACHE_RESULTS;
    prefs[3].vValue.dwType = ADSTYPE_BOOLEAN;
    prefs[3].vValue.Boolean = 1;
    prefs[4].dwSearchPref = ADS_SEARCHPREF_ASYNCHRONOUS;
    prefs[4].vValue.dwType = ADSTYPE_BOOLEAN;
    prefs[4].vValue.Boolean = 1;
    if (search->SetSearchPreference(prefs, 5) != S_OK) {
        search->Release();
        return false;
    }

    LPCWSTR attributes[] = {u"cn", u"legacyExchangeDN", u"msExchHideFromAddressLists"};
    ADS_SEARCH_HANDLE handle = nullptr;
    if (search->ExecuteSearch(u"(&(mailnickname=*)(objectCategory=person))", attributes, 3,
                              &handle) != S_OK) {
        search->Release();
        return false;
    }
    if (StopRequested()) {
        search->CloseSearchHandle(handle);
        search->Release();
        return false;
    }
    if (search->GetFirstRow(handle) != S_OK) {
        AfxMessageBox(u"No mailboxes found.", MB_ICONINFORMATION);
        search->CloseSearchHandle(handle);
        search->Release();
        return false;
    }

    std::u16string cn;
    std::u16string name;
    for (;;) {
        if (StopRequested()) break;
        cn.clear();
        name.clear();
        ADS_SEARCH_COLUMN column;
        if (search->GetColumn(handle, u"cn", &column) == S_OK) {
            if (column.dwNumValues > 0 && column.pADsValues[0].CaseIgnoreString) {
                cn = column.pADsValues[0].CaseIgnoreString;
            }
            search->FreeColumn(&column);
            if (search->GetColumn(handle, u"legacyExchangeDN", &column) == S_OK) {
                if (column.dwNumValues > 0 && column.pADsValues[0].CaseIgnoreString) {
                    name = column.pADsValues[0].CaseIgnoreString;
                }
                search->FreeColumn(&column);
                if (search->GetColumn(handle, u"msExchHideFromAddressLists", &column) != S_OK) {
                    m_arrMailboxes.push_back(name);
                } else {
                    if (column.dwNumValues > 0 && !column.pADsValues[0].Boolean)
                        m_arrMailboxes.push_back(name);
                    search->FreeColumn(&column);
                }
            }
        }
        if (search->GetNextRow(handle) == S_ADS_NOMORE_ROWS) break;
    }

    search->CloseSearchHandle(handle);
    search->Release();
    return true;
}
