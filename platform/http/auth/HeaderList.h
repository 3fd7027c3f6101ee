#pragma once
// The header lines of one request as libcurl takes them (a curl_slist, each line copied), each
// line wiped before the list is freed: an Authorization line never outlives its request in a
// freed block.

#include <string_view>

#include <curl/curl.h>

#include "platform/com/Secret.h"

namespace velmoran::http::auth {

class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { Clear(); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    // Adds "name: value"; false, adding nothing, when the value is empty or holds a line break
    // (a value from outside may not end its line and start another header).
    bool Add(std::string_view name, std::string_view value);
    // Adds a line as it is ("Expect:").
    void AddLine(const char* line);

    curl_slist* Get() const { return m_list; }
    void Clear() noexcept;

private:
    curl_slist* m_list = nullptr;
};

}  // namespace velmoran::http::auth
