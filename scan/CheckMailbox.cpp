// Step 4 of a scan, per mailbox: open it with administrative rights and file it by its root's
// rows (MailboxFiling.h).

#include <cstdio>
#include <string>
#include <utility>

#include "mapi/MailboxStore.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"
#include "scan/MailboxFiling.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"

namespace {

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
            if (!m_bServerGone)
                m_strServerGoneCause = AnsiToWide(velmoran::messaging::LastTransportError());
            m_bServerGone = true;
            m_arrNotExamined.push_back(std::move(mailbox));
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

    HRESULT failure = S_OK;
    const MailboxFiling filing = FileOpenedMailbox(store, &failure);
    switch (filing) {
        case MailboxFiling::Ost:
            m_arrOst.push_back(mailbox);
            break;
        case MailboxFiling::NonOst:
            m_arrNonOst.push_back(mailbox);
            break;
        case MailboxFiling::NoRootContainer:
        case MailboxFiling::NoHierarchyTable: {
            ULONG logoffFlags = LOGOFF_NO_WAIT;
            store->StoreLogoff(&logoffFlags);
            m_arrErrors.push_back(mailbox + FilingSuffix(filing));
            // The server's words when its transport gave them.
            m_strFindingCode = ResultCode(failure);
            m_strFindingCause = AnsiToWide(velmoran::messaging::LastTransportError());
            break;
        }
        case MailboxFiling::NoTopOfStore:
            m_arrNonOst.push_back(mailbox + FilingSuffix(filing));
            m_strFindingCause =
                u"no folder named \"Top of Information Store\" below the mailbox's root, and the "
                u"store names no IPM subtree among them";
            break;
    }
    store->Release();
    return !StopRequested();
}
