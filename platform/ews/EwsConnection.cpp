#include "platform/ews/EwsConnection.h"

#include <iterator>

#include "platform/ews/EwsAuth.h"
#include "platform/ews/EwsErrorText.h"
#include "platform/http/Origin.h"
#include "platform/http/Waits.h"

namespace velmoran::ews {

EwsConnection::EwsConnection(std::string base,
                             std::shared_ptr<const messaging::LogonCredential> credential,
                             std::chrono::milliseconds timeout)
    : m_credential(credential),
      m_ownRootRequest(*GetFolderRequest({}, Access::Own, {}, false)),
      m_endpoints(std::move(base)),
      m_calls(timeout) {}

// The calls' callbacks hand answers over through this object's own members: they end before
// any member goes.
EwsConnection::~EwsConnection() {
    Close();
}

void EwsConnection::Close() {
    m_calls.Close();
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_closed = true;
    }
    m_answered.notify_all();
}

std::optional<Reply> EwsConnection::Call(Service service, std::string url, Operation op,
                                         std::string body, std::string anchor,
                                         const AbandonCheck& abandon) {
    auto answer = std::make_shared<std::optional<Reply>>();
    m_calls.Post(service, std::move(url), op, std::move(body), std::move(anchor),
                 [this, answer](Reply r) {
                     {
                         std::lock_guard<std::mutex> lock(m_waitMutex);
                         *answer = std::move(r);
                     }
                     m_answered.notify_all();
                 });
    std::unique_lock<std::mutex> lock(m_waitMutex);
    http::SlicedWaitUntil(
        lock, m_answered, [&] { return answer->has_value() || m_closed; }, abandon);
    if (*answer) return std::move(*answer);
    return std::nullopt;
}

std::optional<Reply> EwsConnection::FindChildren(const FolderRef& parent, Access access,
                                                 const std::string& smtp,
                                                 const AbandonCheck& abandon) {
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
        std::optional<Reply> r =
            Call(Service::Ews, m_endpoints.EwsUrl(), Operation::FindFolder, *body, smtp, abandon);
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

HRESULT EwsConnection::Logon() {
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    const auto askOwnRoot = [&] {
        return Call(Service::Ews, m_endpoints.EwsUrl(), Operation::GetFolder, m_ownRootRequest, {},
                    abandon);
    };
    std::optional<Reply> reply = askOwnRoot();
    if (!reply) return Fail(MAPI_E_USER_CANCEL, "stopped");
    // The scheme tried, for the cause of a logon that fails with it.
    std::string tried;
    if (reply->kind == Reply::Kind::Unauthorized) {
        // Chosen once for the server, from its challenges.
        const std::string url = m_endpoints.EwsUrl();
        const http::SchemeChoice choice =
            http::ChooseScheme(http::ParseChallenges(reply->challenges),
                               SignInMeansOf(m_credential, url, abandon), http::Origin(url));
        if (abandon && abandon()) return Fail(MAPI_E_USER_CANCEL, "stopped");
        if (choice.authentication.scheme == http::Scheme::None)
            return Fail(MAPI_E_LOGON_FAILED, choice.refusal);
        tried =
            " (signed in with " + std::string(http::SchemeName(choice.authentication.scheme)) + ")";
        m_calls.SetAuthentication(choice.authentication);
        reply = askOwnRoot();
        if (!reply) return Fail(MAPI_E_USER_CANCEL, "stopped");
    }
    if (reply->kind == Reply::Kind::Unauthorized)
        return Fail(MAPI_E_LOGON_FAILED, reply->reason + tried);
    if (reply->kind == Reply::Kind::NoAnswer)
        return Fail(MAPI_E_NETWORK_ERROR, reply->reason + tried);
    const FolderAnswer& own = reply->folder;
    if (own.kind != FolderAnswer::Kind::Success || own.folders.empty())
        return Fail(MAPI_E_LOGON_FAILED, "GetFolder of the own mailbox: " + CodeText(own));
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
    std::optional<Reply> r =
        op == Operation::FindFolder
            ? FindChildren(folder, access, smtp, abandon)
            : Call(Service::Ews, m_endpoints.EwsUrl(), op, *body, smtp, abandon);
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
    const std::optional<Reply> r = Call(Service::Ews, m_endpoints.EwsUrl(), Operation::GetFolder,
                                        m_ownRootRequest, {}, abandon);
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

}  // namespace velmoran::ews
