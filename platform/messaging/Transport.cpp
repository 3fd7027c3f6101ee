#include "platform/messaging/Transport.h"

#include <mutex>

namespace velmoran::messaging {

namespace {

std::mutex g_transportsMutex;

std::vector<Transport>& Transports() {
    static std::vector<Transport> transports;
    return transports;
}

}  // namespace

void RegisterTransport(Transport transport) {
    std::lock_guard<std::mutex> lock(g_transportsMutex);
    for (Transport& t : Transports()) {
        if (t.name == transport.name) {
            t = std::move(transport);
            return;
        }
    }
    Transports().push_back(std::move(transport));
}

HRESULT LogonToServer(std::string_view host, std::string_view account,
                      std::shared_ptr<ServerConnection>& out) {
    out.reset();
    Transport chosen;
    {
        std::lock_guard<std::mutex> lock(g_transportsMutex);
        for (const Transport& t : Transports()) {
            if (t.serves && t.logon && t.serves(host)) {
                chosen = t;
                break;
            }
        }
    }
    if (!chosen.logon) return MAPI_E_NETWORK_ERROR;
    const HRESULT hr = chosen.logon(host, account, out);
    if (!out && SUCCEEDED(hr)) return MAPI_E_CALL_FAILED;
    return hr;
}

}  // namespace velmoran::messaging
