#include "cli/PasswordSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/com/Secret.h"
#include "platform/com/WideString.h"

namespace velmoran::cli {

namespace {

// Longer than any password a directory takes; a bigger file is not a password file.
constexpr std::size_t kMaxPasswordBytes = 1024;

// Reads up to kMaxPasswordBytes + 1 bytes, until the end or the first line feed.
bool ReadFirstLine(int fd, std::string& line, std::string& error) {
    line.reserve(kMaxPasswordBytes + 1);
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0 || c == '\n') break;
        if (line.size() == kMaxPasswordBytes) {
            error = "longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
            return false;
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

PasswordRead FromLine(std::string& line, const std::string& source) {
    PasswordRead read;
    if (line.empty()) {
        read.error = source + " holds no password";
    } else if (line.find('\0') != std::string::npos) {
        read.error = source + " holds a NUL character";
    } else {
        read.password = AnsiToWideSecret(line);
        read.ok = true;
    }
    WipeString(line);
    return read;
}

// The prompt is a courtesy to a person at the terminal: a failed write changes nothing.
void Prompt(std::string_view text) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    static_cast<void>(written);
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

PasswordRead ReadPasswordFile(const std::string& path) {
    PasswordRead read;
    const std::string named = "password file " + path;
    // O_NONBLOCK: a FIFO put in the file's place must not hang the run before it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        read.error = "cannot open " + named + ": " + std::strerror(errno);
        return read;
    }
    struct stat st {};
    std::string line;
    std::string why;
    if (::fstat(fd, &st) != 0) {
        read.error = "cannot read " + named + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        read.error = named + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        read.error = named + " belongs to uid " + std::to_string(st.st_uid) +
                     ", not to the user running the scan (uid " + std::to_string(::geteuid()) + ")";
    } else if ((st.st_mode & 077) != 0) {
        read.error = named + " is open to other users (mode " + Octal(st.st_mode) +
                     "); make it readable by its owner only (chmod 600)";
    } else if (!ReadFirstLine(fd, line, why)) {
        read.error = "cannot read " + named + ": " + why;
        WipeString(line);
    } else {
        read = FromLine(line, named);
    }
    ::close(fd);
    return read;
}

PasswordRead ReadPasswordStream(int fd) {
    std::string line;
    std::string why;
    // Typed at a terminal, the password is not shown.
    termios saved{};
    const bool terminal = ::isatty(fd) == 1 && ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        Prompt("Password: ");
    }
    const bool gotLine = ReadFirstLine(fd, line, why);
    if (terminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        Prompt("\n");
    }
    if (!gotLine) {
        WipeString(line);
        PasswordRead read;
        read.error = "cannot read the password from standard input: " + why;
        return read;
    }
    return FromLine(line, "standard input");
}

}  // namespace velmoran::cli
