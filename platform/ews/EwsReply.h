#pragma once
// What an HTTP answer means to the transport: an answer of the operation asked, a 401, or no
// answer; whether asking again later may help (503 with Retry-After, ErrorServerBusy with
// BackOffMilliseconds); and whether the server itself is gone rather than refusing one
// request.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/ews/EwsXml.h"
#include "platform/http/HttpEngine.h"

namespace velmoran::ews {

using http::HttpResult;

// Which service a request went to.
enum class Service { Autodiscover, Ews };

struct Reply {
    enum class Kind { Answer, Unauthorized, NoAnswer };
    Kind kind = Kind::NoAnswer;
    // NoAnswer: no server answers there any more (refused or reset connections, a failed TLS
    // handshake, time-outs, HTTP 5xx that is no SOAP answer), as against an answer this client
    // cannot use.
    bool serverGone = false;
    std::string reason;                   // for NoAnswer / Unauthorized
    std::string url;                      // where the request went
    std::vector<std::string> challenges;  // the WWW-Authenticate header values
    FolderAnswer folder;
    AutodiscoverAnswer autodiscover;
    // The server asked to be asked again after this long (503 with Retry-After, ErrorServerBusy
    // with BackOffMilliseconds).
    std::optional<std::chrono::milliseconds> retryIn;
};

// `r` classified as an answer of `op` from `service`. `timeout` is the request's time limit,
// for the reason.
Reply ClassifyReply(Service service, Operation op, const HttpResult& r,
                    std::chrono::milliseconds timeout);

}  // namespace velmoran::ews
