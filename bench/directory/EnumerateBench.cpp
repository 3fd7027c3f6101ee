// Enumerating a 100,000-mailbox directory: the scan's directory step against ldapsearch with
// the same filter, attributes and page size on the same server, both over StartTLS.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/com/WideString.h"
#include "scan/MailboxScan.h"
#include "tools/dirserver/DirServer.h"

namespace {

using velmoran::dirserver::Recipient;

constexpr int kMailboxes = 100000;
constexpr const char* kPassword = "Bench-Secret-1";
constexpr const char* kFilter = "(&(mailnickname=*)(objectCategory=person))";
// The attributes the scan asks for (scan/EnumerateMailboxes.cpp): each one is work for the
// server on every entry, whether the entry has it or not, so ldapsearch asks for the same.
constexpr const char* kScanAttributes[] = {
    "cn",   "legacyExchangeDN",           "msExchHideFromAddressLists",
    "mail", "msExchRecipientTypeDetails", "targetAddress"};

std::string Organisation(const std::string& base) {
    std::string ldif = velmoran::dirserver::LdifHeader(base);
    Recipient admin;
    admin.account = "administrator";
    admin.cn = "Administrator";
    admin.mailEnabled = false;
    admin.password = kPassword;
    ldif += velmoran::dirserver::LdifEntry(admin, base);
    ldif.reserve(static_cast<size_t>(kMailboxes) * 330);
    for (int i = 0; i < kMailboxes; ++i) {
        Recipient r;
        r.account = "user" + std::to_string(i);
        r.cn = "User " + std::to_string(i);
        r.legacyExchangeDN =
            "/o=Velmoran/ou=First Administrative Group/cn=Recipients/cn=" + r.account;
        if (i % 10 == 0) r.hidden = (i % 20 == 0);
        ldif += velmoran::dirserver::LdifEntry(r, base);
    }
    return ldif;
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace

int main() {
    velmoran::dirserver::Options options;
    options.ldif = Organisation(options.baseDn);
    velmoran::dirserver::DirServer server(std::move(options));
    ::setenv("LDAPTLS_CACERT", server.CaFile().c_str(), 1);

    const std::u16string host = AnsiToWide(server.HostPort());
    size_t found = 0;
    const auto enumerate = [&] {
        CMailboxScan scan;
        scan.SetCredentials(host, u"VELMORAN\\administrator", AnsiToWide(kPassword));
        if (!scan.EnumerateMailboxes()) {
            std::fprintf(stderr, "enumeration failed\n");
            std::exit(1);
        }
        found = scan.m_arrMailboxes.size();
    };
    const std::string url = "ldap://" + server.HostPort();
    const std::string bindDn = "uid=administrator,ou=People," + server.BaseDn();
    const auto ldapsearch = [&] {
        std::vector<std::string> command = {"/usr/bin/ldapsearch",
                                            "-LLL",
                                            "-ZZ",
                                            "-x",
                                            "-H",
                                            url,
                                            "-D",
                                            bindDn,
                                            "-w",
                                            kPassword,
                                            "-b",
                                            server.BaseDn(),
                                            "-E",
                                            "pr=1000/noprompt",
                                            kFilter};
        command.insert(command.end(), std::begin(kScanAttributes), std::end(kScanAttributes));
        const int rc = velmoran::dirserver::RunProgram(command);
        if (rc != 0) {
            std::fprintf(stderr, "ldapsearch failed (%d)\n", rc);
            std::exit(1);
        }
    };

    enumerate();  // warms the server's caches for both
    ResetPeakRss();
    // Alternating rounds, so that load from elsewhere on the machine falls on both sides.
    double ours = 1e9;
    double theirs = 1e9;
    double ownCpu = 0;
    double childCpu = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        const double ownBefore = CpuSeconds(RUSAGE_SELF);
        ours = std::min(ours, velmoran::bench::BestSeconds(1, enumerate));
        ownCpu += (CpuSeconds(RUSAGE_SELF) - ownBefore) / kRounds;
        const double childBefore = CpuSeconds(RUSAGE_CHILDREN);
        theirs = std::min(theirs, velmoran::bench::BestSeconds(1, ldapsearch));
        childCpu += (CpuSeconds(RUSAGE_CHILDREN) - childBefore) / kRounds;
    }
    const double peak = velmoran::bench::PeakRssMb();
    std::printf(
        "enumerate %zu visible of %d: %.3f s (client CPU %.3f s); ldapsearch: %.3f s (CPU %.3f "
        "s)\n",
        found, kMailboxes, ours, ownCpu, theirs, childCpu);
    velmoran::bench::PrintRatio("enumerate_100k_vs_ldapsearch", ours / theirs, 1.0);
    velmoran::bench::PrintPeakRss("enumerate_100k", peak);
    return 0;
}
