#pragma once
// The proxy libcurl takes for an https:// address from the environment, as libcurl reads it:
// https_proxy (or HTTPS_PROXY), else all_proxy (or ALL_PROXY), unless no_proxy (or NO_PROXY)
// names the host ("*" for every host, a host or a domain, with or without its leading dot).
// A failure that happened through a proxy names it, since the proxy may be its cause.

#include <string>
#include <string_view>

namespace velmoran::http {

// The proxy `url` goes through, without any user or password written into it; empty when none.
std::string ProxyFor(std::string_view url);

}  // namespace velmoran::http
