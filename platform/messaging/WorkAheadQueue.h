#pragma once
// The work-ahead of one connection: the mailboxes a caller announced, probed ahead of its
// calls, up to a number in flight and never more than a window of results ahead of what the
// caller took. The caller takes each result by its listed position; one it skipped is dropped.
// The probe's completions may arrive on any thread; the owner stops them (closes the
// connection) before the queue goes.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/Waits.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"

namespace velmoran::messaging {

template <class Item, class Result>
class WorkAheadQueue {
public:
    using Probe = std::function<void(const Item&, std::function<void(Result)>)>;
    using KeyOf = std::function<std::string_view(const Item&)>;

    WorkAheadQueue(int maxInFlight, Probe probe, KeyOf keyOf)
        : m_maxInFlight(maxInFlight),
          m_window(static_cast<std::size_t>(std::max(4 * maxInFlight, 16))),
          m_probe(std::move(probe)),
          m_keyOf(std::move(keyOf)) {}

    // The first list counts; later ones are ignored.
    void Begin(std::vector<Item> list) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_list.empty()) return;
        m_list = std::move(list);
        // Views into m_list, which does not change from here on.
        m_positions.reserve(m_list.size());
        for (std::size_t i = 0; i < m_list.size(); ++i) m_positions.emplace(m_keyOf(m_list[i]), i);
        Pump();
    }

    // No more probes start (those in flight still finish).
    void Halt() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_halted = true;
        }
        m_cv.notify_all();
    }

    // The listed position of `key` the caller is at, if any.
    std::optional<std::size_t> ListedPosition(std::string_view key) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::optional<std::size_t> found;
        const auto [first, last] = m_positions.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second >= m_cursor && (!found || it->second < *found)) found = it->second;
        }
        return found;
    }

    // The listed item at `position` (a position ListedPosition gave).
    Item ListedItem(std::size_t position) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list[position];
    }

    // Waits for the result at `position`; MAPI_E_USER_CANCEL when `abandon` says so first.
    HRESULT Take(std::size_t position, Result& out, const AbandonCheck& abandon) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (position > m_cursor) {
            // The caller skipped some: their results are not wanted any more.
            m_finished.erase(m_finished.lower_bound(m_cursor), m_finished.lower_bound(position));
            m_cursor = position;
            m_nextStart = std::max(m_nextStart, position);
            Pump();
        }
        for (;;) {
            const auto it = m_finished.find(position);
            if (it != m_finished.end()) {
                out = std::move(it->second);
                m_finished.erase(it);
                m_cursor = position + 1;
                Pump();
                return S_OK;
            }
            // Halted before this one started: it never will.
            const auto neverStarts = [&] { return m_halted && position >= m_nextStart; };
            if (neverStarts()) return MAPI_E_CALL_FAILED;
            if (!com::SlicedWaitUntil(
                    lock, m_cv, [&] { return m_finished.count(position) > 0 || neverStarts(); },
                    abandon))
                return MAPI_E_USER_CANCEL;
        }
    }

private:
    // m_mutex held.
    void Pump() {
        while (!m_halted && m_inFlight < m_maxInFlight && m_nextStart < m_list.size() &&
               m_nextStart < m_cursor + m_window) {
            const std::size_t position = m_nextStart++;
            ++m_inFlight;
            m_probe(m_list[position], [this, position](Result result) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    --m_inFlight;
                    // Kept only while the caller may still take it.
                    if (position >= m_cursor) m_finished[position] = std::move(result);
                    Pump();
                }
                m_cv.notify_all();
            });
        }
    }

    const int m_maxInFlight;
    const std::size_t m_window;
    const Probe m_probe;
    const KeyOf m_keyOf;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Item> m_list;
    std::unordered_multimap<std::string_view, std::size_t> m_positions;
    std::size_t m_cursor = 0;     // the next position the caller takes
    std::size_t m_nextStart = 0;  // the next position to start
    int m_inFlight = 0;
    bool m_halted = false;
    std::map<std::size_t, Result> m_finished;
};

}  // namespace velmoran::messaging
