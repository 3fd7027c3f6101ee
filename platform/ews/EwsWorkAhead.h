#pragma once
// The mailboxes a caller announced, probed ahead of its calls on threads of the work-ahead's
// own (as many as the in-flight setting allows), never more than a window of results ahead of
// what the caller took (messaging::WorkAheadQueue). Each probe runs start to end on one of
// these threads (EwsProbe.h). A probe that finds the server gone halts the rest: the mailboxes
// not started then never are.
//
// The threads live from Begin to Close. Close is called once the connection the probes use
// has ended its requests, so that every probe returns at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ews/EwsProbe.h"
#include "platform/messaging/Transport.h"
#include "platform/messaging/WorkAheadQueue.h"

namespace velmoran::ews {

class EwsWorkAhead {
public:
    using Probe = std::function<MailboxOutcome(const messaging::MailboxName&, const AbandonCheck&)>;

    EwsWorkAhead(int maxInFlight, Probe probe);
    ~EwsWorkAhead();  // Close()s
    EwsWorkAhead(const EwsWorkAhead&) = delete;
    EwsWorkAhead& operator=(const EwsWorkAhead&) = delete;

    // Starts on `mailboxes`; the first list counts. The probes give up when `abandon` says so.
    void Begin(const std::vector<messaging::MailboxName>& mailboxes, AbandonCheck abandon);

    // No more probes start (those running still finish).
    void Halt();

    enum class Taken {
        Answered,      // `out` is the mailbox's outcome
        NotListed,     // not (or no more) in the list: the caller probes it itself
        Stopped,       // `abandon` gave the wait up
        NeverStarted,  // halted before its probe started
    };
    Taken Take(std::string_view legacyDn, MailboxOutcome& out, const AbandonCheck& abandon);

    // Halts, lets the probes still queued go unrun, and joins the threads. Idempotent.
    void Close();

private:
    struct Job {
        messaging::MailboxName name;
        std::function<void(MailboxOutcome)> done;
    };
    void Queue(const messaging::MailboxName& name, std::function<void(MailboxOutcome)> done);
    void Work();
    bool Abandoned() const;

    const int m_maxInFlight;
    const Probe m_probe;
    messaging::WorkAheadQueue<messaging::MailboxName, MailboxOutcome> m_queue;

    std::mutex m_mutex;
    std::condition_variable m_jobsReady;
    std::deque<Job> m_jobs;
    bool m_closing = false;
    AbandonCheck m_abandon;  // set by Begin, before any thread starts
    std::vector<std::thread> m_threads;
};

}  // namespace velmoran::ews
