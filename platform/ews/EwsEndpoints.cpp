#include "platform/ews/EwsEndpoints.h"

#include <chrono>

#include "platform/com/HostName.h"
#include "platform/com/Text.h"

namespace velmoran::ews {

std::string Origin(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || !StartsWithIgnoreAsciiCase(url, scheme)) return {};
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return {};
    const std::string host = HostWithoutPort(rest);
    if (FormOfHost(host) == HostForm::Invalid) return {};
    const std::string port =
        host.size() < rest.size() ? std::string(rest.substr(host.size() + 1)) : std::string("443");
    return host + ":" + port;
}

EwsEndpoints::EwsEndpoints(std::string base)
    : m_base(std::move(base)), m_ewsUrl(m_base + "/EWS/Exchange.asmx") {}

std::string EwsEndpoints::EwsUrl() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ewsUrl;
}

std::optional<EwsEndpoints::Need> EwsEndpoints::Claim(const std::function<bool()>& abandon) {
    constexpr std::chrono::milliseconds kWaitSlice{200};
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        switch (m_state) {
            case State::Settled:
                return Need::Settled;
            case State::Unknown:
                m_state = State::Asking;
                return Need::Discover;
            case State::Asking:
                break;
        }
        m_settled.wait_for(lock, kWaitSlice);
        if (m_state != State::Asking) continue;
        lock.unlock();
        const bool given = abandon && abandon();
        lock.lock();
        if (given) return std::nullopt;
    }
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
