#pragma once
// Threads whose caller stopped waiting for them (a stop during a name lookup or a Kerberos
// exchange): each is left to finish its blocking call on its own and joined once it has, by
// the next caller that adds or asks, never detached while the program runs. One still blocked
// when the list goes (the program's end) is left to the process's end.

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmoran::com {

class EndingThreads {
public:
    EndingThreads() = default;
    // Joins those that have ended and detaches the rest.
    ~EndingThreads();
    EndingThreads(const EndingThreads&) = delete;
    EndingThreads& operator=(const EndingThreads&) = delete;

    // `ended` says, from any thread, that `thread` has nothing left to do but return; what it
    // captures lives as long as the thread is listed.
    void Add(std::thread thread, std::function<bool()> ended);
    // Joins those that have ended; returns how many are still running.
    int JoinEnded();
    // Hands every listed thread over to `other`, after joining those that have ended.
    void MoveInto(EndingThreads& other);

private:
    using Entry = std::pair<std::thread, std::function<bool()>>;
    int JoinEndedLocked();

    std::mutex m_mutex;
    std::vector<Entry> m_threads;
};

}  // namespace velmoran::com
