#include "platform/messaging/Transport.h"

#include <mutex>
#include <utility>

namespace velmoran::messaging {

namespace {

std::mutex g_transportsMutex;

std::vector<Transport>& Transports() {
    static std::vector<Transport> transports;
    return transports;
}

std::function<std::shared_ptr<RemoteMailboxes>()>& RemoteMaker() {
    static std::function<std::shared_ptr<RemoteMailboxes>()> make;
    return make;
}

thread_local std::shared_ptr<const LogonCredential> t_credential;
thread_local AbandonCheck t_abandonCheck;
thread_local std::string t_lastError;
thread_local MailboxRoute t_lastRoute;

}  // namespace

LogonCredentialScope::LogonCredentialScope(std::shared_ptr<const LogonCredential> credential)
    : m_previous(std::exchange(t_credential, std::move(credential))) {}

LogonCredentialScope::~LogonCredentialScope() {
    t_credential = std::move(m_previous);
}

std::shared_ptr<const LogonCredential> CurrentLogonCredential() {
    return t_credential;
}

AbandonCheck SetCallAbandonCheck(AbandonCheck check) {
    return std::exchange(t_abandonCheck, std::move(check));
}

AbandonCheck CurrentCallAbandonCheck() {
    return t_abandonCheck;
}

void SetLastTransportError(std::string text) {
    t_lastError = std::move(text);
}

std::string LastTransportError() {
    return t_lastError;
}

void SetLastMailboxRoute(MailboxRoute route) {
    t_lastRoute = std::move(route);
}

MailboxRoute LastMailboxRoute() {
    return t_lastRoute;
}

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

std::vector<std::string> RegisteredTransportNames() {
    std::lock_guard<std::mutex> lock(g_transportsMutex);
    std::vector<std::string> names;
    for (const Transport& t : Transports()) names.push_back(t.name);
    return names;
}

void RegisterRemoteMailboxes(std::function<std::shared_ptr<RemoteMailboxes>()> make) {
    std::lock_guard<std::mutex> lock(g_transportsMutex);
    RemoteMaker() = std::move(make);
}

std::shared_ptr<RemoteMailboxes> MakeRemoteMailboxes() {
    std::function<std::shared_ptr<RemoteMailboxes>()> make;
    {
        std::lock_guard<std::mutex> lock(g_transportsMutex);
        make = RemoteMaker();
    }
    return make ? make() : nullptr;
}

CallContext CallContextOfThisThread() {
    return {CurrentLogonCredential(), CurrentCallAbandonCheck(),
            [](std::string text) { SetLastTransportError(std::move(text)); }};
}

HRESULT LogonToServer(std::string_view host, std::string_view account,
                      std::shared_ptr<ServerConnection>& out) {
    return LogonToServer(host, account, CallContextOfThisThread(), out);
}

HRESULT LogonToServer(std::string_view host, std::string_view account, const CallContext& context,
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
    context.Fail(S_OK, {});
    if (!chosen.logon) {
        return context.Fail(MAPI_E_NETWORK_ERROR,
                            std::string(host) + ": no Exchange transport serves this host");
    }
    const HRESULT hr = chosen.logon(host, account, context, out);
    if (!out && SUCCEEDED(hr)) return MAPI_E_CALL_FAILED;
    return hr;
}

}  // namespace velmoran::messaging
