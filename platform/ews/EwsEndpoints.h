#pragma once
// Where a connection's requests go: POX Autodiscover at https://<server>/autodiscover/, and
// EWS at https://<server>/EWS/Exchange.asmx until Autodiscover names the server's EWS address.
// The first EwsUrl Autodiscover names is kept for the run, when it is an https address on
// this same server: credentials go nowhere the profile does not name.
//
// The EWS address is settled once per run: the first mailbox that needs it asks Autodiscover,
// the others wait for that answer instead of each asking it again.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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

    // What a mailbox's probe does about the EWS address.
    enum class Need {
        Settled,   // known: go on
        Discover,  // this caller asks Autodiscover and then calls Settle
    };
    // Settled at once, or once the caller that is asking has settled it; nullopt when
    // `abandon` gave the wait up first.
    std::optional<Need> Claim(const std::function<bool()>& abandon);

    // Keeps `url` (the one Autodiscover named, empty when none); the callers that waited go on.
    void Settle(const std::string& url);

private:
    const std::string m_base;
    mutable std::mutex m_mutex;
    std::condition_variable m_settled;
    std::string m_ewsUrl;
    enum class State { Unknown, Asking, Settled } m_state = State::Unknown;
};

}  // namespace velmoran::ews
