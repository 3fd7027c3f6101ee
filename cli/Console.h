#pragma once
// Standard error as the command's only window: whole lines for messages, and on a terminal one
// progress line rewritten in place. Every thread writes through one Console, so a message never
// lands inside a progress line. Where standard error is not a terminal (a log, cron's mail, the
// journal) every line starts with its local time in ISO 8601, so that a log read later says
// when each thing happened.

#include <mutex>
#include <string>

namespace velmoran::cli {

class Console {
public:
    explicit Console(int fd);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool IsTerminal() const { return m_terminal; }
    // Quiet: Status() writes nothing; the lines of Line() still go out.
    void SetQuiet(bool quiet) { m_quiet = quiet; }
    // One line; line breaks inside the text become blanks. On a terminal a shown progress line
    // is cleared first and drawn again after it.
    void Line(const std::string& text);
    // As Line(), with the time in front on a terminal as well: a line of the verbose trace.
    void Trace(const std::string& text);
    // On a terminal: replaces the progress line. Otherwise: a line of its own.
    void Status(const std::string& text);
    // On a terminal: removes the progress line for good.
    void EndStatus();

private:
    void Write(const std::string& bytes);
    void Put(const std::string& text, bool stamped);

    int m_fd;
    bool m_terminal;
    bool m_quiet = false;
    std::mutex m_mutex;
    std::string m_status;  // the progress line shown on the terminal, if any
};

}  // namespace velmoran::cli
