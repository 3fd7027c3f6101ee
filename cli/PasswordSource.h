#pragma once
// Where a scheduled run's password comes from: a file only its owner can read, or standard
// input. Nothing else: arguments and the environment are readable by other users of the
// machine.

#include <string>

#include "platform/com/Secret.h"

namespace velmoran::cli {

struct PasswordRead {
    bool ok = false;
    WideSecret password;
    // When not ok: why, in one line, naming the file.
    std::string error;
};

// The first line of `path`. Refused: anything but a regular file, a file another user owns, a
// file its group or others may read or write, an empty or overlong one.
PasswordRead ReadPasswordFile(const std::string& path);

// The first line of the open descriptor (standard input).
PasswordRead ReadPasswordStream(int fd);

}  // namespace velmoran::cli
