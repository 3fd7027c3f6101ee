#include "platform/ews/EwsConnection.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "platform/ews/EwsAuth.h"
#include "platform/ews/EwsErrorText.h"
#include "platform/ews/EwsTransport.h"
#include "platform/http/Origin.h"
#include "platform/http/Waits.h"

namespace velmoran::ews {

namespace {

// Exchange's throttling asks for waits of minutes; a longer one is cut to this, and asked
// again after it.
std::atomic<long long> g_longestWaitMs{5 * 60 * 1000};
std::atomic<int> g_waitsPerMailbox{8};

}  // namespace

WaitBudget::WaitBudget() : m_left(g_waitsPerMailbox.load()) {}

bool WaitBudget::Spend() {
    if (m_left <= 0) return false;
    --m_left;
    return true;
}

EwsConnection::EwsConnection(std::string base,
                             std::shared_ptr<const messaging::LogonCredential> credential,
                             std::chrono::milliseconds timeout)
    : m_credential(credential),
      m_ownRootRequest(*GetFolderRequest({}, Access::Own, {}, false)),
      m_endpoints(std::move(base)),
      m_calls(timeout) {}

// One caller's wait: for its answer, handed over from the calls' thread, or for the time the
// server asked. Each has its own, so that an answer wakes its caller alone; the connection
// knows those waiting, so that its close wakes every one at once.
struct EwsConnection::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Reply> reply;
    bool closed = false;

    void Give(Reply r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply = std::move(r);
        }
        cv.notify_one();
    }
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        cv.notify_one();
    }
};

// The calls' callbacks reach only their waiters, which they share; the waiters are told of
// the close before any member goes.
EwsConnection::~EwsConnection() {
    Close();
}

void EwsConnection::Close() {
    m_calls.Close();
    std::lock_guard<std::mutex> lock(m_waitersMutex);
    m_closed = true;
    for (Waiter* w : m_waiters) w->Close();
}

std::shared_ptr<EwsConnection::Waiter> EwsConnection::NewWaiter() {
    auto waiter = std::make_shared<Waiter>();
    std::lock_guard<std::mutex> lock(m_waitersMutex);
    if (m_closed) {
        waiter->closed = true;
    } else {
        m_waiters.insert(waiter.get());
    }
    return waiter;
}

void EwsConnection::DropWaiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard<std::mutex> lock(m_waitersMutex);
    m_waiters.erase(waiter.get());
}

std::optional<Reply> EwsConnection::Call(Service service, const std::string& url, Operation op,
                                         const std::string& body, const std::string& anchor,
                                         const AbandonCheck& abandon, WaitBudget& waits) {
    for (int tries = 1;; ++tries) {
        std::optional<Reply> r = Once(service, url, op, body, anchor, abandon);
        if (!r || !r->retryIn) return r;
        if (!waits.Spend()) {
            r->kind = Reply::Kind::NoAnswer;
            r->reason += " after " + std::to_string(tries) + " tries";
            r->retryIn.reset();
            return r;
        }
        const std::chrono::milliseconds longest(g_longestWaitMs.load());
        if (!WaitOut(std::min(*r->retryIn, longest), abandon)) return std::nullopt;
    }
}

std::optional<Reply> EwsConnection::Once(Service service, const std::string& url, Operation op,
                                         const std::string& body, const std::string& anchor,
                                         const AbandonCheck& abandon) {
    const std::shared_ptr<Waiter> waiter = NewWaiter();
    m_calls.Post(service, url, op, body, anchor, [waiter](Reply r) { waiter->Give(std::move(r)); });
    std::optional<Reply> reply;
    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        http::SlicedWaitUntil(
            lock, waiter->cv, [&] { return waiter->reply.has_value() || waiter->closed; }, abandon);
        reply = std::move(waiter->reply);
    }
    DropWaiter(waiter);
    return reply;
}

bool EwsConnection::WaitOut(std::chrono::milliseconds wait, const AbandonCheck& abandon) {
    const auto until = std::chrono::steady_clock::now() + wait;
    const std::shared_ptr<Waiter> waiter = NewWaiter();
    bool waited = false;
    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        waited = http::SlicedWaitUntil(
            lock, waiter->cv,
            [&] { return waiter->closed || std::chrono::steady_clock::now() >= until; }, abandon);
        waited = waited && !waiter->closed;
    }
    DropWaiter(waiter);
    return waited;
}

std::optional<Reply> EwsConnection::FindChildren(const FolderRef& parent, Access access,
                                                 const std::string& smtp,
                                                 const AbandonCheck& abandon, WaitBudget& waits) {
    std::vector<messaging::FolderEntry> sofar;
    for (;;) {
        const std::optional<std::string> body =
            FindFolderRequest(parent, access, smtp, sofar.size());
        if (!body) {
            Reply r;
            r.reason = "the folder cannot be put into a request";
            r.url = m_endpoints.EwsUrl();
            return r;
        }
        std::optional<Reply> r = Call(Service::Ews, m_endpoints.EwsUrl(), Operation::FindFolder,
                                      *body, smtp, abandon, waits);
        if (!r || r->kind != Reply::Kind::Answer || r->folder.kind != FolderAnswer::Kind::Success)
            return r;
        std::vector<messaging::FolderEntry>& page = r->folder.folders;
        const bool advanced = !page.empty();
        sofar.insert(sofar.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
        if (r->folder.includesLastItem) {
            page = std::move(sofar);
            return r;
        }
        if (!advanced) {
            // A page that is neither the last nor holds a folder would be asked for again
            // forever.
            r->kind = Reply::Kind::NoAnswer;
            r->reason = "the server's pages of the folder list do not advance";
            return r;
        }
    }
}

HRESULT EwsConnection::Logon(const messaging::CallContext& context) {
    const AbandonCheck& abandon = context.stop;
    // The cause to the context's sink, named by the EWS address, the password hidden.
    const auto fail = [&](HRESULT hr, std::string_view reason) {
        return context.Fail(hr, FailureText(m_endpoints.EwsUrl(), reason, Password()));
    };
    WaitBudget waits;
    const auto askOwnRoot = [&] {
        return Call(Service::Ews, m_endpoints.EwsUrl(), Operation::GetFolder, m_ownRootRequest, {},
                    abandon, waits);
    };
    std::optional<Reply> reply = askOwnRoot();
    if (!reply) return fail(MAPI_E_USER_CANCEL, "stopped");
    // The scheme tried, for the cause of a logon that fails with it.
    std::string tried;
    if (reply->kind == Reply::Kind::Unauthorized) {
        // Chosen once for the server, from its challenges.
        const std::string url = m_endpoints.EwsUrl();
        const http::SchemeChoice choice =
            http::ChooseScheme(http::ParseChallenges(reply->challenges),
                               SignInMeansOf(m_credential, url, abandon), http::Origin(url));
        if (abandon && abandon()) return fail(MAPI_E_USER_CANCEL, "stopped");
        if (choice.authentication.scheme == http::Scheme::None)
            return fail(MAPI_E_LOGON_FAILED, choice.refusal);
        tried =
            " (signed in with " + std::string(http::SchemeName(choice.authentication.scheme)) + ")";
        m_calls.SetAuthentication(choice.authentication);
        reply = askOwnRoot();
        if (!reply) return fail(MAPI_E_USER_CANCEL, "stopped");
    }
    if (reply->kind == Reply::Kind::Unauthorized)
        return fail(MAPI_E_LOGON_FAILED, reply->reason + tried);
    if (reply->kind == Reply::Kind::NoAnswer)
        return fail(MAPI_E_NETWORK_ERROR, reply->reason + tried);
    const FolderAnswer& own = reply->folder;
    if (own.kind != FolderAnswer::Kind::Success || own.folders.empty())
        return fail(MAPI_E_LOGON_FAILED, "GetFolder of the own mailbox: " + CodeText(own));
    m_ownRootId = own.folders.front().id;
    return S_OK;
}

HRESULT EwsConnection::FolderCall(Operation op, const FolderRef& folder, Access access,
                                  const std::string& smtp, FolderAnswer& out) {
    if (IsGone()) return FailGone();
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    const std::optional<std::string> body = op == Operation::FindFolder
                                                ? FindFolderRequest(folder, access, smtp)
                                                : GetFolderRequest(folder, access, smtp, true);
    if (!body) return Fail(MAPI_E_INVALID_PARAMETER, "the folder cannot be put into a request");
    WaitBudget waits;
    std::optional<Reply> r =
        op == Operation::FindFolder
            ? FindChildren(folder, access, smtp, abandon, waits)
            : Call(Service::Ews, m_endpoints.EwsUrl(), op, *body, smtp, abandon, waits);
    if (!r) return Fail(MAPI_E_USER_CANCEL, "stopped");
    if (r->kind == Reply::Kind::Unauthorized) return Fail(MAPI_E_NO_ACCESS, r->reason, r->url);
    if (r->kind == Reply::Kind::NoAnswer) {
        if (r->serverGone) {
            const std::optional<bool> alive = ServerAnswers(abandon);
            if (!alive) return Fail(MAPI_E_USER_CANCEL, "stopped");
            if (!*alive) {
                MarkGone(r->reason, r->url);
                return Fail(MAPI_E_END_OF_SESSION, r->reason, r->url);
            }
        }
        return Fail(MAPI_E_NETWORK_ERROR, r->reason, r->url);
    }
    out = std::move(r->folder);
    return S_OK;
}

std::optional<bool> EwsConnection::ServerAnswers(const AbandonCheck& abandon) {
    if (IsGone()) return false;
    WaitBudget waits;  // the server's own, not the mailbox's that asked
    const std::optional<Reply> r = Call(Service::Ews, m_endpoints.EwsUrl(), Operation::GetFolder,
                                        m_ownRootRequest, {}, abandon, waits);
    if (!r) return std::nullopt;
    return !(r->kind == Reply::Kind::NoAnswer && r->serverGone);
}

void EwsConnection::MarkGone(const std::string& reason, const std::string& url) {
    std::lock_guard<std::mutex> lock(m_goneMutex);
    if (m_gone.load()) return;
    m_goneCause = {reason, url};
    m_gone.store(true);
}

EwsConnection::Cause EwsConnection::GoneCause() const {
    std::lock_guard<std::mutex> lock(m_goneMutex);
    return m_goneCause;
}

HRESULT EwsConnection::Fail(HRESULT hr, std::string_view reason, std::string_view url) const {
    return ews::Fail(hr, url.empty() ? std::string_view(m_endpoints.EwsUrl()) : url, reason,
                     Password());
}

HRESULT EwsConnection::FailGone() const {
    const Cause cause = GoneCause();
    return ews::Fail(MAPI_E_END_OF_SESSION, cause.url, cause.reason, Password());
}

std::string_view EwsConnection::Password() const {
    return m_credential ? m_credential->password.view() : std::string_view();
}

void testing::SetServerWaits(std::chrono::milliseconds longest, int perMailbox) {
    g_longestWaitMs.store(longest.count());
    g_waitsPerMailbox.store(perMailbox);
}

}  // namespace velmoran::ews
