#pragma once
// Host-name lookups for the HTTP engine, each on a thread of its own that nobody waits for.
// libcurl's own lookup runs on a thread that removing its transfer joins, so a stop during a
// slow lookup would wait for the lookup; here the engine hands libcurl the addresses
// (CURLOPT_RESOLVE) once they are known, and a stop simply stops asking. A lookup still
// running a moment after the stop is left to finish on its own (and be joined then) and touches
// nothing of the engine's.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/EndingThreads.h"

namespace velmoran::http {

class HostLookups {
public:
    using Clock = std::chrono::steady_clock;

    // `wake` runs on a lookup's thread when it has finished, never after the destructor has
    // begun (it wakes the engine's wait).
    explicit HostLookups(std::function<void()> wake);
    // Joins the lookups that end within a moment (a quick one just finishing); the others are
    // left running, to be joined once they have ended.
    ~HostLookups();
    HostLookups(const HostLookups&) = delete;
    HostLookups& operator=(const HostLookups&) = delete;

    enum class State { Ready, Pending, Failed };
    struct Result {
        State state = State::Pending;
        // Ready: the CURLOPT_RESOLVE entry ("host:port:address[,address]"), or empty when
        // libcurl needs no lookup (an address literal, or a URL it will refuse on its own).
        std::string resolveEntry;
        std::string error;  // Failed: why, naming the host
    };

    // The addresses for the host of `url`: known (kept for a minute), or a lookup started or
    // still running (Pending: ask again once woken), or the lookup failed (the next call for
    // that host starts a new one).
    Result For(const std::string& url);

    struct Lookup;

private:
    struct Shared;

    std::shared_ptr<Shared> m_shared;
    com::EndingThreads m_threads;
};

}  // namespace velmoran::http
