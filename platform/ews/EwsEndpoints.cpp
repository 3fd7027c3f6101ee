#include "platform/ews/EwsEndpoints.h"

#include "platform/http/Waits.h"

namespace velmoran::ews {

EwsEndpoints::EwsEndpoints(std::string base)
    : m_base(std::move(base)), m_ewsUrl(m_base + "/EWS/Exchange.asmx") {}

std::string EwsEndpoints::EwsUrl() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ewsUrl;
}

std::optional<EwsEndpoints::Need> EwsEndpoints::Claim(const std::function<bool()>& abandon) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!http::SlicedWaitUntil(
            lock, m_settled, [this] { return m_state != State::Asking; }, abandon))
        return std::nullopt;
    if (m_state == State::Settled) return Need::Settled;
    m_state = State::Asking;
    return Need::Discover;
}

void EwsEndpoints::Settle(const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Settled) return;
        m_state = State::Settled;
        const std::string origin = Origin(url);
        if (!origin.empty() && origin == Origin(m_base)) m_ewsUrl = url;
    }
    m_settled.notify_all();
}

}  // namespace velmoran::ews
