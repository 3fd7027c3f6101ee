// The profile store's file: whatever it holds parses or is refused, and what is written back
// reads back the same.
#include <string>

#include "platform/messaging/ProfileStore.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmoran::messaging::ProfileData parsed;
    if (FAILED(velmoran::messaging::ParseProfiles(std::string(velmoran::fuzz::AsText(data, size)),
                                                  parsed)))
        return 0;
    const std::string written = velmoran::messaging::FormatProfiles(parsed);
    velmoran::messaging::ProfileData again;
    Require(SUCCEEDED(velmoran::messaging::ParseProfiles(written, again)),
            "a written store does not parse");
    Require(velmoran::messaging::FormatProfiles(again) == written,
            "a written store reads back otherwise");
    return 0;
}
