#include "platform/com/EndingThreads.h"

namespace velmoran::com {

EndingThreads::~EndingThreads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    JoinEndedLocked();
    for (Entry& e : m_threads) e.first.detach();
}

void EndingThreads::Add(std::thread thread, std::function<bool()> ended) {
    std::lock_guard<std::mutex> lock(m_mutex);
    JoinEndedLocked();
    m_threads.emplace_back(std::move(thread), std::move(ended));
}

int EndingThreads::JoinEnded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return JoinEndedLocked();
}

void EndingThreads::MoveInto(EndingThreads& other) {
    if (&other == this) return;
    std::vector<Entry> moving;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        JoinEndedLocked();
        moving.swap(m_threads);
    }
    std::lock_guard<std::mutex> lock(other.m_mutex);
    other.JoinEndedLocked();
    for (Entry& e : moving) other.m_threads.push_back(std::move(e));
}

int EndingThreads::JoinEndedLocked() {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->second()) {
            it->first.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
    return static_cast<int>(m_threads.size());
}

}  // namespace velmoran::com
