#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CheckCommand.h"
#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/ScanCommand.h"
#include "cli/StopSignals.h"
#include "cli/Trace.h"
#include "platform/graph/M365Config.h"
#include "platform/startup/Startup.h"

#ifndef VELMORAN_VERSION
#define VELMORAN_VERSION "0.0.0.0"
#endif

int main(int argc, char** argv) {
    // Both change what every thread inherits (the environment, the signal mask), so they come
    // before any thread starts, and before any secret is read (the password file, the
    // settings' key). The services are the window's: the same transports.
    velmoran::startup::StartServices();
    velmoran::cli::BlockStopSignals();
    // A reader of standard error that went away must not end the scan halfway.
    signal(SIGPIPE, SIG_IGN);

    const velmoran::cli::ParsedCommand command =
        velmoran::cli::ParseCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
    switch (command.action) {
        case velmoran::cli::ParsedCommand::Action::Help:
            std::fputs(velmoran::cli::UsageText().c_str(), stdout);
            return velmoran::cli::kExitCompleted;
        case velmoran::cli::ParsedCommand::Action::Version:
            std::puts("velmoran-scan " VELMORAN_VERSION);
            return velmoran::cli::kExitCompleted;
        default:
            break;
    }
    velmoran::cli::Console console(STDERR_FILENO);
    if (!command.error.empty()) {
        console.Line("velmoran-scan: " + command.error +
                     " (velmoran-scan --help shows the usage, velmoran-scan(1) the details)");
        return velmoran::cli::kExitUsage;
    }
    console.SetQuiet(command.options.quiet);
    if (command.options.verbose) {
        velmoran::cli::TraceRequests(console);
        velmoran::cli::TraceSteps(console);
    }
    if (!command.options.configFile.empty()) {
        // Taken from where the command was started, whatever folder the run works in later.
        std::error_code error;
        const std::filesystem::path file =
            std::filesystem::absolute(command.options.configFile, error);
        velmoran::graph::SetM365ConfigFile(error ? std::filesystem::path(command.options.configFile)
                                                 : file);
    }
    if (command.action == velmoran::cli::ParsedCommand::Action::Check) {
        velmoran::cli::Console out(STDOUT_FILENO);
        return velmoran::cli::RunCheckCommand(command.options, out, console);
    }
    return velmoran::cli::RunScanCommand(command.options, console);
}
