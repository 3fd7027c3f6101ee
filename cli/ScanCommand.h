#pragma once
// One run of velmoran-scan after its command line has been read: the credential check and the
// scan as the window's Generate runs them, then the reports.

#include "cli/Console.h"
#include "cli/Options.h"

namespace velmoran::cli {

enum ExitStatus : int {
    kExitCompleted = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitStopped = 3,              // stopped, or the lists are incomplete
    kExitCompletedWithErrors = 4,  // every mailbox examined, some of them on Errors
};

// The stop signals must be blocked already (BlockStopSignals), and the transports registered.
int RunScanCommand(const ScanOptions& options, Console& console);

}  // namespace velmoran::cli
