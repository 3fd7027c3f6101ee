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
    FillResultLists(window, scan->m_arrOst, scan->m_arrNonOst, scan->m_arrErrors,
                    &scan->m_arrFindings);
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
                     const std::vector<std::u16string>& errors,
                     const std::vector<MailboxFinding>* findings) {
    const std::pair<int, const std::vector<std::u16string>*> lists[3] = {
        {IDC_LIST_OST, &ost}, {IDC_LIST_NONOST, &nonOst}, {IDC_LIST_ERRORS, &errors}};
    for (const auto& [listId, entries] : lists) {
        if (!findings) {
            window->InsertItems(listId, *entries);
            continue;
        }
        // A list's findings are its entries in order: each finding appended one entry.
        std::vector<std::u16string> causes;
        causes.reserve(entries->size());
        for (const MailboxFinding& f : *findings) {
            if (f.list != listId) continue;
            causes.push_back(f.cause.empty() ? std::u16string(f.code.begin(), f.code.end())
                                             : f.cause);
        }
        causes.resize(entries->size());
        window->InsertItemsWithCauses(listId, *entries, causes);
    }
}
