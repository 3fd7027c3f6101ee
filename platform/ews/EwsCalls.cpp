#include "platform/ews/EwsCalls.h"

namespace velmoran::ews {

using Clock = HttpEngine::Clock;

EwsCalls::EwsCalls(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_engine(timeout, kMaxAnswerBytes) {}

EwsCalls::~EwsCalls() {
    Close();
}

void EwsCalls::Close() {
    m_engine.Close();
}

void EwsCalls::SetAuthentication(http::Authentication authentication) {
    std::lock_guard<std::mutex> lock(m_authMutex);
    m_authentication = std::move(authentication);
}

void EwsCalls::Post(Service service, std::string url, Operation op, std::string body,
                    std::string anchor, Done done) {
    Attempt(service, std::move(url), op, std::move(body), std::move(anchor), std::move(done), 1,
            Clock::now(), {});
}

void EwsCalls::Attempt(Service service, std::string url, Operation op, std::string body,
                       std::string anchor, Done done, int attempt, Clock::time_point first,
                       Clock::time_point notBefore) {
    HttpRequest request;
    request.url = url;
    request.body = Secret(body);
    request.contentType = "text/xml; charset=utf-8";
    // The mailbox's address, as the server routes the request by it.
    if (!anchor.empty()) request.headers.emplace_back("X-AnchorMailbox", anchor);
    {
        std::lock_guard<std::mutex> lock(m_authMutex);
        request.authentication = m_authentication;
    }
    m_engine.Start(
        std::move(request),
        [this, service, url = std::move(url), op, body = std::move(body),
         anchor = std::move(anchor), done = std::move(done), attempt,
         first](HttpResult&& r) mutable {
            std::optional<std::chrono::milliseconds> retryIn;
            Reply reply = ClassifyReply(service, op, r, m_timeout, retryIn);
            reply.url = url;
            if (retryIn) {
                const Clock::time_point at = Clock::now() + *retryIn;
                if (attempt < kMaxTries && at < first + kRetryWindow) {
                    Attempt(service, std::move(url), op, std::move(body), std::move(anchor),
                            std::move(done), attempt + 1, first, at);
                    return;
                }
                reply.kind = Reply::Kind::NoAnswer;
                reply.reason += " after " + std::to_string(attempt) + " tries";
            }
            done(std::move(reply));
        },
        notBefore);
}

}  // namespace velmoran::ews
