// velmoran-scan as built for a test of what a run leaves in memory: the program's own main, then,
// once it has returned (every scan object gone), a search of the process's writable memory for
// the secrets named in $VELMORAN_MEMORY_PROBE (a file of lines "<name> <hex>", each secret's bytes
// XORed with 0xA5, so that the probe never holds one in the clear). Reads /proc/self/maps and
// /proc/self/mem; prints one line "FOUND <name> <mapping>" per copy, then "PROBED <bytes>", on
// standard output, and exits with the program's status.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int VelmoranScanMain(int argc, char** argv);

namespace {

constexpr unsigned char kMask = 0xA5;

struct Needle {
    std::string name;
    std::vector<unsigned char> masked;
};

std::vector<Needle> ReadNeedles(const char* file) {
    std::vector<Needle> needles;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Needle n;
        std::string hex;
        if (!(fields >> n.name >> hex) || hex.size() % 2 != 0) continue;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            n.masked.push_back(
                static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        if (!n.masked.empty()) needles.push_back(std::move(n));
    }
    return needles;
}

struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string what;
};

std::vector<Mapping> WritableMappings() {
    std::vector<Mapping> out;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, path);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        const std::size_t dash = range.find('-');
        Mapping m;
        m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        const std::size_t start = path.find_first_not_of(' ');
        m.what = start == std::string::npos ? "[anonymous]" : path.substr(start);
        out.push_back(m);
    }
    return out;
}

bool Matches(const unsigned char* at, const Needle& n) {
    for (std::size_t i = 0; i < n.masked.size(); ++i)
        if (static_cast<unsigned char>(at[i] ^ kMask) != n.masked[i]) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = VelmoranScanMain(argc, argv);
    const char* file = std::getenv("VELMORAN_MEMORY_PROBE");
    if (!file) return status;
    const std::vector<Needle> needles = ReadNeedles(file);
    // The program made itself undumpable, which also closes /proc/self/mem to a user who is not
    // root; the run is over, so the probe opens it again.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        std::printf("PROBE-FAILED cannot open /proc/self/mem: %s\n", std::strerror(errno));
        return status;
    }
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t longest = 0;
    for (const Needle& n : needles) longest = std::max(longest, n.masked.size());
    // The chunk is a mapping of its own, passed over below, so that what it read is not found
    // again.
    void* raw =
        mmap(nullptr, kChunk + longest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* chunk = static_cast<unsigned char*>(raw);
    const auto own = reinterpret_cast<std::uintptr_t>(raw);
    std::uintmax_t probed = 0;
    for (const Mapping& m : WritableMappings()) {
        // Passed over: the chunk itself, and reservations far beyond any heap (a sanitizer's
        // shadow memory).
        if (m.begin <= own && own < m.end) continue;
        if (m.end - m.begin > (std::uintptr_t{1} << 30)) continue;
        for (std::uintptr_t at = m.begin; at < m.end; at += kChunk) {
            const std::size_t want = std::min<std::uintptr_t>(kChunk + longest, m.end - at);
            const ssize_t got = pread(mem, chunk, want, static_cast<off_t>(at));
            if (got <= 0) break;
            probed += static_cast<std::uintmax_t>(std::min<ssize_t>(got, kChunk));
            const std::size_t starts = std::min<std::size_t>(static_cast<std::size_t>(got), kChunk);
            for (const Needle& n : needles) {
                const unsigned char first = n.masked[0] ^ kMask;
                for (std::size_t i = 0; i < starts; ++i) {
                    if (chunk[i] != first || i + n.masked.size() > static_cast<std::size_t>(got))
                        continue;
                    if (!Matches(chunk + i, n)) continue;
                    // What stands before the copy, printable bytes only, tells whose it is
                    // ("Authorization: Bearer ", "client_secret=").
                    std::string before;
                    for (std::size_t k = i >= 160 ? i - 160 : 0; k < i; ++k)
                        before +=
                            chunk[k] >= 0x20 && chunk[k] < 0x7F ? static_cast<char>(chunk[k]) : '.';
                    std::printf("FOUND %s %s+0x%zx after \"%s\"\n", n.name.c_str(), m.what.c_str(),
                                static_cast<std::size_t>(at - m.begin + i), before.c_str());
                }
            }
        }
    }
    std::printf("PROBED %ju\n", probed);
    std::memset(chunk, 0, kChunk + longest);
    return status;
}
