#pragma once
// What every fuzz target needs from libFuzzer's raw bytes: the bytes as text, cut into fields
// at NUL bytes, and a failed property that stops the run where the fuzzer can keep the input.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: one field each, empty ones included.
inline std::vector<std::string> Fields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\0', start);
        fields.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// A property that must hold for every input; abort() makes libFuzzer keep the input as a crash.
inline void Require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

// A host in one spelling: an IPv6 literal in brackets as inet_ntop writes it ("[::0]" and
// "[::]" are one address); anything else as it is.
inline std::string OneSpelling(const std::string& host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
    in6_addr address{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return host;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return "[" + std::string(text) + "]";
}

}  // namespace velmoran::fuzz
