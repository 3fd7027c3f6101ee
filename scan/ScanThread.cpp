#include "scan/ScanThread.h"

#include <memory>

#include "platform/com/Secret.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"

unsigned int ScanThreadProc(CScanWindow* window) {
    const std::u16string server = window->GetDlgItemText(IDC_EDIT_SERVER);
    const std::u16string user = window->GetDlgItemText(IDC_EDIT_USER);
    std::u16string password = window->GetDlgItemText(IDC_EDIT_PASSWORD);

    auto scan = std::make_unique<CMailboxScan>();
    scan->SetCredentials(server, user, password);
    // The scan keeps its own copy in wiping storage; this one goes now.
    velmoran::WipeString(password);
    scan->Run();

    if (StopRequested()) {
        g_nStop.store(0);
        window->PostCloseToProgress();
        scan.reset();
        return 0;
    }

    PrepareResultLists(window);
    FillResultLists(window, scan->m_arrOst, scan->m_arrNonOst, scan->m_arrErrors);
    window->ShowLoginFailureCause(scan->m_strFirstLoginFailureCause);

    g_nStop.store(0);
    window->PostCloseToProgress();
    scan.reset();
    return 0;
}

void PrepareResultLists(CScanWindow* window) {
    if (!window->ColumnsAdded()) {
        window->InsertColumn(IDC_LIST_OST, u"ExchangeDN", 600);
        window->InsertColumn(IDC_LIST_NONOST, u"ExchangeDN", 600);
        window->InsertColumn(IDC_LIST_ERRORS, u"ExchangeDN -Error", 600);
        window->SetColumnsAdded();
    }
    window->DeleteAllItems(IDC_LIST_OST);
    window->DeleteAllItems(IDC_LIST_NONOST);
    window->DeleteAllItems(IDC_LIST_ERRORS);
}

void FillResultLists(CScanWindow* window, const std::vector<std::u16string>& ost,
                     const std::vector<std::u16string>& nonOst,
                     const std::vector<std::u16string>& errors) {
    window->InsertItems(IDC_LIST_OST, ost);
    window->InsertItems(IDC_LIST_NONOST, nonOst);
    window->InsertItems(IDC_LIST_ERRORS, errors);
}
