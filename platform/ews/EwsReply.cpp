#include "platform/ews/EwsReply.h"

#include <algorithm>
#include <cstdlib>

#include "platform/ews/EwsErrorText.h"
#include "platform/http/Retry.h"

namespace velmoran::ews {

namespace {

constexpr std::chrono::milliseconds kDefaultBackOff{1000};
// Read as at most a day; the connection cuts each wait to its own bound.
constexpr std::chrono::milliseconds kLongestBackOff{std::chrono::hours(24)};

}  // namespace

Reply ClassifyReply(Service service, Operation op, const HttpResult& r,
                    std::chrono::milliseconds timeout) {
    Reply reply;
    reply.challenges = r.challenges;
    switch (r.outcome) {
        case HttpResult::Outcome::Answered:
            break;
        case HttpResult::Outcome::TimedOut:
            reply.reason = "no answer within " + SecondsText(timeout);
            reply.serverGone = true;
            return reply;
        case HttpResult::Outcome::TooLarge:
            reply.reason =
                "the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
            return reply;
        case HttpResult::Outcome::Abandoned:
            reply.reason = "given up";
            return reply;
        case HttpResult::Outcome::Failed:
            reply.reason = r.error;
            reply.serverGone = true;
            return reply;
    }
    if (r.status == 401) {
        reply.kind = Reply::Kind::Unauthorized;
        reply.reason = "the server refused the credentials (HTTP 401)";
        return reply;
    }
    if (r.status == 503) {
        reply.reason = "the server is unavailable (HTTP 503)";
        reply.serverGone = true;
        reply.retryIn = http::RetryAfterDelay(r.retryAfter, kDefaultBackOff, kLongestBackOff);
        return reply;
    }
    if (service == Service::Autodiscover) {
        if (r.status != 200) {
            reply.reason = "Autodiscover answered HTTP " + std::to_string(r.status);
            reply.serverGone = r.status >= 500;
            return reply;
        }
        reply.autodiscover = ParseAutodiscoverAnswer(r.body);
        if (reply.autodiscover.kind == AutodiscoverAnswer::Kind::Malformed) {
            reply.reason = reply.autodiscover.message;
            return reply;
        }
        reply.kind = Reply::Kind::Answer;
        return reply;
    }
    // EWS answers faults with HTTP 500; anything else but 200 is not an EWS answer.
    if (r.status != 200 && r.status != 500) {
        reply.reason = "the server answered HTTP " + std::to_string(r.status);
        reply.serverGone = r.status >= 500;
        return reply;
    }
    reply.folder = ParseFolderAnswer(r.body, op);
    if (reply.folder.kind == FolderAnswer::Kind::Malformed) {
        reply.reason = reply.folder.message;
        if (r.status == 500) {
            reply.reason += " (HTTP 500)";
            reply.serverGone = true;
        }
        return reply;
    }
    if (reply.folder.responseCode == "ErrorServerBusy") {
        reply.reason = "the server is busy (ErrorServerBusy)";
        reply.retryIn = reply.folder.backOffMilliseconds
                            ? std::chrono::milliseconds(*reply.folder.backOffMilliseconds)
                            : kDefaultBackOff;
        return reply;
    }
    reply.kind = Reply::Kind::Answer;
    return reply;
}

}  // namespace velmoran::ews
