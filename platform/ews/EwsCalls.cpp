#include "platform/ews/EwsCalls.h"

namespace velmoran::ews {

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
    m_engine.Start(std::move(request), [this, service, url = std::move(url), op,
                                        done = std::move(done)](HttpResult&& r) {
        Reply reply = ClassifyReply(service, op, r, m_timeout);
        reply.url = url;
        done(std::move(reply));
    });
}

}  // namespace velmoran::ews
