#pragma once
// The requests of one server connection: each POSTed through the connection's HttpEngine and
// classified (EwsReply.h). Whether and when to ask again is the caller's (EwsConnection).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ews/EwsReply.h"
#include "platform/http/HttpEngine.h"

namespace velmoran::ews {

using http::HttpEngine;
using http::HttpRequest;
using http::HttpResult;

class EwsCalls {
public:
    using Done = std::function<void(Reply)>;

    // Throws std::runtime_error when the HTTP library cannot start.
    explicit EwsCalls(std::chrono::milliseconds timeout);
    // Close()s first: a callback never runs into a half-destroyed owner.
    ~EwsCalls();
    EwsCalls(const EwsCalls&) = delete;
    EwsCalls& operator=(const EwsCalls&) = delete;

    // No callback runs once this returns, and none for requests posted later. The owner of
    // what the callbacks use calls it before that goes. Not from a callback.
    void Close();

    // How the requests posted from now on sign in (none until the scheme is chosen).
    void SetAuthentication(http::Authentication authentication);
    std::chrono::milliseconds Timeout() const { return m_timeout; }

    // POSTs `body` to `url`; `done` gets the classified reply on the connection's thread.
    void Post(Service service, std::string url, Operation op, std::string body, std::string anchor,
              Done done);

private:
    const std::chrono::milliseconds m_timeout;
    std::mutex m_authMutex;
    http::Authentication m_authentication;
    HttpEngine m_engine;
};

}  // namespace velmoran::ews
