#pragma once
// Where a connection's requests go: POX Autodiscover at https://<server>/autodiscover/, and
// EWS at https://<server>/EWS/Exchange.asmx until Autodiscover names the server's EWS address.
// The first EwsUrl Autodiscover names is kept for the run, when it is an https address on
// this same server: credentials go nowhere the profile does not name.
//
// No request is made for the EWS address alone: the logon's own request went to it, and a
// mailbox's Autodiscover answer may name another on this same server.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/Origin.h"

namespace velmoran::ews {

using http::Origin;

class EwsEndpoints {
public:
    explicit EwsEndpoints(std::string base);  // https://host[:port], no trailing slash

    std::string AutodiscoverUrl() const { return m_base + "/autodiscover/autodiscover.xml"; }
    std::string EwsUrl() const;

    // Keeps `url`, the EWS address an Autodiscover answer named, when it is the first named
    // and on this same server.
    void Settle(const std::string& url);

private:
    const std::string m_base;
    mutable std::mutex m_mutex;
    std::string m_ewsUrl;
    bool m_settled = false;
};

}  // namespace velmoran::ews
