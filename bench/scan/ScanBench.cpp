// A whole headless scan of a generated organisation (directory on a private slapd, server
// database on disk), against the sum of its two raw baselines measured in the same run:
// ldapsearch with the scan's filter and attributes, paged, on the same server, and one SQLite
// query per mailbox that reads the same facts the scan reads. Also the scan's memory at 25,000
// and 100,000 mailboxes, which should grow in proportion.

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/RawServerReading.h"
#include "platform/com/WideString.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "scan/MailboxScan.h"
#include "tools/dirserver/DirServer.h"
#include "tools/orggen/OrgGen.h"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kPassword = "Bench-Secret-1";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_scan: %s\n", what.c_str());
    std::exit(1);
}

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in MiB. The high-water mark, unlike the
// rusage maximum, is reset by ResetPeakRss, so it measures one phase.
double StatusMb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

// One generated organisation served by its own slapd and server database.
class Organisation {
public:
    Organisation(std::size_t size, const std::filesystem::path& home) {
        velmoran::orggen::Options options;
        options.seed = 7;
        options.size = size;
        options.server = kHost;
        options.adminPassword = kPassword;
        velmoran::dirserver::Options dirOptions;
        {
            const auto org = velmoran::orggen::Build(options);
            const auto expected = velmoran::orggen::Expected(org);
            m_expected = {expected.ost.size(), expected.nonOst.size(), expected.errors.size()};
            std::filesystem::remove_all(home / "servers");
            std::filesystem::create_directories(home / "servers");
            m_serverFile = home / "servers" / *velmoran::messaging::ServerFileName(kHost);
            std::string error;
            if (!velmoran::orggen::WriteServerDatabase(org, m_serverFile, error)) Fail(error);
            std::ostringstream ldif;
            velmoran::orggen::WriteLdif(org, options, ldif);
            dirOptions.ldif = ldif.str();
        }
        m_server = std::make_unique<velmoran::dirserver::DirServer>(std::move(dirOptions));
        ::setenv("LDAPTLS_CACERT", m_server->CaFile().c_str(), 1);
    }

    // One scan, end to end: directory, logon, default store, every mailbox, teardown.
    void Scan(std::vector<std::string>* mailboxes = nullptr) {
        CMailboxScan scan;
        scan.SetCredentials(AnsiToWide(m_server->HostPort()), u"VELMORAN\\administrator",
                            AnsiToWide(kPassword));
        scan.Run();
        const std::vector<std::size_t> got = {scan.m_arrOst.size(), scan.m_arrNonOst.size(),
                                              scan.m_arrErrors.size()};
        if (got != m_expected) Fail("the scan's lists differ from the generator's");
        if (mailboxes) {
            for (const auto& dn : scan.m_arrMailboxes) mailboxes->push_back(WideToAnsi(dn));
        }
    }

    void LdapSearch() {
        const int rc = velmoran::dirserver::RunProgram(
            {"/usr/bin/ldapsearch", "-LLL", "-ZZ", "-x", "-H", "ldap://" + m_server->HostPort(),
             "-D", "uid=administrator,ou=People," + m_server->BaseDn(), "-w", kPassword, "-b",
             m_server->BaseDn(), "-E", "pr=1000/noprompt",
             "(&(mailnickname=*)(objectCategory=person))", "cn", "legacyExchangeDN",
             "msExchHideFromAddressLists"});
        if (rc != 0) Fail("ldapsearch failed (" + std::to_string(rc) + ")");
    }

    // The facts the scan reads of each mailbox, one query a mailbox.
    void RawSqlite(const std::vector<std::string>& mailboxes) {
        velmoran::bench::RawServerReading reading(m_serverFile);
        if (!reading.Ready()) Fail("the raw reading could not open the server database");
        if (reading.CountOfflineStores(mailboxes) == 0)
            Fail("the raw reading found no offline store");
    }

private:
    std::vector<std::size_t> m_expected;
    std::filesystem::path m_serverFile;
    std::unique_ptr<velmoran::dirserver::DirServer> m_server;
};

// The memory a scan adds to the process: its peak above what the process held before it.
// Freed heap is handed back first, so that the scan cannot hide in what earlier phases left.
double ScanGrowthMb(Organisation& org, double* peak = nullptr) {
    malloc_trim(0);
    const double before = StatusMb("VmRSS:");
    ResetPeakRss();
    org.Scan();
    const double high = StatusMb("VmHWM:");
    if (peak) *peak = high;
    return high - before;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/velmoran-scanbench-XXXXXX";
    if (!::mkdtemp(pattern)) Fail("mkdtemp");
    const std::filesystem::path home = pattern;
    ::setenv("VELMORAN_MAPI_HOME", home.c_str(), 1);
    // The benchmarks serve their Exchange servers from emulated databases.
    ::setenv("VELMORAN_EMULATED_SERVERS", "1", 1);
    velmoran::messaging::RegisterEmulatedTransport();

    double growth25k = 0;
    {
        Organisation small(25000, home);
        small.Scan();  // warms the server and the file cache
        growth25k = ScanGrowthMb(small);
    }

    Organisation org(100000, home);
    std::vector<std::string> mailboxes;
    org.Scan(&mailboxes);  // warm-up, and the mailboxes for the raw reading
    double peak = 0;
    const double growth100k = ScanGrowthMb(org, &peak);

    // Alternating rounds, so that load from elsewhere on the machine falls on every side.
    double scan = 1e9, ldap = 1e9, raw = 1e9;
    for (int round = 0; round < 3; ++round) {
        scan = std::min(scan, velmoran::bench::BestSeconds(1, [&] { org.Scan(); }));
        ldap = std::min(ldap, velmoran::bench::BestSeconds(1, [&] { org.LdapSearch(); }));
        raw = std::min(raw, velmoran::bench::BestSeconds(1, [&] { org.RawSqlite(mailboxes); }));
    }
    std::filesystem::remove_all(home);

    std::printf(
        "scan of %zu visible mailboxes: %.3f s; ldapsearch %.3f s + raw sqlite %.3f s = %.3f s\n",
        mailboxes.size(), scan, ldap, raw, ldap + raw);
    std::printf("scan memory growth: %.1f MiB at 25k, %.1f MiB at 100k\n", growth25k, growth100k);
    velmoran::bench::PrintRatio("scan_100k_vs_baselines", scan / (ldap + raw), 1.5);
    velmoran::bench::PrintRatio("scan_memory_100k_vs_25k", growth100k / growth25k, 4.4);
    velmoran::bench::PrintPeakRss("scan_100k", peak);
    return 0;
}
