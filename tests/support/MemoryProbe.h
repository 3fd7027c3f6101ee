#pragma once
// The test side of velmoran-scan-memory-probe (tests/cli/MemoryProbe.cpp): the secrets to look
// for, written masked so that the probe never holds them in the clear, and the copies it found.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::testing {

// A sanitizer's allocator keeps freed blocks in quarantine, untouched, and reserves terabytes of
// shadow memory: what a run leaves is a question for the program's own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kProbeApplies = false;
#else
inline constexpr bool kProbeApplies = true;
#endif

// "<name> <hex of the bytes XOR 0xA5>" per secret; the file for $VELMORAN_MEMORY_PROBE.
inline void WriteProbeNeedles(const std::filesystem::path& file,
                              const std::vector<std::pair<std::string, std::string>>& secrets) {
    std::ofstream out(file);
    for (const auto& [name, bytes] : secrets) {
        out << name << ' ';
        for (const unsigned char c : bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(c ^ 0xA5));
            out << hex;
        }
        out << '\n';
    }
}

// The bytes of an ASCII text as UTF-16LE, as the window's fields and the directory's wide
// strings hold it.
inline std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The base64url of `text` up to its last whole group of three bytes: the characters any
// base64url encoding that begins with `text` begins with.
inline std::string Base64UrlPrefix(const std::string& text) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i + 3 <= text.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) |
                           static_cast<unsigned char>(text[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    return out;
}

struct ProbeResult {
    bool probed = false;             // the probe ran to its end
    std::vector<std::string> found;  // "<name> <mapping>+<offset>"
};

// What the probe printed on its standard output (`output`, other lines mixed in).
inline ProbeResult ReadProbeOutput(const std::string& output) {
    ProbeResult result;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const std::size_t found = line.find("FOUND ");
        if (found != std::string::npos) result.found.push_back(line.substr(found + 6));
        if (line.find("PROBED ") != std::string::npos) result.probed = true;
    }
    return result;
}

}  // namespace velmoran::testing
