#pragma once
// A server program run for a test or a benchmark: started, taken as ready once it has printed
// "PORT <n>", stopped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/process/Spawn.h"

namespace velmoran::process {

class ServerProcess {
public:
    // Starts args[0] with `args` and `setup`, its output in `setup.log` (a file of the caller's
    // own, emptied first: an earlier run's port is no answer), and waits up to `startLimit` for
    // a line "PORT <n>" there. Throws std::runtime_error("<program> did not start:\n<its
    // output>") when it ends or stays silent instead (it is stopped then).
    ServerProcess(const std::vector<std::string>& args, const ChildSetup& setup,
                  std::chrono::milliseconds startLimit);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port() const { return m_port; }
    // -1 once it has been stopped.
    pid_t Pid() const { return m_pid; }
    // SIGTERM, then SIGKILL when it has not ended within a few seconds (connections a client
    // holds open may keep an orderly stop waiting); returns once the process is gone.
    // Idempotent.
    void Stop();

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace velmoran::process
