#pragma once
// A call that may wait on a silent server, with the stop a user would make while it waits and a
// watchdog that turns a hang into a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace velmoran::testing {

// Runs `call` on this thread and returns what it returns. When `stop` is given, it runs on a
// thread of its own `stopAfter` from the start, unless `call` has returned by then. If `call`
// has not returned `watchdog` from the start (far beyond any limit a test sets), the test fails
// and the process ends: a hang is reported as one rather than left to the test run's timeout.
template <typename Call>
auto WithinWatchdog(Call&& call, std::chrono::milliseconds stopAfter = {},
                    const std::function<void()>& stop = {},
                    std::chrono::seconds watchdog = std::chrono::seconds(90)) {
    struct Watcher {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        std::thread thread;

        ~Watcher() {
            {
                const std::lock_guard lock(mutex);
                finished = true;
            }
            changed.notify_all();
            thread.join();
        }
    } watcher;
    const auto start = std::chrono::steady_clock::now();
    watcher.thread = std::thread([&watcher, &stop, start, stopAfter, watchdog] {
        std::unique_lock lock(watcher.mutex);
        const auto done = [&watcher] { return watcher.finished; };
        if (stop && !watcher.changed.wait_until(lock, start + stopAfter, done)) {
            lock.unlock();
            stop();
            lock.lock();
        }
        if (!watcher.changed.wait_until(lock, start + watchdog, done)) {
            ADD_FAILURE() << "the call did not return";
            std::abort();
        }
    });
    // The watcher's destructor ends and joins its thread once the result is in.
    return call();
}

}  // namespace velmoran::testing
