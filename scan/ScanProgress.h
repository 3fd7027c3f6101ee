#pragma once
// How far the running scan is, for the progress dialog to show. The worker only stores into
// atomics (no call to the interface thread per mailbox); the dialog reads them on a timer.
// One scan runs at a time, so one set of figures serves every scan.

#include <cstddef>
#include <functional>

enum class ScanStep : int {
    NotStarted = 0,
    DirectorySearch,  // listing the organisation's mailboxes
    Logon,            // logging on with the administrator's own mailbox
    Mailboxes,        // examining the mailboxes one by one
    Finished,         // every mailbox was examined
};

struct ScanProgressFigures {
    ScanStep step = ScanStep::NotStarted;
    std::size_t done = 0;   // mailboxes examined
    std::size_t total = 0;  // mailboxes to examine
};

// Worker side.
void ScanProgressEnter(ScanStep step);
void ScanProgressBeginMailboxes(std::size_t total);
void ScanProgressMailboxDone();

// Interface side: ScanProgressReset before a scan's worker starts.
void ScanProgressReset();
ScanProgressFigures ScanProgressRead();

// Told on the worker's thread as each step begins (velmoran-scan's trace). Set before a scan
// starts; an empty one tells nothing.
void ScanProgressObserveSteps(std::function<void(ScanStep)> observer);
