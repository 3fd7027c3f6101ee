#pragma once
// A count of mailboxes in a message, written as the window writes its counts: digits grouped
// by threes with the user's separator ("4,038"; the locale's own where it has one), so that a
// message and the status line beside it read alike.

#include <cstddef>
#include <string>

std::u16string CountText(std::size_t count);
