#pragma once
// The scan object of one run: the typed inputs, the names derived from them, the messaging
// objects of the run and the four lists (the directory's work list and the three results).

#include <string>
#include <vector>

struct IMAPISession;
struct IProfAdmin;
struct IMsgStore;

// An opaque window handle; the user interface sets the main window's.
using HWND = void*;

// The application's main window handle, null until the user interface sets it. Read once by
// every scan object at construction.
HWND GetMainWindowHandle();
void SetMainWindowHandle(HWND window);

class CMailboxScan {
public:
    CMailboxScan();
    ~CMailboxScan();
    CMailboxScan(const CMailboxScan&) = delete;
    CMailboxScan& operator=(const CMailboxScan&) = delete;

    void SetCredentials(std::u16string server, std::u16string user, std::u16string password);
    void Run();

    // Step 1 of Run: appends the legacyExchangeDN of every visible mailbox to m_arrMailboxes.
    // False ends the run; any message has been shown.
    bool EnumerateMailboxes();

    std::vector<std::u16string> m_arrOst;
    std::vector<std::u16string> m_arrNonOst;
    std::vector<std::u16string> m_arrErrors;
    std::vector<std::u16string> m_arrMailboxes;
    IMAPISession* m_pSession = nullptr;
    IProfAdmin* m_pProfAdmin = nullptr;
    IMsgStore* m_pDefaultStore = nullptr;
    std::u16string m_strProfileName = u"TempAdmin1";
    std::u16string m_strAccount = u"Administrator";
    std::u16string m_strUser;
    std::u16string m_strPassword;
    std::u16string m_strServer;
    HWND m_hWndParent = nullptr;
    bool m_bProfileCreated = false;
};
