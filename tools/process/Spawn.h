#pragma once
// Starts a program without a shell for the tools and the test fixtures (slapd, the KDC and
// their administration programs), and waits for it; takes a server program's stop signals.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmoran::process {

struct ChildSetup {
    // The child's whole environment ("NAME=value" entries); empty means this process's own.
    std::vector<std::string> environment;
    // Standard input; empty means /dev/null.
    std::filesystem::path input;
    // Standard output and error, appended to; empty means /dev/null.
    std::filesystem::path log;
    // The child is killed when this process ends (a server a test run leaves behind).
    bool dieWithParent = false;
};

// Starts args[0] (a path, not searched in PATH) with `args`; the child starts with no signal
// blocked and SIGTERM, SIGINT and SIGPIPE at their defaults, whatever this process set, so a
// stop request reaches it. Returns its pid, or -1 when fork failed; a program that cannot be
// executed ends with status 127.
pid_t Spawn(const std::vector<std::string>& args, const ChildSetup& setup = {});

// Waits for `pid` to end; its exit status, or -1 when it was killed by a signal or could not be
// waited for.
int WaitForExit(pid_t pid);

// For a server program's main: blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in
// every thread it starts afterwards, so that WaitForStopSignal takes them synchronously and the
// server is stopped by its destructor.
void BlockStopSignals();
// Waits until one of those signals arrives.
void WaitForStopSignal();

// This process's environment with `extra` ("NAME=value") added, each entry of `extra`
// replacing the one of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

}  // namespace velmoran::process
