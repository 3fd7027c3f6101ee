#pragma once
// Standard error as the command's only window: whole lines for messages, and on a terminal one
// progress line rewritten in place. Every thread writes through one Console, so a message never
// lands inside a progress line.

#include <mutex>
#include <string>

namespace velmoran::cli {

class Console {
public:
    explicit Console(int fd);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool IsTerminal() const { return m_terminal; }
    // One line; line breaks inside the text become blanks. On a terminal a shown progress line
    // is cleared first and drawn again after it.
    void Line(const std::string& text);
    // On a terminal: replaces the progress line. Otherwise: a line of its own.
    void Status(const std::string& text);
    // On a terminal: removes the progress line for good.
    void EndStatus();

private:
    void Write(const std::string& bytes);

    int m_fd;
    bool m_terminal;
    std::mutex m_mutex;
    std::string m_status;  // the progress line shown on the terminal, if any
};

}  // namespace velmoran::cli
