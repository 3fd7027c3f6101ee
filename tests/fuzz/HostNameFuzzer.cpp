// The one host rule, held against libcurl's own reading of the address the transports build
// from an accepted host.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/com/HostName.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string CurlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string value = text;
    curl_free(text);
    return value;
}

}  // namespace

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
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    const std::string address = "https://" + text + "/EWS/Exchange.asmx";
    Require(curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK,
            "libcurl refuses an address built on an accepted host");
    Require(CurlPart(url.get(), CURLUPART_PORT).empty(), "libcurl reads a port into a bare host");
    std::string host = CurlPart(url.get(), CURLUPART_HOST);
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    Require(velmoran::fuzz::OneSpelling(host) == velmoran::fuzz::OneSpelling(bare),
            "libcurl reads another host than the rule accepted");
    return 0;
}
