#include "tools/process/ServerProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmoran::process {

namespace {

constexpr std::chrono::milliseconds kPoll{10};
constexpr std::chrono::seconds kStopGrace{3};

std::string FileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int PortPrinted(const std::filesystem::path& output) {
    std::istringstream text(FileText(output));
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with("PORT ")) {
            const int port = std::atoi(line.c_str() + 5);
            if (port > 0) return port;
        }
    }
    return 0;
}

// Reaps `pid` if it has ended.
bool Ended(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args, const ChildSetup& setup,
                             std::chrono::milliseconds startLimit) {
    if (args.empty() || setup.log.empty())
        throw std::invalid_argument("a server process needs a program and an output file");
    std::error_code ec;
    std::filesystem::remove(setup.log, ec);
    const std::string program = std::filesystem::path(args.front()).filename().string();
    m_pid = Spawn(args, setup);
    if (m_pid < 0) throw std::runtime_error("cannot start " + program + ": fork failed");
    // Readiness is read, not assumed: bounded, and ended early when the program has exited.
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while ((m_port = PortPrinted(setup.log)) == 0) {
        if (Ended(m_pid)) {
            m_pid = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Stop();
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (m_port == 0) throw std::runtime_error(program + " did not start:\n" + FileText(setup.log));
}

ServerProcess::~ServerProcess() {
    Stop();
}

void ServerProcess::Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Ended(m_pid)) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
    ::kill(m_pid, SIGKILL);
    WaitForExit(m_pid);
    m_pid = -1;
}

}  // namespace velmoran::process
