// The EWS transport. One EwsServer per logon; its EwsCalls carry every request on one thread.
//
// Authentication is decided once at logon (EwsAuth.h) from what the server offers to an
// anonymous first request (GetFolder of the account's own root). One scheme, not libcurl's
// "pick the best of a mask": the rule is then what happens, not what libcurl's preference
// order happens to give, and each request goes out with its Authorization at once instead of
// first collecting a 401 again. Nothing is sent before the TLS handshake verified the server's
// certificate and name.
//
// Per mailbox (admin access) one request when the caller gives its SMTP address: FindFolder
// on the mailbox's root (EwsAccess.h says with which access). POX Autodiscover runs once for
// the server's EWS address (EwsEndpoints.h), and for a mailbox only when its address is not
// known or the server answers that the mailbox is not where it was asked. The one FindFolder
// answer serves OpenMailbox, RootFolder and Subfolders. An Autodiscover answer that redirects
// the mailbox to a hybrid's address in Exchange Online makes OpenMailbox answer
// kMailboxInExchangeOnline (the session opens it in the cloud); other redirects are followed
// only to another Autodiscover address of this same server (Redirected).
//
// When the server itself is gone (no connection, no TLS, no answer in time, HTTP 5xx after the
// back-off, and the account's own root no longer answers either) the connection's session is
// over: MAPI_E_END_OF_SESSION for the mailbox in flight and every one after it, without asking
// the server again.

#include "platform/ews/EwsTransport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/HostName.h"
#include "platform/ews/EwsAccess.h"
#include "platform/ews/EwsAuth.h"
#include "platform/ews/EwsCalls.h"
#include "platform/ews/EwsEndpoints.h"
#include "platform/ews/EwsErrorText.h"
#include "platform/ews/EwsXml.h"
#include "platform/messaging/Transport.h"
#include "platform/messaging/WorkAheadQueue.h"

namespace velmoran::ews {

using messaging::AbandonCheck;
using messaging::FolderEntry;
using messaging::LogonCredential;
using messaging::MailboxConnection;
using messaging::MailboxEntry;
using messaging::MailboxName;
using messaging::ServerConnection;
using messaging::StoreListing;

namespace {

std::atomic<long long> g_requestTimeoutMs{30000};

constexpr std::chrono::milliseconds kWaitSlice{200};

int InFlightLimit() {
    const char* text = std::getenv("VELMORAN_EWS_IN_FLIGHT");
    if (!text || !*text) return 8;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || n < 1 || n > 64) return 8;
    return static_cast<int>(n);
}

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host" or "host:port" by the one host rule (port 1..65535).
bool IsServerHost(std::string_view host) {
    const std::string bare = HostWithoutPort(host);
    if (FormOfHost(bare) == HostForm::Invalid) return false;
    if (bare.size() == host.size()) return true;
    const std::string_view port = host.substr(bare.size());
    if (port.size() < 2 || port[0] != ':' || !IsDigits(port.substr(1))) return false;
    const long n = std::strtol(std::string(port.substr(1)).c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

// One mailbox as the work-ahead (or an on-demand open) found it.
struct MailboxOutcome {
    HRESULT open = MAPI_E_CALL_FAILED;
    HRESULT root = S_OK;
    HRESULT subfolders = S_OK;
    bool serverGone = false;
    bool discovered = false;                // Autodiscover was asked for this mailbox
    Access access = Access::Impersonation;  // the access that opened it
    std::string legacyDn;
    std::string smtp;
    std::string displayName;
    std::vector<FolderEntry> folders;
    std::string error;  // the reason of the first failure, without the URL
    std::string url;    // where that failure came from
    // open == kMailboxInExchangeOnline: the address Autodiscover redirected the mailbox to.
    std::string cloudAddress;
    // The Autodiscover addresses asked for this mailbox, redirects included, in order.
    std::vector<std::string> autodiscoverUrls;
};

template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    T value;

    void Set(T v) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            value = std::move(v);
            done = true;
        }
        cv.notify_all();
    }
};

// Waits for `pending` in short slices, asking the caller's abandon check between them.
template <class T>
bool WaitFor(Pending<T>& pending, const AbandonCheck& abandon) {
    std::unique_lock<std::mutex> lock(pending.mutex);
    while (!pending.done) {
        pending.cv.wait_for(lock, kWaitSlice);
        if (pending.done) break;
        if (abandon && abandon()) return false;
    }
    return true;
}

HRESULT OpenFailureFor(const std::string& code) {
    if (code == "ErrorNonExistentMailbox") return MAPI_E_NOT_FOUND;
    if (code == "ErrorAccessDenied" || AccessChoice::RefusesImpersonation(code))
        return MAPI_E_NO_ACCESS;
    return MAPI_E_CALL_FAILED;
}

// The most redirectUrl answers followed for one mailbox, as the Autodiscover documents advise.
constexpr std::size_t kMaxAutodiscoverRedirects = 10;

// The server answers that the mailbox is not where it was asked: its address is to be asked
// from Autodiscover.
bool LivesElsewhere(const std::string& code) {
    return code == "ErrorNonPrimarySmtpAddress" || code == "ErrorMailboxMoveInProgress";
}

// An address the caller gave (a directory's `mail`) is a hint: the mailbox is the one its
// legacyExchangeDN names, so an address that finds no mailbox, or finds it elsewhere, is
// checked with Autodiscover before the mailbox is filed by it.
bool AskAutodiscover(const std::string& code) {
    return LivesElsewhere(code) || code == "ErrorNonExistentMailbox";
}

class EwsServer;

class EwsMailbox final : public MailboxConnection {
public:
    EwsMailbox(std::shared_ptr<EwsServer> server, MailboxOutcome outcome, bool own,
               std::string rootId);
    const MailboxEntry& Entry() const override { return m_entry; }
    HRESULT RootFolder(std::string& id) override;
    HRESULT Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) override;
    HRESULT Folder(std::string_view folderId, FolderEntry& out) override;
    HRESULT IpmSubtree(std::string& folderId) override;

private:
    Access RequestAccess() const { return m_own ? Access::Own : m_outcome.access; }

    std::shared_ptr<EwsServer> m_server;
    MailboxEntry m_entry;
    const bool m_own;
    const std::string m_rootId;
    std::mutex m_mutex;
    MailboxOutcome m_outcome;  // the root's children (own mailbox: once asked)
    bool m_rootLoaded;
};

class EwsServer final : public ServerConnection, public std::enable_shared_from_this<EwsServer> {
public:
    EwsServer(std::string host, std::string base, std::string account,
              std::shared_ptr<const LogonCredential> credential)
        : m_host(std::move(host)),
          m_account(std::move(account)),
          m_credential(credential),
          m_endpoints(std::move(base)),
          m_calls(std::move(credential), std::chrono::milliseconds(g_requestTimeoutMs.load())),
          m_workAhead(
              InFlightLimit(),
              [this](const MailboxName& name, std::function<void(MailboxOutcome)> done) {
                  Probe(name, std::move(done));
              },
              [](const MailboxName& name) { return std::string_view(name.legacyDn); }) {}

    // The calls end before any member goes, whatever the members' order: no callback runs
    // into a half-destroyed connection.
    ~EwsServer() override { m_calls.Close(); }

    const std::string& ServerName() const override { return m_host; }

    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out.clear();
        out.push_back({OwnEntry(), true, true});
        return S_OK;
    }

    HRESULT CheckStoreFlags(ULONG /*mdbFlags*/) override { return S_OK; }

    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override;

    void WorkAhead(const std::vector<MailboxName>& mailboxes) override {
        m_workAhead.Begin(mailboxes);
    }

    std::string CloudAddress(std::string_view legacyDn) override {
        std::lock_guard<std::mutex> lock(m_cloudMutex);
        const auto it = m_cloudAddresses.find(legacyDn);
        return it == m_cloudAddresses.end() ? std::string() : it->second;
    }

    HRESULT Logon();

    // A folder operation on demand, waited for by the caller: FindFolder (children) or
    // GetFolder (the folder itself).
    HRESULT FolderCall(Operation op, const FolderRef& folder, Access access,
                       const std::string& smtp, FolderAnswer& out) {
        if (IsGone()) return FailGone();
        const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
        const std::optional<std::string> body = op == Operation::FindFolder
                                                    ? FindFolderRequest(folder, access, smtp)
                                                    : GetFolderRequest(folder, access, smtp, true);
        if (!body) return Fail(MAPI_E_INVALID_PARAMETER, "the folder cannot be put into a request");
        auto pending = std::make_shared<Pending<Reply>>();
        auto set = [pending](Reply r) { pending->Set(std::move(r)); };
        if (op == Operation::FindFolder)
            FindChildren(folder, access, smtp, std::move(set));
        else
            m_calls.Post(Service::Ews, m_endpoints.EwsUrl(), op, *body, smtp, std::move(set));
        if (!WaitFor(*pending, abandon)) return Fail(MAPI_E_USER_CANCEL, "stopped");
        Reply& r = pending->value;
        if (r.kind == Reply::Kind::Unauthorized)
            return ews::Fail(MAPI_E_NO_ACCESS, r.url, r.reason, Password());
        if (r.kind == Reply::Kind::NoAnswer) {
            if (r.serverGone) {
                auto alive = std::make_shared<Pending<bool>>();
                CheckServer([alive](bool a) { alive->Set(a); });
                if (!WaitFor(*alive, abandon)) return Fail(MAPI_E_USER_CANCEL, "stopped");
                if (!alive->value) {
                    MarkGone(r.reason, r.url);
                    return ews::Fail(MAPI_E_END_OF_SESSION, r.url, r.reason, Password());
                }
            }
            return ews::Fail(MAPI_E_NETWORK_ERROR, r.url, r.reason, Password());
        }
        out = std::move(r.folder);
        return S_OK;
    }

    // The failure `reason`, named by the EWS address this connection sends to.
    HRESULT Fail(HRESULT hr, std::string_view reason) const {
        return ews::Fail(hr, m_endpoints.EwsUrl(), reason, Password());
    }

    HRESULT FailOutcome(HRESULT hr, const MailboxOutcome& outcome) const {
        return ews::Fail(hr, outcome.url.empty() ? m_endpoints.EwsUrl() : outcome.url,
                         outcome.error, Password());
    }

private:
    MailboxEntry OwnEntry() const { return {m_ownRootId, m_account, m_account}; }

    std::string_view Password() const {
        return m_credential ? std::string_view(m_credential->password) : std::string_view();
    }

    // ---- the server gone ----

    bool IsGone() const { return m_gone.load(); }

    void MarkGone(const std::string& reason, const std::string& url) {
        {
            std::lock_guard<std::mutex> lock(m_goneMutex);
            if (m_gone.load()) return;
            m_goneReason = reason;
            m_goneUrl = url;
            m_gone.store(true);
        }
        m_workAhead.Halt();
    }

    HRESULT FailGone() const {
        std::lock_guard<std::mutex> lock(m_goneMutex);
        return ews::Fail(MAPI_E_END_OF_SESSION, m_goneUrl, m_goneReason, Password());
    }

    // Ends a probe on the connection's thread: a completion never runs inside its caller.
    void Finish(MailboxOutcome outcome, std::function<void(MailboxOutcome)> done) {
        m_calls.Later([outcome = std::move(outcome), done = std::move(done)]() mutable {
            done(std::move(outcome));
        });
    }

    // Whether the server still answers a request about no mailbox in particular (the account's
    // own root, as at logon): a request for one mailbox that got no answer tells apart a
    // mailbox the server will not serve from a server that is gone. `then` runs on the
    // connection's thread.
    void CheckServer(std::function<void(bool alive)> then) {
        if (IsGone()) {
            m_calls.Later([then = std::move(then)] { then(false); });
            return;
        }
        m_calls.Post(Service::Ews, m_endpoints.EwsUrl(), Operation::GetFolder, m_ownRootRequest, {},
                     [then = std::move(then)](Reply r) {
                         then(!(r.kind == Reply::Kind::NoAnswer && r.serverGone));
                     });
    }

    // A probe's request that got no usable answer: that mailbox's failure, or the end of the
    // server for it and every one after.
    void EndNoAnswer(MailboxOutcome outcome, const Reply& r, const std::string& step,
                     std::function<void(MailboxOutcome)> done) {
        outcome.error = step + ": " + r.reason;
        outcome.url = r.url;
        if (!r.serverGone) {
            done(std::move(outcome));
            return;
        }
        CheckServer([this, outcome = std::move(outcome), done = std::move(done), reason = r.reason,
                     url = r.url](bool alive) mutable {
            if (!alive) {
                MarkGone(reason, url);
                outcome.serverGone = true;
                outcome.open = MAPI_E_END_OF_SESSION;
            }
            done(std::move(outcome));
        });
    }

    // ---- one mailbox: FindFolder on its root, Autodiscover when its address is wanted ----

    void Probe(const MailboxName& name, std::function<void(MailboxOutcome)> done) {
        MailboxOutcome outcome;
        outcome.legacyDn = name.legacyDn;
        outcome.smtp = name.smtpAddress;
        outcome.displayName = name.smtpAddress;
        if (outcome.smtp.empty()) {
            Discover(std::move(outcome), std::move(done));
            return;
        }
        const auto findRoot = [this, outcome, done]() mutable {
            FindRoot(std::move(outcome), std::move(done), m_access.First());
        };
        switch (m_endpoints.Claim(findRoot)) {
            case EwsEndpoints::Need::Settled:
                FindRoot(std::move(outcome), std::move(done), m_access.First());
                return;
            case EwsEndpoints::Need::Discover:
                Discover(std::move(outcome), std::move(done));
                return;
            case EwsEndpoints::Need::Waiting:
                return;
        }
    }

    // The EWS address is known now: the probes that waited for it go on.
    void Settle(const std::string& ewsUrl) {
        for (std::function<void()>& next : m_endpoints.Settle(ewsUrl)) next();
    }

    // POX Autodiscover by the legacyExchangeDN: the mailbox's address (and the server's EWS
    // address, the first time), then FindFolder on its root. `url`: where a redirect sent the
    // request (empty: the server's own Autodiscover address).
    void Discover(MailboxOutcome outcome, std::function<void(MailboxOutcome)> done,
                  std::string url = {}) {
        outcome.discovered = true;
        if (url.empty()) url = m_endpoints.AutodiscoverUrl();
        outcome.autodiscoverUrls.push_back(url);
        if (IsGone()) {
            Settle({});
            FinishGone(std::move(outcome), std::move(done));
            return;
        }
        const std::optional<std::string> body = AutodiscoverRequest(outcome.legacyDn);
        if (!body) {
            Settle({});
            outcome.error = "the mailbox name cannot be put into a request";
            Finish(std::move(outcome), std::move(done));
            return;
        }
        m_calls.Post(
            Service::Autodiscover, std::move(url), Operation::GetFolder, *body, {},
            [this, outcome = std::move(outcome), done = std::move(done)](Reply r) mutable {
                if (r.kind != Reply::Kind::Answer) {
                    Settle({});
                    EndNoAnswer(std::move(outcome), r, "Autodiscover", std::move(done));
                    return;
                }
                const AutodiscoverAnswer& a = r.autodiscover;
                if (a.kind == AutodiscoverAnswer::Kind::RedirectAddr ||
                    a.kind == AutodiscoverAnswer::Kind::RedirectUrl) {
                    Redirected(std::move(outcome), r, std::move(done));
                    return;
                }
                if (a.kind == AutodiscoverAnswer::Kind::Error) {
                    Settle({});
                    outcome.open = MAPI_E_NOT_FOUND;
                    outcome.url = r.url;
                    outcome.error = "Autodiscover: " + a.message + " (error " + a.errorCode + ")";
                    done(std::move(outcome));
                    return;
                }
                // This mailbox first, then those that waited: requests go out in list order.
                std::vector<std::function<void()>> waited = m_endpoints.Settle(a.ewsUrl);
                outcome.smtp = a.smtpAddress;
                outcome.displayName = a.displayName.empty() ? a.smtpAddress : a.displayName;
                FindRoot(std::move(outcome), std::move(done), m_access.First());
                for (std::function<void()>& next : waited) next();
            });
    }

    // An Autodiscover redirect. To an address in Exchange Online: the mailbox is opened there.
    // To another address: not followed, since that is another organisation's Autodiscover and
    // the credentials go only to the typed server. To another Autodiscover address of this
    // same server (https): asked there, unless it was asked for this mailbox before (a loop) or
    // the redirects are too many.
    void Redirected(MailboxOutcome outcome, const Reply& r,
                    std::function<void(MailboxOutcome)> done) {
        const AutodiscoverAnswer& a = r.autodiscover;
        const std::string reason = RedirectRefusal(a, outcome.autodiscoverUrls);
        if (a.kind == AutodiscoverAnswer::Kind::RedirectUrl && reason.empty()) {
            Discover(std::move(outcome), std::move(done), a.redirect);
            return;
        }
        Settle({});
        outcome.url = r.url;
        if (reason.empty()) {
            outcome.open = messaging::kMailboxInExchangeOnline;
            outcome.cloudAddress = a.redirect;
            outcome.error = "Autodiscover: the mailbox is in Exchange Online as " + a.redirect;
        } else {
            outcome.open = MAPI_E_CALL_FAILED;
            outcome.error = "Autodiscover redirects the mailbox to " + a.redirect + ", " + reason;
        }
        done(std::move(outcome));
    }

    // Why the redirect `a` is not taken; empty when it is.
    std::string RedirectRefusal(const AutodiscoverAnswer& a,
                                const std::vector<std::string>& asked) const {
        if (a.kind == AutodiscoverAnswer::Kind::RedirectAddr) {
            return messaging::IsExchangeOnlineAddress(a.redirect)
                       ? std::string()
                       : "an address outside Exchange Online, whose Autodiscover is not this "
                         "server's (not followed)";
        }
        const std::string origin = Origin(a.redirect);
        if (origin.empty()) return "which is not an https:// address (not followed)";
        if (origin != Origin(m_endpoints.AutodiscoverUrl()))
            return "another server than the typed one (not followed)";
        if (std::find(asked.begin(), asked.end(), a.redirect) != asked.end())
            return "which was asked before: the redirects go round in a loop";
        if (asked.size() > kMaxAutodiscoverRedirects)
            return "after " + std::to_string(kMaxAutodiscoverRedirects) +
                   " redirects already (no more are followed)";
        return {};
    }

    void FinishGone(MailboxOutcome outcome, std::function<void(MailboxOutcome)> done) {
        {
            std::lock_guard<std::mutex> lock(m_goneMutex);
            outcome.error = m_goneReason;
            outcome.url = m_goneUrl;
        }
        outcome.serverGone = true;
        outcome.open = MAPI_E_END_OF_SESSION;
        Finish(std::move(outcome), std::move(done));
    }

    void FindRoot(MailboxOutcome outcome, std::function<void(MailboxOutcome)> done, Access access) {
        if (IsGone()) {
            FinishGone(std::move(outcome), std::move(done));
            return;
        }
        const std::optional<std::string> body = FindFolderRequest({}, access, outcome.smtp);
        if (!body) {
            outcome.error = "the mailbox address cannot be put into a request";
            Finish(std::move(outcome), std::move(done));
            return;
        }
        const std::string smtp = outcome.smtp;
        FindChildren(
            {}, access, smtp,
            [this, access, outcome = std::move(outcome), done = std::move(done)](Reply r) mutable {
                if (r.kind != Reply::Kind::Answer) {
                    EndNoAnswer(std::move(outcome), r, "FindFolder", std::move(done));
                    return;
                }
                const FolderAnswer& a = r.folder;
                if (a.kind == FolderAnswer::Kind::Success) {
                    outcome.open = S_OK;
                    outcome.access = access;
                    outcome.folders = a.folders;
                    done(std::move(outcome));
                    return;
                }
                if (const std::optional<Access> next = m_access.After(access, a.responseCode)) {
                    FindRoot(std::move(outcome), std::move(done), *next);
                    return;
                }
                if (AskAutodiscover(a.responseCode) && !outcome.discovered) {
                    Discover(std::move(outcome), std::move(done));
                    return;
                }
                outcome.url = r.url;
                outcome.error = "FindFolder: " + CodeText(a);
                outcome.access = access;
                if (a.kind == FolderAnswer::Kind::Fault ||
                    OpenFailureFor(a.responseCode) != MAPI_E_CALL_FAILED ||
                    LivesElsewhere(a.responseCode)) {
                    outcome.open = OpenFailureFor(a.responseCode);
                } else if (a.responseCode == "ErrorFolderNotFound") {
                    outcome.open = S_OK;
                    outcome.root = MAPI_E_NOT_FOUND;
                } else {
                    outcome.open = S_OK;
                    outcome.subfolders = MAPI_E_CALL_FAILED;
                }
                done(std::move(outcome));
            });
    }

    // FindFolder of `parent`'s children, page by page until the server says the last is in;
    // `done` gets the first page's reply with every page's folders, or the first reply that is
    // not a page.
    void FindChildren(FolderRef parent, Access access, std::string smtp,
                      std::function<void(Reply)> done, std::vector<FolderEntry> sofar = {}) {
        const std::optional<std::string> body =
            FindFolderRequest(parent, access, smtp, sofar.size());
        if (!body) {
            Reply r;
            r.reason = "the folder cannot be put into a request";
            r.url = m_endpoints.EwsUrl();
            m_calls.Later(
                [r = std::move(r), done = std::move(done)]() mutable { done(std::move(r)); });
            return;
        }
        const std::string anchor = smtp;
        m_calls.Post(
            Service::Ews, m_endpoints.EwsUrl(), Operation::FindFolder, *body, anchor,
            [this, parent = std::move(parent), access, smtp = std::move(smtp),
             done = std::move(done), sofar = std::move(sofar)](Reply r) mutable {
                if (r.kind != Reply::Kind::Answer || r.folder.kind != FolderAnswer::Kind::Success) {
                    done(std::move(r));
                    return;
                }
                const bool advanced = !r.folder.folders.empty();
                sofar.insert(sofar.end(), std::make_move_iterator(r.folder.folders.begin()),
                             std::make_move_iterator(r.folder.folders.end()));
                if (r.folder.includesLastItem) {
                    r.folder.folders = std::move(sofar);
                    done(std::move(r));
                    return;
                }
                if (!advanced) {
                    // A page that is neither the last nor holds a folder would be
                    // asked for again forever.
                    r.kind = Reply::Kind::NoAnswer;
                    r.reason = "the server's pages of the folder list do not advance";
                    done(std::move(r));
                    return;
                }
                FindChildren(std::move(parent), access, std::move(smtp), std::move(done),
                             std::move(sofar));
            });
    }

    const std::string m_host;  // as typed; the server's name in store entry ids
    const std::string m_account;
    const std::shared_ptr<const LogonCredential> m_credential;
    std::string m_ownRootId;
    const std::string m_ownRootRequest = *GetFolderRequest({}, Access::Own, {}, false);

    EwsEndpoints m_endpoints;
    AccessChoice m_access;

    std::atomic<bool> m_gone{false};
    mutable std::mutex m_goneMutex;
    std::string m_goneReason;
    std::string m_goneUrl;

    // The mailboxes Autodiscover handed to Exchange Online, by legacyExchangeDN.
    std::mutex m_cloudMutex;
    std::map<std::string, std::string, std::less<>> m_cloudAddresses;

    EwsCalls m_calls;
    messaging::WorkAheadQueue<MailboxName, MailboxOutcome> m_workAhead;
};

HRESULT EwsServer::Logon() {
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    const auto call = [&](Reply& out) {
        auto pending = std::make_shared<Pending<Reply>>();
        m_calls.Post(Service::Ews, m_endpoints.EwsUrl(), Operation::GetFolder, m_ownRootRequest, {},
                     [pending](Reply r) { pending->Set(std::move(r)); });
        if (!WaitFor(*pending, abandon)) return false;
        out = std::move(pending->value);
        return true;
    };

    Reply reply;
    if (!call(reply)) return Fail(MAPI_E_USER_CANCEL, "stopped");
    if (reply.kind == Reply::Kind::Unauthorized) {
        const SchemeChoice choice =
            ChooseScheme(ParseChallenges(reply.challenges), m_credential.get());
        if (choice.scheme == AuthScheme::None) return Fail(MAPI_E_LOGON_FAILED, choice.refusal);
        m_calls.SetAuthScheme(choice.scheme);
        if (!call(reply)) return Fail(MAPI_E_USER_CANCEL, "stopped");
    }
    if (reply.kind == Reply::Kind::Unauthorized) return Fail(MAPI_E_LOGON_FAILED, reply.reason);
    if (reply.kind == Reply::Kind::NoAnswer) return Fail(MAPI_E_NETWORK_ERROR, reply.reason);
    if (reply.folder.kind != FolderAnswer::Kind::Success || reply.folder.folders.empty())
        return Fail(MAPI_E_LOGON_FAILED, "GetFolder of the own mailbox: " + CodeText(reply.folder));
    m_ownRootId = reply.folder.folders.front().id;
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
        MailboxOutcome own;
        own.open = S_OK;
        own.legacyDn = m_account;
        own.displayName = m_account;
        out = std::make_shared<EwsMailbox>(shared_from_this(), std::move(own), true, m_ownRootId);
        return S_OK;
    }
    if (IsGone()) return FailGone();
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    MailboxOutcome outcome;
    if (const std::optional<std::size_t> position = m_workAhead.ListedPosition(legacyDn)) {
        const HRESULT hr = m_workAhead.Take(*position, outcome, abandon);
        if (hr == MAPI_E_USER_CANCEL) return Fail(hr, "stopped");
        if (FAILED(hr)) return FailGone();  // never started: the server went first
    } else {
        auto pending = std::make_shared<Pending<MailboxOutcome>>();
        Probe({std::string(legacyDn), {}},
              [pending](MailboxOutcome o) { pending->Set(std::move(o)); });
        if (!WaitFor(*pending, abandon)) return Fail(MAPI_E_USER_CANCEL, "stopped");
        outcome = std::move(pending->value);
    }
    messaging::SetLastMailboxRoute(
        {"ews", outcome.access == Access::Delegate ? "delegate" : "impersonation"});
    if (outcome.open == messaging::kMailboxInExchangeOnline) {
        std::lock_guard<std::mutex> lock(m_cloudMutex);
        m_cloudAddresses.insert_or_assign(std::string(legacyDn), outcome.cloudAddress);
    }
    if (FAILED(outcome.open)) return FailOutcome(outcome.open, outcome);
    const std::string rootId = "root:" + outcome.smtp;
    out = std::make_shared<EwsMailbox>(shared_from_this(), std::move(outcome), false, rootId);
    return S_OK;
}

EwsMailbox::EwsMailbox(std::shared_ptr<EwsServer> server, MailboxOutcome outcome, bool own,
                       std::string rootId)
    : m_server(std::move(server)),
      m_entry{own ? outcome.legacyDn : outcome.smtp, outcome.legacyDn, outcome.displayName},
      m_own(own),
      m_rootId(std::move(rootId)),
      m_outcome(std::move(outcome)),
      m_rootLoaded(!own) {}

HRESULT EwsMailbox::RootFolder(std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (FAILED(m_outcome.root)) return m_server->FailOutcome(m_outcome.root, m_outcome);
    id = m_rootId;
    return S_OK;
}

HRESULT EwsMailbox::Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) {
    out.clear();
    const bool root = folderId == m_rootId;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (root && m_rootLoaded) {
            if (FAILED(m_outcome.subfolders))
                return m_server->FailOutcome(m_outcome.subfolders, m_outcome);
            out = m_outcome.folders;
            return S_OK;
        }
    }
    FolderRef ref;
    if (!root || !m_own) {
        ref.root = false;
        ref.id = std::string(folderId);
    }
    FolderAnswer answer;
    const HRESULT hr =
        m_server->FolderCall(Operation::FindFolder, ref, RequestAccess(), m_outcome.smtp, answer);
    if (FAILED(hr)) return hr;
    if (answer.kind != FolderAnswer::Kind::Success)
        return m_server->Fail(MAPI_E_CALL_FAILED, "FindFolder: " + CodeText(answer));
    out = answer.folders;
    if (root) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome.folders = answer.folders;
        m_rootLoaded = true;
    }
    return S_OK;
}

HRESULT EwsMailbox::Folder(std::string_view folderId, FolderEntry& out) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (folderId == m_rootId && !m_own) {
            out = {m_rootId, {}, std::nullopt, !m_outcome.folders.empty()};
            return S_OK;
        }
        for (const FolderEntry& f : m_outcome.folders) {
            if (f.id == folderId) {
                out = f;
                return S_OK;
            }
        }
    }
    FolderRef ref;
    ref.root = false;
    ref.id = std::string(folderId);
    FolderAnswer answer;
    const HRESULT hr =
        m_server->FolderCall(Operation::GetFolder, ref, RequestAccess(), m_outcome.smtp, answer);
    if (FAILED(hr)) return hr;
    if (answer.responseCode == "ErrorItemNotFound" || answer.responseCode == "ErrorFolderNotFound")
        return S_FALSE;
    if (answer.kind != FolderAnswer::Kind::Success || answer.folders.empty())
        return m_server->Fail(MAPI_E_CALL_FAILED, "GetFolder: " + CodeText(answer));
    out = answer.folders.front();
    return S_OK;
}

// The mailbox's msgfolderroot, asked once: the server's id of it, the same as its row's among
// the root's children.
HRESULT EwsMailbox::IpmSubtree(std::string& folderId) {
    folderId.clear();
    FolderRef ref;
    ref.distinguished = "msgfolderroot";
    FolderAnswer answer;
    const HRESULT hr =
        m_server->FolderCall(Operation::GetFolder, ref, RequestAccess(), m_outcome.smtp, answer);
    if (FAILED(hr)) return hr;
    if (answer.responseCode == "ErrorItemNotFound" || answer.responseCode == "ErrorFolderNotFound")
        return MAPI_E_NOT_FOUND;
    if (answer.kind != FolderAnswer::Kind::Success || answer.folders.empty())
        return m_server->Fail(MAPI_E_CALL_FAILED, "GetFolder msgfolderroot: " + CodeText(answer));
    folderId = answer.folders.front().id;
    return S_OK;
}

bool Serves(std::string_view host) {
    return IsServerHost(host);
}

HRESULT Logon(std::string_view host, std::string_view account,
              const std::shared_ptr<const LogonCredential>& credential,
              std::shared_ptr<ServerConnection>& out) {
    out.reset();
    std::string base = "https://" + std::string(host);
    if (const char* url = std::getenv("VELMORAN_EXCHANGE_URL"); url && *url) {
        base = url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (Origin(base).empty() || base.find_first_of("?#") != std::string::npos) {
            messaging::SetLastTransportError(std::string(url) +
                                             ": VELMORAN_EXCHANGE_URL is not an https:// address");
            return MAPI_E_NETWORK_ERROR;
        }
    }
    std::shared_ptr<EwsServer> server;
    try {
        server = std::make_shared<EwsServer>(std::string(host), std::move(base),
                                             std::string(account), credential);
    } catch (const std::exception& e) {
        messaging::SetLastTransportError(base + ": " + e.what());
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    const HRESULT hr = server->Logon();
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
