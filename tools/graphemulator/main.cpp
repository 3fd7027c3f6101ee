// graph-emulator: serves the Microsoft identity platform's token endpoint and Microsoft Graph
// v1.0 over HTTPS on 127.0.0.1 from a server database and a tenant directory, prints
// "PORT <n>" once it listens, and runs until SIGINT or SIGTERM, then prints "REQUESTS <n>".
// The client secret is read from a file, never from the command line other processes can read.

#include <signal.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/graphemulator/GraphEmulator.h"
#include "tools/process/Spawn.h"

namespace {

constexpr const char* kUsage =
    "usage: graph-emulator --database FILE --cert PEM --key PEM [--port N]\n"
    "  --tenant-id GUID | --tenant-name NAME.onmicrosoft.com (or both) --client-id ID\n"
    "  [--client-secret-file FILE] [--client-certificate PEM] [--mail-domain D]... [--users FILE]\n"
    "  [--no-consent] [--token-lifetime S] [--throttle-first N] [--throttle-every N]\n"
    "  [--unavailable N] [--throttle-batches N] [--unavailable-batches N] [--retry-after S]\n"
    "  [--cut-batch N] [--delay MS] [--vanish-after N]\n"
    "  [--unavailable-tokens N] [--unavailable-token-every N] [--cut-tokens N]\n"
    "  [--users-page-size N] [--fail-users-page N] [--fail-users-page-mode 503|cut]\n"
    "  [--bad-next-link-page N] [--bad-next-link-mode elsewhere|back]\n"
    "  [--not-enabled-for ADDRESS]... [--access-denied-for ADDRESS]... [--reverse-batch]\n"
    "  [--request-log FILE]\n";

bool Number(const std::string& text, int& out, int min, int max) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return false;
    out = value;
    return true;
}

// The first line of the file, without its line end.
bool ReadSecret(const std::string& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in || !std::getline(in, out)) return false;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    velmoran::graphemulator::Options options;
    std::string secretFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        auto number = [&](int& out, int min, int max) {
            if (!hasValue || !Number(value, out, min, max)) return false;
            ++i;
            return true;
        };
        auto text = [&](auto& out) {
            if (!hasValue) return false;
            out = value;
            ++i;
            return true;
        };
        auto list = [&](std::vector<std::string>& out) {
            if (!hasValue) return false;
            out.push_back(value);
            ++i;
            return true;
        };
        constexpr int kMany = 1 << 30;
        bool ok = true;
        if (arg == "--no-consent") {
            options.noConsent = true;
        } else if (arg == "--reverse-batch") {
            options.reverseBatch = true;
        } else if (arg == "--port") {
            ok = number(options.port, 0, 65535);
        } else if (arg == "--token-lifetime") {
            ok = number(options.tokenLifetimeSeconds, 1, 86400);
        } else if (arg == "--throttle-first") {
            ok = number(options.throttleFirst, 0, kMany);
        } else if (arg == "--throttle-every") {
            ok = number(options.throttleEvery, 0, kMany);
        } else if (arg == "--unavailable") {
            ok = number(options.unavailableFirst, 0, kMany);
        } else if (arg == "--throttle-batches") {
            ok = number(options.throttleBatches, 0, kMany);
        } else if (arg == "--unavailable-batches") {
            ok = number(options.unavailableBatches, 0, kMany);
        } else if (arg == "--cut-batch") {
            ok = number(options.cutBatch, 0, kMany);
        } else if (arg == "--unavailable-tokens") {
            ok = number(options.unavailableTokens, 0, kMany);
        } else if (arg == "--unavailable-token-every") {
            ok = number(options.unavailableTokenEvery, 0, kMany);
        } else if (arg == "--cut-tokens") {
            ok = number(options.cutTokens, 0, kMany);
        } else if (arg == "--retry-after") {
            ok = number(options.retryAfterSeconds, 0, 3600);
        } else if (arg == "--delay") {
            ok = number(options.delayMs, 0, 3600 * 1000);
        } else if (arg == "--vanish-after") {
            ok = number(options.vanishAfter, 0, kMany);
        } else if (arg == "--users-page-size") {
            ok = number(options.graph.usersPageSize, 1, 999);
        } else if (arg == "--fail-users-page") {
            ok = number(options.failUsersPage, 0, kMany);
        } else if (arg == "--bad-next-link-page") {
            ok = number(options.badNextLinkPage, 0, kMany);
        } else if (arg == "--bad-next-link-mode") {
            ok = text(options.badNextLinkMode);
        } else if (arg == "--fail-users-page-mode") {
            ok = text(options.failUsersPageMode);
        } else if (arg == "--database") {
            ok = text(options.database);
        } else if (arg == "--cert") {
            ok = text(options.certFile);
        } else if (arg == "--key") {
            ok = text(options.keyFile);
        } else if (arg == "--tenant-id") {
            ok = text(options.tenantId);
        } else if (arg == "--tenant-name") {
            ok = text(options.tenantName);
        } else if (arg == "--client-id") {
            ok = text(options.clientId);
        } else if (arg == "--client-secret-file") {
            ok = text(secretFile);
        } else if (arg == "--client-certificate") {
            ok = text(options.clientCertificate);
        } else if (arg == "--mail-domain") {
            ok = list(options.mailDomains);
        } else if (arg == "--users") {
            ok = text(options.usersFile);
        } else if (arg == "--not-enabled-for") {
            ok = list(options.graph.notEnabledFor);
        } else if (arg == "--access-denied-for") {
            ok = list(options.graph.accessDeniedFor);
        } else if (arg == "--request-log") {
            ok = text(options.requestLog);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "graph-emulator: bad argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (options.database.empty() || options.certFile.empty() || options.keyFile.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    if (!secretFile.empty() && !ReadSecret(secretFile, options.clientSecret)) {
        std::cerr << "graph-emulator: cannot read a secret from " << secretFile << "\n";
        return 1;
    }

    // The signals are taken synchronously (every thread inherits the mask), so the server is
    // stopped by its destructor; a peer that goes away mid-answer must not end the process.
    velmoran::process::BlockStopSignals();
    signal(SIGPIPE, SIG_IGN);
    try {
        velmoran::graphemulator::Emulator emulator(std::move(options));
        std::cout << "PORT " << emulator.Port() << std::endl;
        velmoran::process::WaitForStopSignal();
        // For the benchmarks, which weigh the emulator's CPU against the requests it answered.
        std::cout << "REQUESTS " << emulator.Requests() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "graph-emulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
