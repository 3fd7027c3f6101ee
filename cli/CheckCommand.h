#pragma once
// velmoran-scan --check: each piece a scan needs, tried in turn with the scan's own options, one
// line each on `out`: the domain's DNS records, the domain controller, the directory, the
// Exchange server and, where the organisation has mailboxes there, Microsoft 365. A line says
// "ok" with what was found, or what failed with its cause and the fix; a failure does not stop
// the pieces after it that can still be tried. Writes no report.

#include <string>

#include "cli/Console.h"
#include "cli/Options.h"

namespace velmoran::cli {

// 0 when every piece the organisation needs works, 1 otherwise; 2 when the password cannot be
// read. The stop signals must be blocked already and the transports registered.
int RunCheckCommand(const ScanOptions& options, Console& out, Console& err);

// The fix to print for a failure of `piece` with `cause` (the engine's own words); empty when
// the cause itself says what to do.
std::string FixFor(const std::string& piece, const std::string& cause, const std::string& server,
                   const std::string& account);

}  // namespace velmoran::cli
