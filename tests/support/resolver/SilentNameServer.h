#pragma once
// A name server that takes every query and answers none: the resolver wrapper sends this
// process's queries to it (no records file), and the resolver waits its time-out for each.

#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace velmoran::testing {

class SilentNameServer {
public:
    // Listens on UDP port 53 of `address` (a loopback address of the test's own, so that no
    // other test's queries reach it); the resolver waits `timeoutSeconds` per query.
    SilentNameServer(const char* address, int timeoutSeconds);
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Why it does not listen (the port needs the right to bind below 1024); empty when it does.
    const std::string& Problem() const { return m_problem; }
    // Whether a query has arrived (and is left unanswered).
    bool Asked() const;

private:
    TempDir m_dir;
    std::optional<std::string> m_conf, m_hosts, m_options;
    int m_socket = -1;
    std::string m_problem;
};

}  // namespace velmoran::testing
