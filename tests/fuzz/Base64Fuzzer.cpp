// Base64 as the EWS answers carry it and base64url as the client assertion writes it, held
// against OpenSSL's encoder.
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "platform/com/Text.h"
#include "platform/graph/ClientAssertion.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

namespace {

std::string OpensslBase64(const std::uint8_t* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = velmoran::fuzz::AsText(data, size);

    // Any text: decoded or refused, never more bytes than its symbols can carry.
    if (const auto decoded = velmoran::DecodeBase64(text)) {
        Require(decoded->size() <= text.size() * 3 / 4, "decoded longer than its text allows");
    }

    // The input as bytes: what OpenSSL encodes decodes back to it.
    const std::string encoded = OpensslBase64(data, size);
    const auto back = velmoran::DecodeBase64(encoded);
    Require(back.has_value() && *back == text, "OpenSSL's base64 does not decode back");

    // base64url is the same symbols with '-' and '_', and no padding.
    std::string url = encoded;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    url.erase(url.find_last_not_of('=') + 1);
    Require(velmoran::graph::Base64Url(data, size) == url, "base64url differs from OpenSSL's");
    return 0;
}
