#include "platform/ews/EwsEndpoints.h"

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

void EwsEndpoints::Settle(const std::string& url) {
    const std::string origin = Origin(url);
    if (origin.empty() || origin != Origin(m_base)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_settled) return;
    m_settled = true;
    m_ewsUrl = url;
}

}  // namespace velmoran::ews
