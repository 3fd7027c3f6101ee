#pragma once
// velmoran-scan --verbose: a line for every HTTP request once it ended (its time, method,
// address, status or failure, and how long it took) and for every step of the scan. Headers
// and bodies, where passwords, secrets and tokens travel, are never written; an address loses
// any user and password written into it and the values of query parameters that carry a
// credential.

#include <string>
#include <string_view>

#include "cli/Console.h"

namespace velmoran::cli {

// `url` as the trace shows it.
std::string TraceUrl(std::string_view url);

// From now on every request of every HTTP engine is told on `console`, which must outlive the
// process's engines. Called before any engine starts.
void TraceRequests(Console& console);

// From now on every step of a scan is told on `console` as it begins, with how long the step
// before took. Called before the scan starts.
void TraceSteps(Console& console);

}  // namespace velmoran::cli
