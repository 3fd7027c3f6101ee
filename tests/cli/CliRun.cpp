/*
 * Runs the scanner as a child process and reads back what it leaves on disk. RunCli goes through
 * StartCli, waits for the exit, then loads the log into a CliRun, whose line helpers work on that
 * text. A test that must signal the child calls StartCli itself and has to reap the pid. The file
 * readers turn reports into values that tests can compare.
 */
#include "tests/cli/CliRun.h"

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "platform/com/WideString.h"
#include "tests/support/TempDir.h"
#include "tools/process/Spawn.h"

namespace velmoran::testing {

namespace fs = std::filesystem;

std::string CliProgram() {
    const char* binary = std::getenv("VELMORAN_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/bin/velmoran-scan";
}

void PublishDomainController(FakeDns& dns, const std::u16string& hostPort) {
    const std::string text = WideToAnsi(hostPort);
    const int port = std::stoi(text.substr(text.rfind(':') + 1));
    dns.Srv("_ldap._tcp.dc._msdcs.VELMORAN.example.test", "dc1.velmoran.example.test", port);
}

fs::path PasswordFile(const fs::path& dir, const std::string& password, mode_t mode) {
    // The mode is written in decimal, so 0600 gives "password-384" and 0644 "password-420"; both
    // can stand in one folder, but a second file of the same mode replaces the first.
    const fs::path file = dir / ("password-" + std::to_string(mode));
    fs::create_directories(dir);
    WriteFileBytes(file, password + "\n");
    ::chmod(file.c_str(), mode);
    return file;
}

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} )");

std::vector<std::string> CliRun::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_replace(line, kStamp, ""));
    return lines;
}

std::vector<std::string> CliRun::LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : Lines()) {
        // rfind from position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

pid_t StartCli(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv = {CliProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::ChildSetup setup;
    setup.log = log;
    setup.dieWithParent = true;
    return process::Spawn(argv, setup);
}

CliRun RunCli(const std::vector<std::string>& args) {
    const TempDir logDir;
    CliRun run;
    const pid_t pid = StartCli(args, logDir / "log");
    run.status = process::WaitForExit(pid);
    run.output = fs::exists(logDir / "log") ? ReadFileBytes(logDir / "log") : "";
    return run;
}

std::map<std::string, std::string> FolderContent(const fs::path& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        content[name] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : "<folder>";
    }
    return content;
}

nlohmann::json ReadJson(const fs::path& file) {
    // With exceptions off, a missing or malformed file gives a discarded value instead of a throw.
    return nlohmann::json::parse(fs::exists(file) ? ReadFileBytes(file) : std::string(), nullptr,
                                 false);
}

std::vector<nlohmann::json> ReadJsonLines(const fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(fs::exists(file) ? ReadFileBytes(file) : std::string());
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    // Keeps setuid, setgid and sticky besides rwx; a failed stat also reads as 0.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace velmoran::testing
