#pragma once
// What the benchmarks against an emulator share: the emulator run as a process of its own (so
// that the client's figures, its peak memory too, are the client's alone), its throw-away
// certificate and the private files it reads.

#include <filesystem>
#include <string>
#include <vector>

#include "tools/process/ServerProcess.h"

namespace velmoran::bench {

// A private directory under /tmp for one run's files, removed with them when the object goes.
class RunDirectory {
public:
    // `name`: the directory's name before its random end.
    explicit RunDirectory(const std::string& name);
    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A self-signed certificate for localhost and 127.0.0.1 and its key, as dir/cert.pem and
// dir/key.pem; SSL_CERT_FILE names it, so that this process's HTTPS trusts it and nothing
// else. Throws std::runtime_error when openssl fails.
void MakeCertificate(const std::filesystem::path& dir);

// A password or client secret of this run's own: "bench-" and random digits.
std::string RandomSecret();

// `text` as the whole of `file`, readable by this user only. Throws std::runtime_error when it
// cannot be written.
void WritePrivate(const std::filesystem::path& file, const std::string& text);

// An emulator program started with `args` (args[0] its path), its standard output and error in
// `output`; ready once it has printed "PORT <n>". Stopped when the object goes. Throws
// std::runtime_error when it ends or stays silent instead.
class EmulatorProcess {
public:
    EmulatorProcess(const std::vector<std::string>& args, const std::filesystem::path& output);

    void Stop() { m_process.Stop(); }
    // "https://localhost:<port>"
    std::string Url() const;
    // The CPU time (user and system) the emulator has spent so far, in seconds.
    double CpuSeconds() const;
    // The HTTP requests it answered in its life, from the "REQUESTS <n>" it prints when it
    // stops (stops it first). Throws std::runtime_error when it printed none.
    long StopAndCountRequests();

private:
    process::ServerProcess m_process;
    std::filesystem::path m_output;
};

}  // namespace velmoran::bench
