#pragma once
// The batches of one set of cloud mailboxes: a group of up to 20 mailboxes sent as one
// POST /v1.0/$batch through an HTTP engine of its own, and asked again as Graph says:
//   - a request throttled inside the batch (429, 503, or left out of the answer) is asked again,
//     with the others of its batch so throttled, after the longest of their Retry-After, at most
//     `attempts` answers of that kind in a row (then Failed with the cause);
//   - a whole batch throttled (429, 503) the same way for all of it;
//   - a batch that got no answer (no connection, reset, no answer in time, 5xx but 503) is sent
//     once more at once: a second miss makes its mailboxes Unanswered (Graph gone), so that one
//     dropped connection does not end a run;
//   - 401, for the batch or a request in it: Renew, for the owner to get a new token (a wait
//     for the identity platform belongs on the caller's thread, where Stop reaches it); so is
//     a batch for which `token` has no valid token when it is to go out.
// Waits are the engine's timers (no thread sleeps), and Close cancels them with what is in
// flight. The token is taken from `token` as each send goes out, after any wait, and is never
// in a cause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graph/GraphMailbox.h"
#include "platform/http/HttpEngine.h"
#include "platform/messaging/Transport.h"

namespace velmoran::graph {

struct GraphRetryPolicy {
    int attempts = 5;                              // answers of 429/503 taken before giving up
    std::chrono::milliseconds longestWait{60000};  // a longer Retry-After is cut to this
    std::chrono::milliseconds timeout{30000};      // one request's limit
};

// The token a batch goes out with, and which of the owner's tokens it is (counted up as they
// are renewed): a refusal of an older one needs no renewal of its own.
struct BatchToken {
    std::shared_ptr<const Secret> value;
    std::uint64_t generation = 0;
};

class GraphBatchCalls {
public:
    using Done = std::function<void(std::vector<MailboxResult>)>;
    // The token valid now, without waiting; a null value when there is none.
    using TokenSource = std::function<BatchToken()>;

    // `baseUrl`: https://host[:port], without /v1.0. Throws std::runtime_error when the HTTP
    // library cannot start.
    GraphBatchCalls(std::string baseUrl, const GraphRetryPolicy& policy, TokenSource token);
    ~GraphBatchCalls();
    GraphBatchCalls(const GraphBatchCalls&) = delete;
    GraphBatchCalls& operator=(const GraphBatchCalls&) = delete;

    // No callback runs once this returns, and none for batches sent later. Not from a callback.
    void Close();

    // Sends the mailboxes (1 to 20, each with an SMTP address) as one batch; `done` gets one
    // result per mailbox, in their order, on the engine's thread, never inside this call. Never
    // Retry.
    void Send(std::vector<messaging::MailboxName> mailboxes, Done done);

private:
    struct Job;
    void Step(std::shared_ptr<Job> job, http::HttpEngine::Clock::time_point notBefore);
    void Answered(const std::shared_ptr<Job>& job, http::HttpResult&& r);
    void Unanswered(const std::shared_ptr<Job>& job, const std::string& reason);
    // No valid token when the batch was to go out: Renew, for the owner.
    void NoToken(const std::shared_ptr<Job>& job, std::uint64_t generation);
    void Judge(const std::shared_ptr<Job>& job, const std::vector<GraphAnswer>& answers);

    const std::string m_batchUrl;
    const int m_attempts;
    const std::chrono::milliseconds m_longestWait;
    const TokenSource m_token;
    http::HttpEngine m_engine;
};

}  // namespace velmoran::graph
