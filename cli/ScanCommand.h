#pragma once
// One run of velmoran-scan after its command line has been read: the credential check and the
// scan as the window's Generate runs them, then the reports.

#include "cli/Console.h"
#include "cli/Options.h"
#include "platform/com/Secret.h"

#include <string>

namespace velmoran::cli {

enum ExitStatus : int {
    kExitCompleted = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitStopped = 3,              // stopped, or the lists are incomplete
    kExitCompletedWithErrors = 4,  // every mailbox examined, some of them on Errors
};

// The password as the options say: from the file, from standard input, or none (then the
// caller's own Kerberos credentials serve on Active Directory). False after saying why on
// `console`.
bool ReadScanPassword(const ScanOptions& options, Console& console, WideSecret& password);

// The stop signals must be blocked already (BlockStopSignals), and the transports registered.
int RunScanCommand(const ScanOptions& options, Console& console);

}  // namespace velmoran::cli
