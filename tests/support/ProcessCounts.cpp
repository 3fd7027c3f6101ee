#include "tests/support/ProcessCounts.h"

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace velmoran::testing {

namespace {

// The entries of a /proc folder; with `socketsOnly`, only the links to a socket.
std::size_t CountEntries(const char* dir, bool socketsOnly) {
    std::size_t n = 0;
    DIR* d = opendir(dir);
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (socketsOnly) {
            char target[256] = {};
            const std::string path = std::string(dir) + "/" + e->d_name;
            const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
            if (len <= 0 || std::string(target).rfind("socket:", 0) != 0) continue;
        }
        ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

std::size_t ThreadCount() {
    return CountEntries("/proc/self/task", false);
}

std::size_t SocketCount() {
    return CountEntries("/proc/self/fd", true);
}

}  // namespace velmoran::testing
