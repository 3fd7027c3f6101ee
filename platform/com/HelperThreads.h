#pragma once
// The one policy for a blocking call that a stop must not wait for (a name lookup, a resolver
// query, a KDC exchange): the call runs on a helper thread while the caller waits in slices,
// asking its stop check. A caller that gives up (its stop, or its time limit) leaves the thread
// to end on its own: it is listed with the process's threads left to finish
// (ProcessEndingThreads) and joined once it has ended, never detached while the program runs.
// Nothing here throws: a thread that cannot start is an answer of its own.
//
// What the call works on must be its own (captured by value or shared), since the caller may
// be gone when it ends; `whenLeft` runs on the helper thread after the call when the caller
// gave up first, to free what the caller would have taken.

#include <chrono>
#include <functional>

#include "platform/com/EndingThreads.h"
#include "platform/com/Waits.h"

namespace velmoran::com {

enum class HelperEnd {
    Finished,    // the call ended within the wait; what it made is the caller's
    Stopped,     // the stop check gave the wait up
    TimedOut,    // the limit passed first
    NotStarted,  // no thread could be started; the call did not run
};

struct HelperWait {
    StopCheck stop;
    std::chrono::milliseconds limit = std::chrono::milliseconds::max();
    std::chrono::milliseconds slice = kWaitSlice;
};

HelperEnd RunOnHelperThread(std::function<void()> call, const HelperWait& wait,
                            std::function<void()> whenLeft = {});

// The threads the process's callers left to finish, joined once they have ended: here when
// another is listed or JoinEnded is asked, or at the program's end.
EndingThreads& ProcessEndingThreads();

}  // namespace velmoran::com
