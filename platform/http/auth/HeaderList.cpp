/*
 * Owns one curl_slist of header lines, from building them to overwriting and freeing them.
 */
#include "platform/http/auth/HeaderList.h"

#include <cstring>

namespace velmoran::http::auth {

bool HeaderList::Add(std::string_view name, std::string_view value) {
    if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) return false;
    // Built in wiping storage: the line may be an Authorization.
    Secret line;
    line.Reserve(name.size() + 2 + value.size());
    line.Append(name);
    line.Append(": ");
    line.Append(value);
    if (curl_slist* grown = curl_slist_append(m_list, line.c_str())) m_list = grown;
    return true;
}

void HeaderList::AddLine(const char* line) {
    // curl_slist_append returns null on failure and leaves the list as it was, so m_list takes
    // only a non-null result.
    if (curl_slist* grown = curl_slist_append(m_list, line)) m_list = grown;
}

void HeaderList::Clear() noexcept {
    for (curl_slist* node = m_list; node != nullptr; node = node->next) {
        if (node->data) WipeMemory(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(m_list);
    // Lets Clear run again without a double free, as when the destructor follows an explicit call.
    m_list = nullptr;
}

}  // namespace velmoran::http::auth
