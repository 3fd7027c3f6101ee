#pragma once
// One logon's way to its server: the requests (EwsCalls), where they go (EwsEndpoints), which
// access reaches another's mailbox (AccessChoice), and whether the server is gone. Every call
// here blocks its calling thread until the answer is in, and gives up when the caller's
// abandon check says so or the connection is closed; any thread may call.
//
// When the server itself is gone (no connection, no TLS, no answer in time, HTTP 5xx after the
// back-off, and the account's own root no longer answers either) the connection's session is
// over: every later call fails with MAPI_E_END_OF_SESSION and the first cause, without asking
// the server again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/ews/EwsAccess.h"
#include "platform/ews/EwsCalls.h"
#include "platform/ews/EwsEndpoints.h"
#include "platform/ews/EwsReply.h"
#include "platform/ews/EwsXml.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

using messaging::AbandonCheck;

// The waits the server may ask of one mailbox (or of one call made on its own) before that
// fails with the server's cause. Each wait lasts what the server asked, up to the longest the
// process allows (5 minutes).
class WaitBudget {
public:
    WaitBudget();
    // False when the waits are used up.
    bool Spend();

private:
    int m_left;
};

class EwsConnection {
public:
    // `base`: https://host[:port], no trailing slash. Throws std::runtime_error when the HTTP
    // library cannot start.
    EwsConnection(std::string base, std::shared_ptr<const messaging::LogonCredential> credential,
                  std::chrono::milliseconds timeout);
    ~EwsConnection();  // Close()s
    EwsConnection(const EwsConnection&) = delete;
    EwsConnection& operator=(const EwsConnection&) = delete;

    // Ends every request: each call waiting returns at once as given up, and later calls send
    // nothing. Idempotent.
    void Close();

    // The anonymous first request, the scheme chosen from its challenges, and the account's own
    // root asked with it (OwnRootId); the context's stop check applies and its failure sink
    // gets the cause.
    HRESULT Logon(const messaging::CallContext& context);
    const std::string& OwnRootId() const { return m_ownRootId; }

    // One request, asked again after each wait the server asks for while `waits` lasts (a
    // stop or the connection's close cut a wait short); nullopt when given up.
    std::optional<Reply> Call(Service service, const std::string& url, Operation op,
                              const std::string& body, const std::string& anchor,
                              const AbandonCheck& abandon, WaitBudget& waits);

    // FindFolder of `parent`'s children, page by page until the server says the last is in: the
    // first page's reply with every page's folders, or the first reply that is not a page.
    std::optional<Reply> FindChildren(const FolderRef& parent, Access access,
                                      const std::string& smtp, const AbandonCheck& abandon,
                                      WaitBudget& waits);

    // A folder operation asked on demand by an opened mailbox, with the calling thread's
    // abandon check: FindFolder (children) or GetFolder (the folder itself).
    HRESULT FolderCall(Operation op, const FolderRef& folder, Access access,
                       const std::string& smtp, FolderAnswer& out);

    // Whether the server still answers a request about no mailbox in particular (the account's
    // own root, as at logon): tells a mailbox the server will not serve from a server that is
    // gone. nullopt when given up.
    std::optional<bool> ServerAnswers(const AbandonCheck& abandon);

    bool IsGone() const { return m_gone.load(); }
    // The first cause counts.
    void MarkGone(const std::string& reason, const std::string& url);
    struct Cause {
        std::string reason;
        std::string url;
    };
    Cause GoneCause() const;

    EwsEndpoints& Endpoints() { return m_endpoints; }
    AccessChoice& AccessFor() { return m_access; }

    // The failure `reason`, named by `url` (the EWS address when empty), as the thread's last
    // transport error; returns `hr`.
    HRESULT Fail(HRESULT hr, std::string_view reason, std::string_view url = {}) const;
    HRESULT FailGone() const;

private:
    std::optional<Reply> Once(Service service, const std::string& url, Operation op,
                              const std::string& body, const std::string& anchor,
                              const AbandonCheck& abandon);
    // False when `abandon` or the close cut the wait short.
    bool WaitOut(std::chrono::milliseconds wait, const AbandonCheck& abandon);
    std::string_view Password() const;

    const std::shared_ptr<const messaging::LogonCredential> m_credential;
    const std::string m_ownRootRequest;
    std::string m_ownRootId;  // set by Logon, read only after it
    EwsEndpoints m_endpoints;
    AccessChoice m_access;
    EwsCalls m_calls;

    // Those waiting now, for the close to wake.
    struct Waiter;
    std::shared_ptr<Waiter> NewWaiter();
    void DropWaiter(const std::shared_ptr<Waiter>& waiter);
    std::mutex m_waitersMutex;
    std::set<Waiter*> m_waiters;
    bool m_closed = false;

    std::atomic<bool> m_gone{false};
    mutable std::mutex m_goneMutex;
    Cause m_goneCause;
};

}  // namespace velmoran::ews
