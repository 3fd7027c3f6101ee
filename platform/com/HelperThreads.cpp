#include "platform/com/HelperThreads.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmoran::com {

namespace {

// Shared by the caller and the helper thread: whoever comes second finds what the first left.
struct Call {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool left = false;
    std::atomic<bool> exiting{false};  // the thread has nothing left to do but return
    std::function<void()> call;
    std::function<void()> whenLeft;
};

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::time_point::max() - now))
        return std::chrono::steady_clock::time_point::max();
    return now + limit;
}

}  // namespace

EndingThreads& ProcessEndingThreads() {
    static EndingThreads threads;
    return threads;
}

HelperEnd RunOnHelperThread(std::function<void()> call, const HelperWait& wait,
                            std::function<void()> whenLeft) {
    auto shared = std::make_shared<Call>();
    shared->call = std::move(call);
    shared->whenLeft = std::move(whenLeft);
    std::thread thread;
    try {
        thread = std::thread([shared] {
            shared->call();
            bool left = false;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->done = true;
                left = shared->left;
            }
            if (left && shared->whenLeft) shared->whenLeft();
            shared->finished.notify_all();
            shared->exiting = true;
        });
    } catch (const std::system_error&) {
        return HelperEnd::NotStarted;
    }
    const auto deadline = DeadlineAfter(wait.limit);
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (SlicedWaitUntil(
            lock, shared->finished, [&] { return shared->done; }, wait.stop, deadline,
            wait.slice)) {
        lock.unlock();
        thread.join();
        return HelperEnd::Finished;
    }
    shared->left = true;
    lock.unlock();
    const bool timedOut = std::chrono::steady_clock::now() >= deadline;
    ProcessEndingThreads().Add(std::move(thread), [shared] { return shared->exiting.load(); });
    return timedOut ? HelperEnd::TimedOut : HelperEnd::Stopped;
}

}  // namespace velmoran::com
