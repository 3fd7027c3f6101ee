#pragma once
// The scan object of one run: the typed inputs, the names derived from them, the messaging
// objects of the run and the four lists (the directory's work list and the three results).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/Secret.h"

namespace velmoran::kerberos {
class KerberosIdentity;
}
namespace velmoran::messaging {
struct LogonCredential;
}

struct IMAPISession;
struct IProfAdmin;
struct IMsgStore;
struct SPropValue;

// What the directory gives of a mailbox besides its name and address, for the reports that sit
// beside the lists (the lists never show it); empty where the directory has no value.
struct MailboxDirectoryDetails {
    std::u16string displayName;
    std::u16string directoryDn;  // the entry's own distinguished name
    std::u16string homeServer;   // msExchHomeServerName
    std::u16string homeMdb;      // homeMDB, the mailbox database
};

// How one mailbox the loop examined was filed, and why it failed when it did.
struct MailboxFinding {
    std::size_t mailbox = 0;  // index into m_arrMailboxes
    int list = 0;             // IDC_LIST_OST, IDC_LIST_NONOST or IDC_LIST_ERRORS
    std::u16string entry;     // the row as its list holds it
    std::string transport;    // the way the open took (messaging::MailboxRoute); empty: unknown
    std::string access;
    std::string code;      // the failed call's result, "0x80070005 MAPI_E_NO_ACCESS"
    std::u16string cause;  // in the transport's words, which hold no secret
};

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

    // The password is copied into wiping storage; the caller wipes its own copy.
    void SetCredentials(std::u16string server, std::u16string user, std::u16string_view password);
    void Run();

    // Step 1 of Run: appends the legacyExchangeDN of every visible mailbox to m_arrMailboxes
    // and keeps the bind's Kerberos identity in m_kerberosIdentity. False ends the run; any
    // message has been shown.
    bool EnumerateMailboxes();

    // Step 2: initialises MAPI, creates and configures the temporary profile and logs on to it,
    // handing the transport the typed user and password and the kept Kerberos identity. True
    // when m_pSession holds a session; any message has been shown.
    bool LogonToExchange();
    // Step 3: opens the session's default message store into m_pDefaultStore.
    bool OpenDefaultStore();
    // Step 4, per mailbox: files the mailbox into one of the three result lists. True when it
    // was examined to the end and no stop is pending.
    bool CheckMailbox(std::u16string mailbox);

    // After CheckMailbox of m_arrMailboxes[mailbox]: the finding of the list that grew past
    // `before` (the sizes of the OST, non-OST and error lists before the call); false, and no
    // finding, when none grew.
    bool NoteFinding(std::size_t mailbox, const std::size_t (&before)[3]);

    // "<what><count> mailboxes, so the lists are incomplete." with the cause as its detail.
    static void ShowEndedEarly(const std::u16string& what, std::size_t mailboxes,
                               const std::u16string& cause);
    // The server gone: how many mailboxes were not examined, the first of them, the cause.
    void ShowServerGone();

    // The temporary profile: created under m_strProfileName (asking the user for another name
    // while the name is taken), given its Exchange service, and deleted at teardown.
    HRESULT CreateTempProfile();
    HRESULT ConfigureExchangeService(const std::u16string& server, const std::u16string& account,
                                     const std::u16string& profileName);
    HRESULT AddExchangeService(const std::string& profileName, ULONG cValues, SPropValue* values,
                               const std::string& serviceName);
    HRESULT DeleteTempProfile();

    std::vector<std::u16string> m_arrOst;
    std::vector<std::u16string> m_arrNonOst;
    std::vector<std::u16string> m_arrErrors;
    std::vector<std::u16string> m_arrMailboxes;
    // The directory's `mail` of the entry of m_arrMailboxes at the same index (empty when the
    // account has none); handed to the transport with the list.
    std::vector<std::u16string> m_arrMailAddresses;
    // Whether the entry of m_arrMailboxes at the same index is a hybrid's cloud mailbox, opened
    // by its `mail` over the remote transport.
    std::vector<bool> m_arrRemote;
    // The directory's details of the entry of m_arrMailboxes at the same index (fewer entries
    // when the listing has none, as a tenant's does not).
    std::vector<MailboxDirectoryDetails> m_arrDetails;
    // One per mailbox the loop filed, in the order examined; the lists stay as they are.
    std::vector<MailboxFinding> m_arrFindings;
    IMAPISession* m_pSession = nullptr;
    IProfAdmin* m_pProfAdmin = nullptr;
    IMsgStore* m_pDefaultStore = nullptr;
    std::u16string m_strProfileName = u"TempAdmin1";
    std::u16string m_strAccount = u"Administrator";
    std::u16string m_strUser;
    velmoran::WideSecret m_strPassword;
    std::u16string m_strServer;
    // What the directory step searched (the typed directory, the account's domain controller
    // or its forest's global catalog), in words; empty until it found one.
    std::u16string m_strDirectory;
    HWND m_hWndParent = nullptr;
    bool m_bProfileCreated = false;
    // Set when the directory search failed after some rows: how many rows had come, and why it
    // ended. The run examines those mailboxes and then says that the lists are incomplete.
    std::size_t m_nSearchCutAfter = 0;
    std::u16string m_strSearchCutCause;
    // Set when the Exchange server itself stopped answering (a mailbox's open failed with
    // MAPI_E_END_OF_SESSION, not a refusal of that mailbox), and the transport's first reason.
    // The run goes on through the list: a mailbox whose answer had come before is still filed,
    // the others are named in m_arrNotExamined (in directory order), not guessed at.
    bool m_bServerGone = false;
    std::u16string m_strServerGoneCause;
    std::vector<std::u16string> m_arrNotExamined;
    // Why the first mailbox filed "  -Login failed." that the transport gave a reason for
    // failed (a cloud mailbox without the Microsoft 365 settings, for instance), for the user to
    // see beside how the scan ended; empty when none. The transport's words hold no secret.
    std::u16string m_strFirstLoginFailureCause;
    // Set by CheckMailbox for the finding of the mailbox it is examining.
    std::string m_strFindingCode;
    std::u16string m_strFindingCause;
    // The Kerberos identity the directory bind obtained (Active Directory; null for another
    // directory), kept in memory for the whole run so that the messaging logon proves the same
    // principal without asking the KDC with the password again. Goes with the scan object,
    // after the session that used it.
    std::shared_ptr<const velmoran::kerberos::KerberosIdentity> m_kerberosIdentity;
    // What the logon handed the transport; a transport may hold it for its session's life.
    std::shared_ptr<const velmoran::messaging::LogonCredential> m_logonCredential;
};
