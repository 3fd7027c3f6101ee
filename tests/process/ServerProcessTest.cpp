/*
 * Runs short shell scripts as child servers and checks how a start, a failed start and a stop show
 * themselves to the caller. Each script writes into its own file in a temporary directory, and the
 * port is expected from a PORT line in that output. Scripts that must not become ready go through
 * StartFailure, which turns the thrown exception into text to search.
 */
#include "tools/process/ServerProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/TempDir.h"

namespace velmoran::process {
namespace {

using namespace std::chrono_literals;

ChildSetup OutputTo(const std::filesystem::path& file) {
    ChildSetup setup;
    setup.log = file;
    setup.dieWithParent = true;
    return setup;
}

// The message a start that failed gives, or "" when it started.
std::string StartFailure(const std::string& script, const std::filesystem::path& output) {
    try {
        ServerProcess server({"/bin/sh", "-c", script}, OutputTo(output), 5s);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(ServerProcess, ReadyOnceItPrintsItsPortAndAnEarlierRunsPortIsNoAnswer) {
    velmoran::testing::TempDir dir;
    // This line is in the log before the start, so a Port() of 1111 instead of 4321 would mean
    // that old output was taken for readiness.
    velmoran::testing::WriteFileBytes(dir / "out", "PORT 1111\n");
    ServerProcess server(
        {"/bin/sh", "-c", "echo starting; sleep 0.2; echo PORT 4321; exec sleep 60"},
        OutputTo(dir / "out"), 10s);
    EXPECT_EQ(server.Port(), 4321);
    EXPECT_GT(server.Pid(), 0);
}

TEST(ServerProcess, AProgramThatEndsOrStaysSilentGivesItsNameAndOutput) {
    velmoran::testing::TempDir dir;
    const std::string ended = StartFailure("echo no database here; exit 1", dir / "ended");
    EXPECT_NE(ended.find("sh did not start"), std::string::npos) << ended;
    EXPECT_NE(ended.find("no database here"), std::string::npos) << ended;
    // A bare "PORT" or a port of 0 is no readiness either.
    const std::string silent =
        StartFailure("echo PORT; echo PORT 0; exec sleep 60", dir / "silent");
    EXPECT_NE(silent.find("sh did not start"), std::string::npos) << silent;
}

TEST(ServerProcess, StopEndsAServerThatIgnoresSigtermAndIsIdempotent) {
    velmoran::testing::TempDir dir;
    ServerProcess server({"/bin/sh", "-c", "trap '' TERM; echo PORT 7; while :; do sleep 1; done"},
                         OutputTo(dir / "out"), 10s);
    // The id is copied before the stop because Pid() gives -1 afterwards, and kill needs the real
    // one.
    const pid_t pid = server.Pid();
    server.Stop();
    EXPECT_EQ(server.Pid(), -1);
    // Reaped: no such process (nor a zombie) is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    server.Stop();
}

}  // namespace
}  // namespace velmoran::process
