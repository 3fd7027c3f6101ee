/*
 * Starts the tool with its standard output on a pipe, then reads that pipe to its end and waits
 * for the process. The descriptor and process id pass from StartTool to FinishTool, which is to be
 * called once for a child, as it closes the one and reaps the other.
 */
#pragma once
// Runs the profile tool as a separate process and collects what it printed.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace velmoran::testing {

struct ChildProcess {
    pid_t pid = -1;
    int out = -1;
};

inline ChildProcess StartTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string tool = VELMORAN_PROFILE_TOOL;
    argv.push_back(tool.data());
    // argv needs pointers to mutable text, so the arguments are copied, and in full before a
    // pointer is taken.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    ChildProcess child;
    // Passing environ gives the child the same VELMORAN_MAPI_HOME.
    if (posix_spawn(&child.pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// Reads the child's output to its end and waits for it; answers its exit status (-1: abnormal).
inline int FinishTool(ChildProcess child, std::string* output = nullptr) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reading comes before waitpid: a child that filled the pipe would block and not exit.
    while ((n = ::read(child.out, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(child.out);
    int status = 0;
    if (child.pid < 0 || ::waitpid(child.pid, &status, 0) != child.pid) return -1;
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmoran::testing
