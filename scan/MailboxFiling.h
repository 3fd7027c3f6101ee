#pragma once
// How the scan files a mailbox it opened: by the "Top of Information Store" row among the
// root's direct subfolders, which carries the offline-store identifier or not.

#include <string>

#include "platform/messaging/Mapi.h"

enum class MailboxFiling {
    Ost,
    NonOst,
    NoRootContainer,   // "  -Failed to get Root Container"
    NoHierarchyTable,  // "  -Failed to get Hierarchy Table"
    NoTopOfStore,      // "  -Failed to open folder." (also when a stop ended the look)
};

// `store` (opened with the administrative right) filed; the store is neither logged off nor
// released. For NoRootContainer and NoHierarchyTable, `failure` (when given) gets the failed
// call's result.
MailboxFiling FileOpenedMailbox(IMsgStore* store, HRESULT* failure = nullptr);

// The suffix an error row carries after the mailbox's name; empty for Ost and NonOst.
std::u16string FilingSuffix(MailboxFiling filing);
