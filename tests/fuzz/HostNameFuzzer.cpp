// The one host rule, held against libcurl's own reading of the address the transports build
// from an accepted host.
#include <memory>
#include <string>

#include "platform/com/HostName.h"
#include "tests/fuzz/CurlReading.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(velmoran::fuzz::AsText(data, size));
    const bool name = velmoran::IsHostName(text);
    const velmoran::HostForm form = velmoran::FormOfHost(text);
    const std::string bare = velmoran::HostWithoutPort(text);
    Require(text.find('\0') == std::string::npos || form == velmoran::HostForm::Invalid,
            "a host with a NUL byte is accepted");
    Require(!name || form == velmoran::HostForm::Name, "a host name is not of the name form");
    if (form == velmoran::HostForm::Invalid) return 0;

    // An accepted host put into an https address is read by libcurl as that very host.
    const std::string address = "https://" + text + "/EWS/Exchange.asmx";
    const auto url = velmoran::fuzz::CurlReading::Of(address);
    Require(url.has_value(), "libcurl refuses an address built on an accepted host");
    Require(url->Part(CURLUPART_PORT).empty(), "libcurl reads a port into a bare host");
    const std::string host = velmoran::AsciiLower(url->Part(CURLUPART_HOST));
    Require(velmoran::fuzz::OneSpelling(host) == velmoran::fuzz::OneSpelling(bare),
            "libcurl reads another host than the rule accepted");
    return 0;
}
