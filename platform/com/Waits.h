#pragma once
// Every wait a stop must be able to end, in one place: waits go in short slices, asking the
// caller's stop check between them, so that a stop never waits for a server, a back-off or
// another thread. The directory, the DNS lookup, Kerberos, the messaging client and the request
// layer all wait so.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace velmoran::com {

// True when the caller gave the wait up. May be asked from any thread; empty never stops.
using StopCheck = std::function<bool()>;

// How long a wait goes on before it asks the stop check again.
constexpr std::chrono::milliseconds kWaitSlice{100};

// Waits `wait` on this thread; false as soon as `stop` says the caller gave the wait up.
bool SlicedWait(std::chrono::milliseconds wait, const StopCheck& stop);

// Waits on `cv` under `lock` until `done` holds (true), or until `stop` says the caller gave the
// wait up or `deadline` passes (false); `stop` is asked between slices of `slice` with the lock
// released.
template <typename Done>
bool SlicedWaitUntil(
    std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Done done,
    const StopCheck& stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::chrono::milliseconds slice = kWaitSlice) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto wake = deadline - now < slice ? deadline : now + slice;
        if (cv.wait_until(lock, wake, done)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!stop) continue;
        lock.unlock();
        const bool given = stop();
        lock.lock();
        if (given) return done();
    }
}

// A result handed from the thread that produced it (an engine's) to the one waiting for it.
// Shared by both, so that a result that comes after the waiter gave up still has a place to go.
template <typename T>
class Handover {
public:
    void Give(T value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_value = std::move(value);
        }
        m_given.notify_all();
    }

    // The result, once given; nothing when `stop` said the wait was given up first.
    std::optional<T> Wait(const StopCheck& stop) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!SlicedWaitUntil(
                lock, m_given, [this] { return m_value.has_value(); }, stop))
            return std::nullopt;
        return std::move(m_value);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_given;
    std::optional<T> m_value;
};

}  // namespace velmoran::com
