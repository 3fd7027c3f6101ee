// velmoran-orggen: writes a generated organisation (directory LDIF, server database, expected
// scan results) into a directory.
//   velmoran-orggen --seed N --size N --server NAME --out DIR [--mix KIND=SHARE,...]
//                   [--admin-password TEXT] [--localized SHARE]

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/orggen/OrgGen.h"

namespace {

constexpr const char* kUsage =
    "usage: velmoran-orggen --seed N --size N --server NAME --out DIR [--mix KIND=SHARE,...] "
    "[--admin-password TEXT] [--localized SHARE]\n"
    "  --localized: the share (0 to 1) of OST and non-OST mailboxes with a localized Top of\n"
    "  Information Store (German, French, Russian)\n"
    "kinds: ost nonost hidden notop cased noadmin rootfail hierfail duplicate nocn nolegacydn "
    "unicode\n";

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
        } else if (arg == "--localized") {
            char* end = nullptr;
            const double share = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(share >= 0 && share <= 1)) {
                std::cerr << "velmoran-orggen: --localized takes a share from 0 to 1\n";
                return 2;
            }
            options.localizedShare = share;
        } else if (arg == "--admin-password") {
            options.adminPassword = value;
        } else {
            std::cerr << "velmoran-orggen: bad argument " << arg << " " << value << "\n" << kUsage;
            return 2;
        }
    }
    if (!haveSeed || !haveSize || !haveServer || out.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string error;
    if (!velmoran::orggen::Generate(options, out, error)) {
        std::cerr << "velmoran-orggen: " << error << "\n";
        return 1;
    }
    std::cout << "organisation of " << options.size << " recipients for server " << options.server
              << " in " << out << "\n";
    return 0;
}
