#include "tools/process/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace velmoran::process {

pid_t Spawn(const std::vector<std::string>& args, const ChildSetup& setup) {
    if (args.empty()) return -1;
    // Everything the child needs is built before fork: until exec it may only make
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : setup.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string input = setup.input.empty() ? std::string("/dev/null") : setup.input.string();
    const std::string log = setup.log.empty() ? std::string("/dev/null") : setup.log.string();
    const int logFlags = setup.log.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_APPEND;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Child. A blocked or ignored signal would survive the exec and make the child deaf to the
    // stop request.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (setup.dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the request was in place.
        if (::getppid() != parent) ::_exit(127);
    }
    const int in = ::open(input.c_str(), O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    const int out = ::open(log.c_str(), logFlags, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    if (setup.environment.empty()) {
        ::execv(argv[0], argv.data());
    } else {
        ::execve(argv[0], argv.data(), envp.data());
    }
    ::_exit(127);
}

int WaitForExit(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : extra) {
            const auto eq = x.find('=');
            if (entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) replaced = true;
        }
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int signal = 0;
    sigwait(&set, &signal);
}

}  // namespace velmoran::process
