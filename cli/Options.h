#pragma once
// The command line of velmoran-scan. A password is never an argument: it comes from a file that
// only its owner can read, from standard input, or not at all (the caller's Kerberos tickets).

#include <string>
#include <vector>

namespace velmoran::cli {

struct ScanOptions {
    std::string server;        // HOST[:PORT], as the window's server field takes it
    std::string user;          // DOMAIN\account, dns.domain\account or account@dns.domain;
                               // may be empty for a Microsoft 365 tenant
    std::string configFile;    // microsoft365.conf named on the command line; empty: searched
    std::string passwordFile;  // empty: none
    bool passwordStdin = false;
    std::string output;  // the folder the reports go to
    bool keepPartial = false;
    std::string compare;   // an earlier run's output folder; empty: none
    bool verbose = false;  // a line for every step and request, with its time
    bool quiet = false;    // no progress lines: only what went wrong
};

struct ParsedCommand {
    // Check: each piece a scan needs, tried in turn (CheckCommand.h); no report is written.
    enum class Action { Scan, Check, Help, Version };
    Action action = Action::Scan;
    ScanOptions options;
    // Not empty for a usage error: one line saying what is wrong.
    std::string error;
};

// `args` without the program name. Options take their value as the next argument or after "=";
// a value that begins with "--" is refused as the option it looks like. -h, -V, -v and -q stand
// for --help, --version, --verbose and --quiet.
ParsedCommand ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

}  // namespace velmoran::cli
