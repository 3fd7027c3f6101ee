#pragma once
// What this process holds open, read from /proc: for tests that prove a stopped or finished
// piece of work left no thread or socket behind.

#include <cstddef>

namespace velmoran::testing {

// The threads of this process.
std::size_t ThreadCount();
// The descriptors of this process that are sockets.
std::size_t SocketCount();

}  // namespace velmoran::testing
