#pragma once
// What one mailbox is, asked of the server from start to end on the calling thread: FindFolder
// on its root by the address the caller's list gives (with the access EwsAccess.h says), or by
// the one POX Autodiscover gives when none is known or the server answers that the mailbox is
// not where it was asked. The one answer serves OpenMailbox, RootFolder and Subfolders.
//
// An Autodiscover answer that redirects the mailbox to a hybrid's address in Exchange Online
// ends the probe with kMailboxInExchangeOnline (the session opens it in the cloud); other
// redirects are followed only to another Autodiscover address of this same server.

#include <string>
#include <vector>

#include "platform/ews/EwsConnection.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

struct MailboxOutcome {
    HRESULT open = MAPI_E_CALL_FAILED;  // MAPI_E_USER_CANCEL: the probe was given up
    HRESULT root = S_OK;
    HRESULT subfolders = S_OK;
    bool serverGone = false;
    bool discovered = false;                // Autodiscover was asked for this mailbox
    Access access = Access::Impersonation;  // the access that opened it
    std::string legacyDn;
    std::string smtp;
    std::string displayName;
    std::vector<messaging::FolderEntry> folders;
    std::string error;  // the reason of the first failure, without the URL
    std::string url;    // where that failure came from
    // open == kMailboxInExchangeOnline: the address Autodiscover redirected the mailbox to.
    std::string cloudAddress;
    // The Autodiscover addresses asked for this mailbox, redirects included, in order.
    std::vector<std::string> autodiscoverUrls;
};

// `name` probed through `connection`; returns when the answer is in, the server is found gone,
// or `abandon` gives it up.
MailboxOutcome ProbeMailbox(EwsConnection& connection, const messaging::MailboxName& name,
                            const AbandonCheck& abandon);

}  // namespace velmoran::ews
