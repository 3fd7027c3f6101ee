// The whole velmoran-scan command on a generated organisation of 100,000 mailboxes (directory
// on a private slapd, server database on disk), against the scan engine called in this process
// with the same inputs: the command adds its process start, its credential check, the progress
// line and the reports, which together should cost little beside the scan itself.
//
// The command finds the domain's controller through DNS; it runs with libresolv-wrapper and a
// record of its own, so that no name server is asked.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/com/WideString.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "scan/MailboxScan.h"
#include "tools/dirserver/DirServer.h"
#include "tools/orggen/OrgGen.h"
#include "tools/process/Spawn.h"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kPassword = "Bench-Secret-1";
constexpr std::size_t kSize = 100000;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_cli: %s\n", what.c_str());
    std::exit(1);
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) Fail("cannot write " + path.string());
}

}  // namespace

// An argument gives another size, for a quick check of the benchmark itself.
int main(int argc, char** argv) {
    char pattern[] = "/tmp/velmoran-clibench-XXXXXX";
    if (!::mkdtemp(pattern)) Fail("mkdtemp");
    const std::filesystem::path work = pattern;
    const std::filesystem::path home = work / "mapi";
    ::setenv("VELMORAN_MAPI_HOME", home.c_str(), 1);
    // The benchmarks serve their Exchange servers from emulated databases.
    ::setenv("VELMORAN_EMULATED_SERVERS", "1", 1);
    velmoran::messaging::RegisterEmulatedTransport();

    velmoran::orggen::Options options;
    options.seed = 7;
    options.size = argc > 1 ? std::stoul(argv[1]) : kSize;
    options.server = kHost;
    options.adminPassword = kPassword;
    velmoran::dirserver::Options dirOptions;
    {
        const auto org = velmoran::orggen::Build(options);
        std::filesystem::create_directories(home / "servers");
        std::string error;
        if (!velmoran::orggen::WriteServerDatabase(
                org, home / "servers" / *velmoran::messaging::ServerFileName(kHost), error))
            Fail(error);
        std::ostringstream ldif;
        velmoran::orggen::WriteLdif(org, options, ldif);
        dirOptions.ldif = ldif.str();
    }
    velmoran::dirserver::DirServer server(std::move(dirOptions));
    ::setenv("LDAPTLS_CACERT", server.CaFile().c_str(), 1);
    const std::string hostPort = server.HostPort();
    const std::string port = hostPort.substr(hostPort.rfind(':') + 1);

    WriteText(work / "resolv.conf", "nameserver 127.0.0.1\n");
    WriteText(work / "records", "SRV _ldap._tcp.dc._msdcs.VELMORAN 127.0.0.1 " + port + " 0 100\n");
    WriteText(work / "password", std::string(kPassword) + "\n");
    ::chmod((work / "password").c_str(), 0600);
    velmoran::process::ChildSetup child;
    child.environment = velmoran::process::EnvironmentWith(
        {"LD_PRELOAD=" VELMORAN_BENCH_RESOLV_WRAPPER,
         "RESOLV_WRAPPER_CONF=" + (work / "resolv.conf").string(),
         "RESOLV_WRAPPER_HOSTS=" + (work / "records").string(), "LOCALDOMAIN=bench.test"});
    child.log = work / "command.log";
    const std::vector<std::string> command = {VELMORAN_SCAN_PROGRAM,
                                              "--server",
                                              hostPort,
                                              "--user",
                                              "VELMORAN\\administrator",
                                              "--password-file",
                                              (work / "password").string(),
                                              "--output",
                                              (work / "reports").string()};

    std::size_t listed = 0;
    const auto engine = [&] {
        CMailboxScan scan;
        scan.SetCredentials(AnsiToWide(hostPort), u"VELMORAN\\administrator",
                            AnsiToWide(kPassword));
        scan.Run();
        listed = scan.m_arrMailboxes.size();
        if (scan.m_arrOst.empty()) Fail("the engine found no OST user");
    };
    const auto whole = [&] {
        const int status = velmoran::process::WaitForExit(velmoran::process::Spawn(command, child));
        // 4: completed, the generated mix's failing mailboxes on Errors.
        if (status != 0 && status != 4) {
            std::ifstream log(child.log);
            std::stringstream text;
            text << log.rdbuf();
            Fail("velmoran-scan ended with " + std::to_string(status) + ":\n" + text.str());
        }
    };
    engine();  // warms the server and the file cache
    whole();

    // Alternating rounds, so that load from elsewhere on the machine falls on both sides.
    double direct = 1e9, cli = 1e9;
    for (int round = 0; round < 3; ++round) {
        direct = std::min(direct, velmoran::bench::BestSeconds(1, engine));
        cli = std::min(cli, velmoran::bench::BestSeconds(1, whole));
    }
    std::filesystem::remove_all(work);

    std::printf("%zu mailboxes: velmoran-scan %.3f s, the engine in process %.3f s\n", listed, cli,
                direct);
    velmoran::bench::PrintRatio("cli_scan_100k_vs_engine", cli / direct, 1.10);
    return 0;
}
