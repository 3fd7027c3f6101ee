// velmoran-orggen: writes a generated organisation (directory LDIF, server database, expected
// scan results; for a cloud, what the Graph emulator serves) into a directory.
//   velmoran-orggen --seed N --size N --server NAME --out DIR [--mix KIND=SHARE,...]
//                   [--admin-password TEXT] [--localized SHARE] [--remote SHARE] [--tenant NAME]
//   velmoran-orggen --cloud-only --seed N --size N --out DIR [--mix ...] [--tenant NAME]

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/orggen/OrgGen.h"

namespace {

constexpr const char* kUsage =
    "usage: velmoran-orggen --seed N --size N --server NAME --out DIR [--mix KIND=SHARE,...] "
    "[--admin-password TEXT] [--localized SHARE] [--remote SHARE] [--tenant NAME]\n"
    "       velmoran-orggen --cloud-only --seed N --size N --out DIR [--mix KIND=SHARE,...] "
    "[--tenant NAME]\n"
    "  --localized: the share (0 to 1) of OST and non-OST mailboxes with a localized Top of\n"
    "  Information Store (German, French, Russian)\n"
    "  --remote: the share (0 to 1) of mailboxes in Exchange Online (a hybrid organisation);\n"
    "  they are written to cloud/server.sqlite and cloud/users.json for graph-emulator\n"
    "  --cloud-only: every mailbox in Exchange Online, no directory (cloud/ and the lists)\n"
    "  --tenant: NAME.onmicrosoft.com (lower-case letters and digits; default velmoran)\n"
    "kinds: ost nonost hidden notop cased noadmin rootfail hierfail duplicate nocn nolegacydn "
    "unicode\n";

// A share from 0 to 1, as the whole text.
bool ParseShare(const std::string& text, double& share) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0 && value <= 1)) return false;
    share = value;
    return true;
}

bool ParseCount(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velmoran::orggen::Options options;
    std::string out;
    bool haveSeed = false, haveSize = false, haveServer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cloud-only") {
            options.cloudOnly = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        const std::string value = argv[++i];
        std::uint64_t number = 0;
        std::string error;
        if (arg == "--seed" && ParseCount(value, number)) {
            options.seed = number;
            haveSeed = true;
        } else if (arg == "--size" && ParseCount(value, number) && number <= 10'000'000) {
            options.size = static_cast<std::size_t>(number);
            haveSize = true;
        } else if (arg == "--server" && !value.empty()) {
            options.server = value;
            haveServer = true;
        } else if (arg == "--out" && !value.empty()) {
            out = value;
        } else if (arg == "--mix") {
            if (!velmoran::orggen::ParseMix(value, options.mix, error)) {
                std::cerr << "velmoran-orggen: " << error << "\n";
                return 2;
            }
        } else if (arg == "--localized" || arg == "--remote") {
            if (!ParseShare(value,
                            arg == "--remote" ? options.remoteShare : options.localizedShare)) {
                std::cerr << "velmoran-orggen: " << arg << " takes a share from 0 to 1\n";
                return 2;
            }
        } else if (arg == "--tenant") {
            if (!velmoran::orggen::ValidTenantName(value)) {
                std::cerr << "velmoran-orggen: --tenant takes lower-case letters and digits\n";
                return 2;
            }
            options.tenant = value;
        } else if (arg == "--admin-password") {
            options.adminPassword = value;
        } else {
            std::cerr << "velmoran-orggen: bad argument " << arg << " " << value << "\n" << kUsage;
            return 2;
        }
    }
    // A cloud-only organisation has no server of its own, nor a share of remote mailboxes.
    const bool serverRight = options.cloudOnly ? !haveServer : haveServer;
    if (!haveSeed || !haveSize || !serverRight || out.empty() ||
        (options.cloudOnly && options.remoteShare > 0)) {
        std::cerr << kUsage;
        return 2;
    }
    std::string error;
    if (!velmoran::orggen::Generate(options, out, error)) {
        std::cerr << "velmoran-orggen: " << error << "\n";
        return 1;
    }
    if (options.cloudOnly) {
        std::cout << "cloud-only organisation of " << options.size << " users for tenant "
                  << options.tenant << ".onmicrosoft.com in " << out << "\n";
    } else {
        std::cout << "organisation of " << options.size << " recipients for server "
                  << options.server << " in " << out << "\n";
    }
    return 0;
}
