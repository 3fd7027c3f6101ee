// The one policy for helper threads: a call waited for in slices, left to finish on its own when
// its caller gives up (stopped or out of time), listed until it has ended and joined then, and
// what the caller would have taken freed on the helper thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/HelperThreads.h"

namespace velmoran::com {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A call that blocks until released, as a silent KDC or name server would.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
};

// Joins what has ended, for up to a few seconds; the threads still listed.
int ListedAfterJoining() {
    for (int i = 0; i < 300; ++i) {
        if (ProcessEndingThreads().JoinEnded() == 0) return 0;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return ProcessEndingThreads().JoinEnded();
}

TEST(HelperThreadsTest, ACallThatEndsInTimeIsTheCallersAndLeavesNoThread) {
    ASSERT_EQ(ListedAfterJoining(), 0);
    auto result = std::make_shared<int>(0);
    std::atomic<bool> freed{false};
    EXPECT_EQ(RunOnHelperThread([result] { *result = 42; }, {}, [&] { freed = true; }),
              HelperEnd::Finished);
    EXPECT_EQ(*result, 42);
    EXPECT_FALSE(freed.load());
    EXPECT_EQ(ProcessEndingThreads().JoinEnded(), 0);
}

TEST(HelperThreadsTest, ACallerThatGivesUpLeavesTheCallToEndAndBeJoined) {
    ASSERT_EQ(ListedAfterJoining(), 0);
    enum class Why { Stop, Limit };
    for (const Why why : {Why::Stop, Why::Limit}) {
        SCOPED_TRACE(why == Why::Stop ? "stopped" : "out of time");
        auto gate = std::make_shared<Gate>();
        auto freed = std::make_shared<std::atomic<bool>>(false);
        const Clock::time_point start = Clock::now();
        HelperWait wait;
        if (why == Why::Stop)
            wait.stop = [start] { return Clock::now() - start > milliseconds(200); };
        else
            wait.limit = milliseconds(200);
        const HelperEnd end =
            RunOnHelperThread([gate] { gate->Wait(); }, wait, [freed] { *freed = true; });
        EXPECT_EQ(end, why == Why::Stop ? HelperEnd::Stopped : HelperEnd::TimedOut);
        // Within a slice or two of giving up, not when the call ends.
        EXPECT_LT(Clock::now() - start, milliseconds(1500));
        EXPECT_EQ(ProcessEndingThreads().JoinEnded(), 1);
        EXPECT_FALSE(freed->load());
        gate->Open();
        EXPECT_EQ(ListedAfterJoining(), 0);
        EXPECT_TRUE(freed->load()) << "what the caller left was not freed";
    }
}

TEST(HelperThreadsTest, ASlicedWaitEndsAtItsDeadlineOrItsStop) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SlicedWaitUntil(
        lock, cv, [] { return false; }, {}, start + milliseconds(150)));
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    int asked = 0;
    EXPECT_FALSE(SlicedWaitUntil(
        lock, cv, [] { return false; }, [&] { return ++asked == 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(SlicedWaitUntil(
        lock, cv, [] { return true; }, [] { return true; }));
}

}  // namespace
}  // namespace velmoran::com
