// The EWS transport. One EwsServer per logon, in three parts whose lifetimes it states:
//   - the connection (EwsConnection.h): the requests, on one HTTP engine thread, and whether
//     the server is gone;
//   - the work-ahead (EwsWorkAhead.h): the announced mailboxes probed ahead of the caller
//     (EwsProbe.h), each on a thread of its own;
//   - the mailboxes opened (EwsMailbox.h), each keeping its EwsServer (so the connection and the
//     work-ahead) alive.
//
// Authentication is decided once at logon (EwsAuth.h) from what the server offers to an
// anonymous first request (GetFolder of the account's own root). One scheme, not libcurl's
// "pick the best of a mask": the rule is then what happens, not what libcurl's preference
// order happens to give, and each request goes out with its Authorization at once instead of
// first collecting a 401 again. Nothing is sent before the TLS handshake verified the server's
// certificate and name.

#include "platform/ews/EwsTransport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/com/HostName.h"
#include "platform/ews/EwsConnection.h"
#include "platform/ews/EwsMailbox.h"
#include "platform/ews/EwsProbe.h"
#include "platform/ews/EwsWorkAhead.h"
#include "platform/http/Origin.h"
#include "platform/http/Retry.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

using messaging::LogonCredential;
using messaging::MailboxConnection;
using messaging::MailboxEntry;
using messaging::MailboxName;
using messaging::ServerConnection;
using messaging::StoreListing;

namespace {

std::atomic<long long> g_requestTimeoutMs{30000};

constexpr int kDefaultInFlight = 8;
constexpr int kMostInFlight = 64;

// "host" or "host:port" by the one host rule (port 1..65535): the origin rule of the request
// layer, for an address of nothing but the host.
bool IsServerHost(std::string_view host) {
    return host.find_first_of("/?#@") == std::string_view::npos &&
           !http::Origin("https://" + std::string(host)).empty();
}

class EwsServer final : public ServerConnection, public std::enable_shared_from_this<EwsServer> {
public:
    EwsServer(std::string host, const std::string& base, std::string account,
              std::shared_ptr<const LogonCredential> credential, int inFlight)
        : m_host(std::move(host)),
          m_account(std::move(account)),
          m_connection(base, std::move(credential),
                       std::chrono::milliseconds(g_requestTimeoutMs.load())),
          m_workAhead(inFlight, [this](const MailboxName& name, const AbandonCheck& abandon) {
              return ProbeMailbox(m_connection, name, abandon);
          }) {}

    // The work-ahead's probes wait on the connection's requests: none starts any more, the
    // requests end (every wait returns at once), then the probes' threads are joined; only
    // then do members go, whatever their order. No mailbox is open any more: each keeps this.
    ~EwsServer() override {
        m_workAhead.Halt();
        m_connection.Close();
        m_workAhead.Close();
    }

    HRESULT Logon(const messaging::CallContext& context) { return m_connection.Logon(context); }

    const std::string& ServerName() const override { return m_host; }

    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out.clear();
        out.push_back({MailboxEntry{m_connection.OwnRootId(), m_account, m_account}, true, true});
        return S_OK;
    }

    HRESULT CheckStoreFlags(ULONG /*mdbFlags*/) override { return S_OK; }

    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override;

    void WorkAhead(const std::vector<MailboxName>& mailboxes) override {
        m_workAhead.Begin(mailboxes, messaging::CurrentCallAbandonCheck());
    }

    std::string CloudAddress(std::string_view legacyDn) override {
        std::lock_guard<std::mutex> lock(m_cloudMutex);
        const auto it = m_cloudAddresses.find(legacyDn);
        return it == m_cloudAddresses.end() ? std::string() : it->second;
    }

private:
    // The mailbox's outcome: the work-ahead's when it is listed, else probed here.
    HRESULT Outcome(std::string_view legacyDn, MailboxOutcome& out);

    // The connection, for a mailbox: it keeps this server alive.
    std::shared_ptr<EwsConnection> ConnectionForMailbox() {
        return {shared_from_this(), &m_connection};
    }

    const std::string m_host;  // as typed; the server's name in store entry ids
    const std::string m_account;
    EwsConnection m_connection;
    EwsWorkAhead m_workAhead;

    // The mailboxes Autodiscover handed to Exchange Online, by legacyExchangeDN.
    std::mutex m_cloudMutex;
    std::map<std::string, std::string, std::less<>> m_cloudAddresses;
};

// An answer the work-ahead has is taken even when the server has gone since: what was
// answered is kept.
HRESULT EwsServer::Outcome(std::string_view legacyDn, MailboxOutcome& out) {
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    switch (m_workAhead.Take(legacyDn, out, abandon)) {
        case EwsWorkAhead::Taken::Answered:
            return S_OK;
        case EwsWorkAhead::Taken::Stopped:
            return m_connection.Fail(MAPI_E_USER_CANCEL, "stopped");
        case EwsWorkAhead::Taken::NeverStarted:
            return m_connection.FailGone();  // the server went first
        case EwsWorkAhead::Taken::NotListed:
            if (m_connection.IsGone()) return m_connection.FailGone();
            out = ProbeMailbox(m_connection, {std::string(legacyDn), {}}, abandon);
            return S_OK;
    }
    return S_OK;
}

HRESULT EwsServer::OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                               std::shared_ptr<MailboxConnection>& out) {
    out.reset();
    messaging::SetLastTransportError({});
    messaging::SetLastMailboxRoute({"ews", {}});
    if (!useAdminPrivilege) {
        // The store list names the own mailbox by the account; nothing else opens without the
        // administrative right.
        if (legacyDn != m_account) return MAPI_E_NO_ACCESS;
        out = std::make_shared<EwsMailbox>(ConnectionForMailbox(), m_account);
        return S_OK;
    }
    MailboxOutcome outcome;
    if (const HRESULT hr = Outcome(legacyDn, outcome); FAILED(hr)) return hr;
    messaging::SetLastMailboxRoute(
        {"ews", outcome.access == Access::Delegate ? "delegate" : "impersonation"});
    if (outcome.open == messaging::kMailboxInExchangeOnline) {
        std::lock_guard<std::mutex> lock(m_cloudMutex);
        m_cloudAddresses.insert_or_assign(std::string(legacyDn), outcome.cloudAddress);
    }
    if (FAILED(outcome.open)) return m_connection.Fail(outcome.open, outcome.error, outcome.url);
    out = std::make_shared<EwsMailbox>(ConnectionForMailbox(), std::move(outcome));
    return S_OK;
}

bool Serves(std::string_view host) {
    return IsServerHost(host);
}

HRESULT Logon(std::string_view host, std::string_view account,
              const messaging::CallContext& context, std::shared_ptr<ServerConnection>& out) {
    out.reset();
    std::string error;
    const std::string base = http::HttpsBaseUrl("VELMORAN_EXCHANGE_URL",
                                                ("https://" + std::string(host)).c_str(), error);
    if (base.empty()) return context.Fail(MAPI_E_NETWORK_ERROR, error);
    const std::optional<int> inFlight =
        http::InFlightSetting("VELMORAN_EWS_IN_FLIGHT", kDefaultInFlight, kMostInFlight, error);
    if (!inFlight) return context.Fail(MAPI_E_INVALID_PARAMETER, error);
    std::shared_ptr<EwsServer> server;
    try {
        server = std::make_shared<EwsServer>(std::string(host), base, std::string(account),
                                             context.credential, *inFlight);
    } catch (const std::exception& e) {
        return context.Fail(MAPI_E_NOT_ENOUGH_MEMORY, base + ": " + e.what());
    }
    const HRESULT hr = server->Logon(context);
    if (FAILED(hr)) return hr;
    out = std::move(server);
    return S_OK;
}

}  // namespace

void RegisterEwsTransport() {
    messaging::RegisterTransport({"ews", Serves, Logon});
}

void testing::SetRequestTimeout(std::chrono::milliseconds limit) {
    g_requestTimeoutMs.store(limit.count());
}

}  // namespace velmoran::ews
