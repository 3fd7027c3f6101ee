#pragma once
// velmoran-scan as a child process, and what its tests read of the folder it writes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/resolver/FakeDns.h"

namespace velmoran::testing {

std::string CliProgram();

// The local time that starts every line written to a standard error that is not a terminal:
// "2027-01-04T23:59:01.042+01:00 ".
extern const std::regex kStamp;

// The user's domain has its controller at the lab's directory, under a name of the domain.
void PublishDomainController(FakeDns& dns, const std::u16string& hostPort);

std::filesystem::path PasswordFile(const std::filesystem::path& dir, const std::string& password,
                                   mode_t mode = 0600);

struct CliRun {
    int status = -1;
    std::string output;  // standard output and error together
    // The lines without their time.
    std::vector<std::string> Lines() const;
    // The lines that begin with `prefix`.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
};

// Starts the program with `args`; the child's environment is this process's (the lab's
// settings, the resolver wrapper's files).
pid_t StartCli(const std::vector<std::string>& args, const std::filesystem::path& log);
CliRun RunCli(const std::vector<std::string>& args);

// Every file of a folder with its bytes (folders below it named, not read).
std::map<std::string, std::string> FolderContent(const std::filesystem::path& folder);

nlohmann::json ReadJson(const std::filesystem::path& file);
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& file);
// The permission bits.
unsigned ModeOf(const std::filesystem::path& path);

}  // namespace velmoran::testing
