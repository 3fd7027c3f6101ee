// Step 4 of a scan, per mailbox: open it with administrative rights and file it by its root's
// rows (MailboxFiling.h).

#include <string>

#include "mapi/MailboxStore.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"
#include "scan/MailboxFiling.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"

bool CMailboxScan::CheckMailbox(std::u16string mailbox) {
    if (StopRequested()) return false;

    IMsgStore* store = nullptr;
    // What the transport says of this open only, not of an earlier call.
    velmoran::messaging::SetLastTransportError({});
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
        if (m_strFirstLoginFailureCause.empty())
            m_strFirstLoginFailureCause = AnsiToWide(velmoran::messaging::LastTransportError());
        return false;
    }
    if (StopRequested()) {
        store->Release();
        return false;
    }

    const MailboxFiling filing = FileOpenedMailbox(store);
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
            break;
        }
        case MailboxFiling::NoTopOfStore:
            m_arrNonOst.push_back(mailbox + FilingSuffix(filing));
            break;
    }
    store->Release();
    return !StopRequested();
}
