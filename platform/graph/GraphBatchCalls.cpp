#include "platform/graph/GraphBatchCalls.h"

#include <algorithm>

#include "platform/graph/GraphRequests.h"

namespace velmoran::graph {

using Clock = http::HttpEngine::Clock;
using messaging::MailboxName;

namespace {

// A batch's answer: 20 small folders, or 20 errors.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

}  // namespace

struct GraphBatchCalls::Job {
    std::vector<MailboxName> mailboxes;
    std::vector<MailboxResult> results;
    std::vector<std::size_t> open;      // the mailboxes still to ask, in their order
    std::vector<int> throttled;         // per mailbox: throttled answers in a row
    int misses = 0;                     // sends of the batch that got no answer
    std::uint64_t tokenGeneration = 0;  // of the token the last send went out with
    Done done;
};

GraphBatchCalls::GraphBatchCalls(std::string baseUrl, const GraphRetryPolicy& policy,
                                 TokenSource token)
    : m_batchUrl(std::move(baseUrl) + "/v1.0/$batch"),
      m_attempts(policy.attempts),
      m_longestWait(policy.longestWait),
      m_token(std::move(token)),
      m_engine(policy.timeout, kMaxAnswerBytes) {}

GraphBatchCalls::~GraphBatchCalls() {
    Close();
}

void GraphBatchCalls::Close() {
    m_engine.Close();
}

void GraphBatchCalls::Send(std::vector<MailboxName> mailboxes, Done done) {
    auto job = std::make_shared<Job>();
    job->results.resize(mailboxes.size());
    job->throttled.assign(mailboxes.size(), 0);
    for (std::size_t i = 0; i < mailboxes.size(); ++i) job->open.push_back(i);
    job->mailboxes = std::move(mailboxes);
    job->done = std::move(done);
    Step(std::move(job), {});
}

void GraphBatchCalls::Step(std::shared_ptr<Job> job, Clock::time_point notBefore) {
    // A send waits without its token: the token is taken as it goes out, so that a wait of a
    // Retry-After does not outlast the token it would have carried. A request without an
    // address is the engine's timer.
    if (notBefore > Clock::now()) {
        m_engine.Start(
            {}, [this, job](http::HttpResult&&) { Step(job, {}); }, notBefore);
        return;
    }
    BatchToken token = m_token();
    if (!token.value) {
        const std::uint64_t generation = token.generation;
        m_engine.Start({},
                       [this, job, generation](http::HttpResult&&) { NoToken(job, generation); });
        return;
    }
    std::vector<std::string> paths;
    for (const std::size_t i : job->open)
        paths.push_back(MailboxFolderPath(job->mailboxes[i].smtpAddress));
    http::HttpRequest request;
    request.url = m_batchUrl;
    request.body = Secret(BatchRequestBody(paths));
    request.contentType = "application/json";
    request.accept = "application/json";
    request.authentication = http::BearerAuthentication(std::move(token.value));
    job->tokenGeneration = token.generation;
    m_engine.Start(
        std::move(request), [this, job](http::HttpResult&& r) { Answered(job, std::move(r)); },
        notBefore);
}

void GraphBatchCalls::Answered(const std::shared_ptr<Job>& job, http::HttpResult&& r) {
    using Outcome = http::HttpResult::Outcome;
    if (r.outcome == Outcome::Failed || r.outcome == Outcome::TimedOut) {
        Unanswered(job, r.outcome == Outcome::TimedOut ? "no answer in time" : r.error);
        return;
    }
    if (r.outcome != Outcome::Answered) {
        for (const std::size_t i : job->open) {
            job->results[i].hr =
                r.outcome == Outcome::Abandoned ? MAPI_E_USER_CANCEL : MAPI_E_CALL_FAILED;
            job->results[i].cause = "Microsoft Graph: " + r.error;
        }
        job->open.clear();
        job->done(std::move(job->results));
        return;
    }
    // Graph answers a batch it could read with 200 (or 424 when a request in it was
    // throttled), the requests' own answers inside.
    if (std::optional<std::vector<GraphAnswer>> inside =
            ReadBatchAnswer(r.body, job->open.size())) {
        Judge(job, *inside);
        return;
    }
    // Nothing of an answer nested that deep is read; every mailbox of the batch has that cause.
    if (JsonNestsTooDeep(r.body)) {
        for (const std::size_t i : job->open) {
            job->results[i].hr = MAPI_E_CALL_FAILED;
            job->results[i].cause = "Microsoft Graph (" + m_batchUrl +
                                    "): the batch answer nests deeper than " +
                                    std::to_string(kMaxJsonDepth) + " levels";
        }
        job->open.clear();
        job->done(std::move(job->results));
        return;
    }
    if (r.status >= 500 && r.status != 503) {
        Unanswered(job, "Microsoft Graph answered HTTP " + std::to_string(r.status));
        return;
    }
    // The batch as a whole was throttled or refused: each of its requests has that answer.
    const GraphAnswer whole{r.status, std::move(r.body), std::move(r.retryAfter)};
    Judge(job, std::vector<GraphAnswer>(job->open.size(), whole));
}

void GraphBatchCalls::NoToken(const std::shared_ptr<Job>& job, std::uint64_t generation) {
    for (const std::size_t i : job->open) {
        job->results[i].kind = MailboxResult::Kind::Renew;
        job->results[i].hr = MAPI_E_LOGON_FAILED;
        job->results[i].cause =
            "Microsoft Graph: the application's token ran out before the "
            "request could go out";
        job->results[i].tokenGeneration = generation;
    }
    job->open.clear();
    job->done(std::move(job->results));
}

void GraphBatchCalls::Unanswered(const std::shared_ptr<Job>& job, const std::string& reason) {
    if (++job->misses < 2) {
        Step(job, {});
        return;
    }
    for (const std::size_t i : job->open) {
        job->results[i].kind = MailboxResult::Kind::Unanswered;
        job->results[i].hr = MAPI_E_END_OF_SESSION;
        job->results[i].cause = "Microsoft Graph (" + m_batchUrl + "): " + reason;
    }
    job->open.clear();
    job->done(std::move(job->results));
}

void GraphBatchCalls::Judge(const std::shared_ptr<Job>& job,
                            const std::vector<GraphAnswer>& answers) {
    job->misses = 0;
    std::vector<std::size_t> again;
    std::chrono::milliseconds wait{0};
    for (std::size_t k = 0; k < job->open.size(); ++k) {
        const std::size_t i = job->open[k];
        MailboxResult result = JudgeMailboxAnswer(answers[k]);
        result.tokenGeneration = job->tokenGeneration;
        if (result.kind == MailboxResult::Kind::Retry) {
            if (++job->throttled[i] < m_attempts) {
                again.push_back(i);
                wait = std::max(wait, RetryDelay(answers[k].retryAfter, m_longestWait));
                continue;
            }
            result.kind = MailboxResult::Kind::Failed;
            // The service's doing, said first: the mailbox itself was never refused.
            const long status = answers[k].status;
            const std::string fault =
                status == 503 ? "Graph is unavailable (503)" : "Graph throttled the requests";
            result.cause = fault + ": " + result.cause + ", " + std::to_string(job->throttled[i]) +
                           " times in a row";
        } else {
            job->throttled[i] = 0;
        }
        job->results[i] = std::move(result);
    }
    job->open = std::move(again);
    if (!job->open.empty()) {
        // Graph's advice for a batch: the throttled requests again, together, after the
        // longest wait any of them was given.
        Step(job, Clock::now() + wait);
        return;
    }
    job->done(std::move(job->results));
}

}  // namespace velmoran::graph
