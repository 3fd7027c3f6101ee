#include "platform/ews/EwsWorkAhead.h"

#include <algorithm>
#include <system_error>

namespace velmoran::ews {

using messaging::MailboxName;

EwsWorkAhead::EwsWorkAhead(int maxInFlight, Probe probe)
    : m_maxInFlight(maxInFlight),
      m_probe(std::move(probe)),
      m_queue(
          maxInFlight,
          [this](const MailboxName& name, std::function<void(MailboxOutcome)> done) {
              Queue(name, std::move(done));
          },
          [](const MailboxName& name) { return std::string_view(name.legacyDn); }) {}

// The queue hands its probes to this object's threads: they are joined before any member goes.
EwsWorkAhead::~EwsWorkAhead() {
    Close();
}

void EwsWorkAhead::Begin(const std::vector<MailboxName>& mailboxes, AbandonCheck abandon) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing || !m_threads.empty() || mailboxes.empty()) return;
        m_abandon = std::move(abandon);
        const std::size_t count =
            std::min(static_cast<std::size_t>(m_maxInFlight), mailboxes.size());
        try {
            for (std::size_t i = 0; i < count; ++i) m_threads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // Fewer probes at a time; none at all: each mailbox is probed as it is opened.
            if (m_threads.empty()) return;
        }
    }
    m_queue.Begin(mailboxes);
}

void EwsWorkAhead::Halt() {
    m_queue.Halt();
}

EwsWorkAhead::Taken EwsWorkAhead::Take(std::string_view legacyDn, MailboxOutcome& out,
                                       const AbandonCheck& abandon) {
    const std::optional<std::size_t> position = m_queue.ListedPosition(legacyDn);
    if (!position) return Taken::NotListed;
    const HRESULT hr = m_queue.Take(*position, out, abandon);
    if (hr == MAPI_E_USER_CANCEL) return Taken::Stopped;
    if (FAILED(hr)) return Taken::NeverStarted;
    return Taken::Answered;
}

void EwsWorkAhead::Close() {
    m_queue.Halt();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_jobs.clear();
        threads = std::move(m_threads);
    }
    m_jobsReady.notify_all();
    for (std::thread& t : threads) t.join();
}

// Called by the queue with its lock held: only hands the probe over.
void EwsWorkAhead::Queue(const MailboxName& name, std::function<void(MailboxOutcome)> done) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing) return;
        m_jobs.push_back({name, std::move(done)});
    }
    m_jobsReady.notify_one();
}

bool EwsWorkAhead::Abandoned() const {
    return m_abandon && m_abandon();
}

void EwsWorkAhead::Work() {
    const AbandonCheck abandon = [this] {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closing) return true;
        }
        return Abandoned();
    };
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_jobsReady.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
            if (m_closing) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        MailboxOutcome outcome = m_probe(job.name, abandon);
        if (outcome.serverGone) m_queue.Halt();
        job.done(std::move(outcome));
    }
}

}  // namespace velmoran::ews
