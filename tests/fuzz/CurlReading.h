#pragma once
// libcurl's own reading of an address, which the fuzz targets hold the product's rules against.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace velmoran::fuzz {

class CurlReading {
public:
    // Nothing when libcurl refuses the address.
    static std::optional<CurlReading> Of(const std::string& url) {
        CurlReading reading;
        if (curl_url_set(reading.m_url.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
            return std::nullopt;
        return reading;
    }

    // The part as libcurl gives it; empty when there is none.
    std::string Part(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(m_url.get(), part, &text, flags) != CURLUE_OK || text == nullptr)
            return {};
        std::string value = text;
        curl_free(text);
        return value;
    }

private:
    CurlReading() = default;
    struct Cleanup {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };
    std::unique_ptr<CURLU, Cleanup> m_url{curl_url()};
};

}  // namespace velmoran::fuzz
