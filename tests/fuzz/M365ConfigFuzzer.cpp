// microsoft365.conf as its owner may have written it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/graph/M365Config.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// The directory is made and narrowed to its owner once, on the first call; later inputs reuse the
// same file.
std::filesystem::path ConfigFile() {
    static const std::filesystem::path file = [] {
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("velmoran-fuzz-m365-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        return dir / "microsoft365.conf";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = ConfigFile();
    {
        // The inner block closes the stream, so the bytes are flushed before the file is loaded.
        // Truncating keeps the tail of a longer earlier input out of a shorter one.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Set explicitly to 0600, so the mode does not depend on the process's umask.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string error;
    (void)velmoran::graph::LoadM365Config(file, error);
    return 0;
}
