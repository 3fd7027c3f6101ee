#include "platform/ews/EwsCalls.h"

namespace velmoran::ews {

EwsCalls::EwsCalls(std::shared_ptr<const messaging::LogonCredential> credential,
                   std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_engine(std::move(credential), timeout, kMaxAnswerBytes) {}

EwsCalls::~EwsCalls() {
    Close();
}

void EwsCalls::Close() {
    m_engine.Close();
}

void EwsCalls::SetAuthScheme(AuthScheme scheme) {
    m_engine.SetAuthScheme(scheme);
}

void EwsCalls::Post(Service service, std::string url, Operation op, std::string body,
                    std::string anchor, Done done) {
    HttpRequest request;
    request.url = url;
    request.body = std::move(body);
    request.anchorMailbox = std::move(anchor);
    m_engine.Start(std::move(request), [this, service, url = std::move(url), op,
                                        done = std::move(done)](HttpResult&& r) {
        Reply reply = ClassifyReply(service, op, r, m_timeout);
        reply.url = url;
        done(std::move(reply));
    });
}

}  // namespace velmoran::ews
