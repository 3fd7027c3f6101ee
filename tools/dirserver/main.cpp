// velmoran-dirserver: starts a private directory server with the entries of an LDIF file, prints
// where it listens, and runs until it gets SIGINT or SIGTERM.
//
//   velmoran-dirserver DATA.ldif [--base DN] [--no-tls] [--dns NAME]... [--netbios NAME]
//
// --netbios NAME: the directory names its domain NAME, as Active Directory does (a crossRef).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/dirserver/DirServer.h"
#include "tools/process/Spawn.h"

namespace {
constexpr const char* kUsage =
    "usage: velmoran-dirserver DATA.ldif [--base DN] [--no-tls] [--dns NAME]... "
    "[--netbios NAME]\n";
}  // namespace

int main(int argc, char** argv) {
    velmoran::dirserver::Options options;
    std::string ldifPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-tls") {
            options.tls = false;
        } else if (arg == "--base" && i + 1 < argc) {
            options.baseDn = argv[++i];
        } else if (arg == "--dns" && i + 1 < argc) {
            options.dnsNames.emplace_back(argv[++i]);
        } else if (arg == "--netbios" && i + 1 < argc) {
            options.netBiosDomain = argv[++i];
        } else if (ldifPath.empty() && !arg.starts_with("-")) {
            ldifPath = arg;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (ldifPath.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::ifstream in(ldifPath, std::ios::binary);
    if (!in) {
        std::cerr << "velmoran-dirserver: cannot read " << ldifPath << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    options.ldif = text.str();

    // The signals are taken synchronously, so the server is stopped by its destructor.
    velmoran::process::BlockStopSignals();
    try {
        velmoran::dirserver::DirServer server(options);
        std::cout << "LDAP_PORT " << server.LdapPort() << "\n";
        std::cout << "LDAPS_PORT " << server.LdapsPort() << "\n";
        std::cout << "CA_FILE " << server.CaFile().string() << "\n";
        std::cout << "BASE_DN " << server.BaseDn() << "\n";
        std::cout << "SERVER " << server.HostPort() << std::endl;
        velmoran::process::WaitForStopSignal();
    } catch (const std::exception& e) {
        std::cerr << "velmoran-dirserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
