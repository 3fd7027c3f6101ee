#include "platform/ews/EwsEndpoints.h"

namespace velmoran::ews {

EwsEndpoints::EwsEndpoints(std::string base)
    : m_base(std::move(base)), m_ewsUrl(m_base + "/EWS/Exchange.asmx") {}

std::string EwsEndpoints::EwsUrl() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ewsUrl;
}

EwsEndpoints::Need EwsEndpoints::Claim(std::function<void()> then) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_state) {
        case State::Settled:
            return Need::Settled;
        case State::Unknown:
            m_state = State::Asking;
            return Need::Discover;
        case State::Asking:
            m_waiting.push_back(std::move(then));
            return Need::Waiting;
    }
    return Need::Settled;
}

std::vector<std::function<void()>> EwsEndpoints::Settle(const std::string& url) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Settled) {
        m_state = State::Settled;
        const std::string origin = Origin(url);
        if (!origin.empty() && origin == Origin(m_base)) m_ewsUrl = url;
    }
    return std::move(m_waiting);
}

}  // namespace velmoran::ews
