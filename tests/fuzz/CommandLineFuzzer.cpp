// velmoran-scan's command line, its arguments cut at NUL bytes.
#include "cli/Options.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto command =
        velmoran::cli::ParseCommandLine(velmoran::fuzz::Fields(velmoran::fuzz::AsText(data, size)));
    Require(command.error.find('\n') == std::string::npos, "a usage error is more than one line");
    return 0;
}
