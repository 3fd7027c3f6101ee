#pragma once
// The emulators' request log: one line a request, "<UTC time> <field> <field> ...", each field
// one word, appended and flushed at once so that a test reads every line written so far.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace velmoran::httpsserver {

// "2026-01-02T03:04:05Z", now.
std::string UtcTimestamp();

class RequestLog {
public:
    // Appends to `file` from now on (none: no log kept); throws std::runtime_error
    // ("cannot write <file>") when it cannot.
    void Open(const std::filesystem::path& file);
    // One line. Fields come from the client too: each is made one word (blanks and control
    // characters become '_', an empty field "-"), so that a line stays one line.
    void Write(const std::vector<std::string>& fields);

private:
    std::mutex m_mutex;
    std::ofstream m_out;
};

}  // namespace velmoran::httpsserver
