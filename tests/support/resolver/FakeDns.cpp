#include "tests/support/resolver/FakeDns.h"
#include "tests/support/EnvironmentVariables.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmoran::testing {

namespace {

constexpr const char* kWrapperLibrary = "libresolv_wrapper.so";
constexpr const char* kHostsWrapperLibrary = "libnss_wrapper.so";

bool MapsContain(const std::string& needle) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Where the process's calls to `symbol` go.
std::string ProviderOf(const char* symbol) {
    void* address = ::dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

// LOCALDOMAIN's value for `domains`. An empty LOCALDOMAIN would let the resolver fall back to
// the machine's own search list; "." is a list of nothing.
std::string LocalDomain(const std::vector<std::string>& domains) {
    std::string list;
    for (const std::string& domain : domains) {
        if (!list.empty()) list += ' ';
        list += domain;
    }
    return list.empty() ? "." : list;
}

// The search list a resolver state made now gets, as LOCALDOMAIN would spell it.
std::string SearchListInEffect() {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return "(the resolver did not initialise)";
    std::vector<std::string> domains;
    for (int i = 0; i < MAXDNSRCH && state.dnsrch[i] != nullptr; ++i) {
        if (std::strcmp(state.dnsrch[i], ".") != 0) domains.emplace_back(state.dnsrch[i]);
    }
    res_nclose(&state);
    return LocalDomain(domains);
}

}  // namespace

std::string ResolverWrapperProblem() {
    if (!MapsContain(kWrapperLibrary)) {
        return "libresolv_wrapper.so is not loaded: run this test through ctest, which preloads "
               "it";
    }
    // res_ninit and res_nclose are macros for these names in <resolv.h>.
    for (const char* symbol : {"res_nquery", "__res_ninit", "__res_nclose"}) {
        const std::string provider = ProviderOf(symbol);
        if (provider.find(kWrapperLibrary) == std::string::npos) {
            return std::string(symbol) + " resolves to '" + provider + "', not to the wrapper";
        }
    }
    // Should a name ever miss the records file, the wrapper asks the name servers of this file
    // instead of the machine's: it must name the loopback address only.
    const auto conf = GetEnv("RESOLV_WRAPPER_CONF");
    if (!conf) return "RESOLV_WRAPPER_CONF is not set";
    std::ifstream file(*conf);
    if (!file) return "RESOLV_WRAPPER_CONF names an unreadable file: " + *conf;
    std::string line;
    int servers = 0;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        words >> keyword >> address;
        if (keyword != "nameserver") continue;
        if (address.rfind("127.", 0) != 0) return "RESOLV_WRAPPER_CONF names " + address;
        ++servers;
    }
    if (servers == 0) return "RESOLV_WRAPPER_CONF names no name server";
    return {};
}

std::string HostsWrapperProblem() {
    if (!MapsContain(kHostsWrapperLibrary)) return "libnss_wrapper.so is not loaded";
    for (const char* symbol : {"getaddrinfo", "gethostbyname"}) {
        const std::string provider = ProviderOf(symbol);
        if (provider.find(kHostsWrapperLibrary) == std::string::npos) {
            return std::string(symbol) + " resolves to '" + provider + "', not to nss_wrapper";
        }
    }
    const auto hosts = GetEnv("NSS_WRAPPER_HOSTS");
    if (!hosts) return "NSS_WRAPPER_HOSTS is not set";
    if (!std::ifstream(*hosts)) return "NSS_WRAPPER_HOSTS names an unreadable file: " + *hosts;
    return {};
}

FakeDns::FakeDns()
    : m_previousHosts(GetEnv("RESOLV_WRAPPER_HOSTS")), m_previousSearch(GetEnv("LOCALDOMAIN")) {
    Write();
    // Only set, not confirmed: confirming makes the resolver read it, and a test may still
    // want another list.
    ::setenv("LOCALDOMAIN", LocalDomain({"example.test"}).c_str(), 1);
}

FakeDns::~FakeDns() {
    RestoreEnv("RESOLV_WRAPPER_HOSTS", m_previousHosts);
    RestoreEnv("LOCALDOMAIN", m_previousSearch);
}

FakeDns& FakeDns::Srv(const std::string& name, const std::string& target, int port, int priority,
                      int weight) {
    m_lines += "SRV " + name + " " + target + " " + std::to_string(port) + " " +
               std::to_string(priority) + " " + std::to_string(weight) + "\n";
    Write();
    return *this;
}

FakeDns& FakeDns::A(const std::string& name, const std::string& address) {
    m_lines += "A " + name + " " + address + "\n";
    Write();
    return *this;
}

bool FakeDns::SetSearchList(const std::vector<std::string>& domains) {
    const std::string wanted = LocalDomain(domains);
    ::setenv("LOCALDOMAIN", wanted.c_str(), 1);
    const std::string inEffect = SearchListInEffect();
    if (inEffect == wanted) return true;
    ADD_FAILURE() << "the resolver's search list is '" << inEffect << "', not '" << wanted
                  << "': glibc reads LOCALDOMAIN at the process's first lookup only, so a test "
                     "that sets its own list must set it before any lookup, in a process of its "
                     "own (ctest runs each test so)";
    return false;
}

void FakeDns::Write() {
    const auto path = m_dir / "hosts";
    WriteFileBytes(path, m_lines);
    ::setenv("RESOLV_WRAPPER_HOSTS", path.c_str(), 1);
}

void ResolverTest::SetUp() {
    const std::string problem = ResolverWrapperProblem();
    ASSERT_TRUE(problem.empty()) << "refusing to look names up without the resolver wrapper: "
                                 << problem;
}

}  // namespace velmoran::testing
