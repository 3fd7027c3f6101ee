/*
 * Sets up what a benchmark needs to talk to an emulator over HTTPS, then runs the emulator as a
 * child process and takes figures from it. The child's output goes to a file, which is read back
 * for the request count once the process has stopped. CPU time comes from /proc, so it has to be
 * asked for while the child still exists.
 */
#include "bench/EmulatorProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tools/process/Spawn.h"

namespace velmoran::bench {

namespace {

namespace fs = std::filesystem;

// Long enough for an emulator that reads a hundred thousand users before it listens.
constexpr std::chrono::seconds kStartLimit{30};

process::ChildSetup OutputTo(const fs::path& output) {
    process::ChildSetup setup;
    setup.log = output;
    setup.dieWithParent = true;
    return setup;
}

}  // namespace

RunDirectory::RunDirectory(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer;
    // afterwards pattern holds the real name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
    m_path = pattern;
}

RunDirectory::~RunDirectory() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(m_path, ec);
}

void MakeCertificate(const fs::path& dir) {
    process::ChildSetup setup;
    setup.log = dir / "openssl.log";
    const pid_t pid = process::Spawn(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
         (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"},
        setup);
    // Waiting here means both files are complete before SSL_CERT_FILE points at the certificate.
    if (process::WaitForExit(pid) != 0) throw std::runtime_error("openssl failed");
    ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
}

std::string RandomSecret() {
    std::random_device rd;
    return "bench-" + std::to_string(rd()) + std::to_string(rd());
}

void WritePrivate(const fs::path& file, const std::string& text) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing explicitly brings out a write error that the stream's destructor would swallow.
        if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    }
    if (::chmod(file.c_str(), 0600) != 0) throw std::runtime_error("chmod " + file.string());
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args, const fs::path& output)
    : m_process(args, OutputTo(output), kStartLimit), m_output(output) {}

double EmulatorProcess::CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(m_process.Pid()) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // i follows the kernel's field numbers: 3 to 13 are read and dropped, 14 and 15 are summed.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    // At 100 ticks per second, 250 ticks give 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long EmulatorProcess::StopAndCountRequests() {
    m_process.Stop();
    std::ifstream in(m_output);
    long count = -1;
    for (std::string line; std::getline(in, line);) {
        // The prefix is nine characters long, so "REQUESTS 1200" yields 1200. A later match
        // replaces an earlier one, and -1 keeps a missing line distinct from a count of zero.
        if (line.starts_with("REQUESTS ")) count = std::stol(line.substr(9));
    }
    if (count < 0) throw std::runtime_error("the emulator printed no request count");
    return count;
}

std::string EmulatorProcess::Url() const {
    // The host is localhost because the certificate from MakeCertificate names it.
    return "https://localhost:" + std::to_string(m_process.Port());
}

}  // namespace velmoran::bench
