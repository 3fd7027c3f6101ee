#include "platform/ews/EwsEndpoints.h"

namespace velmoran::ews {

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
