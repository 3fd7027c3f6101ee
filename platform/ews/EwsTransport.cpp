// The EWS transport. One EwsServer per logon: its HttpEngine thread carries every request.
//
// Authentication, decided once at logon from what the server offers to an anonymous first
// request (GetFolder of the account's own root):
//   - the server offers Negotiate and the logon has a Kerberos identity: Negotiate only, the
//     engine's thread inside a GssCacheScope of the identity;
//   - the server offers Basic and not Negotiate, and the logon has a password: Basic with the
//     typed user and password;
//   - anything else (Negotiate offered but no Kerberos identity, only NTLM offered, no
//     password): the logon fails, saying why. NTLM is never used, and Basic never goes to a
//     server that would take Kerberos.
// One scheme, not libcurl's "pick the best of a mask": the rule above is then what happens,
// not what libcurl's preference order happens to give, and each request goes out with its
// Authorization at once instead of first collecting a 401 again. Nothing is sent before the
// TLS handshake verified the server's certificate and name.
//
// Per mailbox (admin access) two requests: Autodiscover (legacyExchangeDN -> SMTP address;
// the first EwsUrl on this server is kept for the run) and FindFolder on the mailbox's root,
// by impersonation until the server refuses impersonation once, by delegate access after
// that. The one FindFolder answer serves OpenMailbox, RootFolder and Subfolders.

#include "platform/ews/EwsTransport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/com/HostName.h"
#include "platform/ews/EwsHttp.h"
#include "platform/ews/EwsXml.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

using messaging::AbandonCheck;
using messaging::FolderEntry;
using messaging::LogonCredential;
using messaging::MailboxConnection;
using messaging::MailboxEntry;
using messaging::ServerConnection;
using messaging::StoreListing;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<long long> g_requestTimeoutMs{30000};

constexpr int kMaxTries = 5;
constexpr std::chrono::seconds kRetryWindow{30};
constexpr std::chrono::milliseconds kWaitSlice{200};
constexpr std::chrono::milliseconds kDefaultBackOff{1000};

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

// "host:port" of an https:// address, lower-cased, the port 443 when none is written; empty
// when the address is not an https:// one.
std::string Origin(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || AsciiLower(url.substr(0, scheme.size())) != scheme)
        return {};
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return {};
    const std::string host = HostWithoutPort(rest);
    if (FormOfHost(host) == HostForm::Invalid) return {};
    const std::string port =
        host.size() < rest.size() ? std::string(rest.substr(host.size() + 1)) : std::string("443");
    return host + ":" + port;
}

std::string SecondsText(std::chrono::milliseconds ms) {
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

// ---- what the calls come back with --------------------------------------------------------

struct Reply {
    enum class Kind { Answer, Unauthorized, NoAnswer };
    Kind kind = Kind::NoAnswer;
    std::string reason;  // for NoAnswer / Unauthorized
    std::vector<std::string> authSchemes;
    FolderAnswer folder;
    AutodiscoverAnswer autodiscover;
};

// One mailbox as the work-ahead (or an on-demand open) found it.
struct MailboxOutcome {
    HRESULT open = MAPI_E_CALL_FAILED;
    HRESULT root = S_OK;
    HRESULT subfolders = S_OK;
    std::string legacyDn;
    std::string smtp;
    std::string displayName;
    std::vector<FolderEntry> folders;
    std::string error;  // the reason of the first failure, without the host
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
    if (code == "ErrorAccessDenied" || code == "ErrorImpersonateUserDenied" ||
        code == "ErrorImpersonationDenied") {
        return MAPI_E_NO_ACCESS;
    }
    return MAPI_E_CALL_FAILED;
}

std::string CodeText(const FolderAnswer& a) {
    std::string text = a.responseCode.empty() ? std::string("an error") : a.responseCode;
    if (!a.message.empty()) text += " (" + a.message + ")";
    return text;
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

private:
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
          m_base(std::move(base)),
          m_account(std::move(account)),
          m_credential(credential),
          m_ewsUrl(m_base + "/EWS/Exchange.asmx"),
          m_maxInFlight(InFlightLimit()),
          m_window(static_cast<std::size_t>(std::max(4 * m_maxInFlight, 16))),
          m_engine(std::move(credential), std::chrono::milliseconds(g_requestTimeoutMs.load())) {}

    // The engine (the last member) goes first: no callback runs after this.
    ~EwsServer() override = default;

    const std::string& ServerName() const override { return m_host; }

    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out.clear();
        out.push_back({OwnEntry(), true, true});
        return S_OK;
    }

    HRESULT CheckStoreFlags(ULONG /*mdbFlags*/) override { return S_OK; }

    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override;

    void WorkAhead(const std::vector<std::string>& legacyDns) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_list.empty()) return;
        m_list = legacyDns;
        // Views into m_list, which does not change from here on.
        m_positions.reserve(m_list.size());
        for (std::size_t i = 0; i < m_list.size(); ++i) m_positions.emplace(m_list[i], i);
        Pump();
    }

    HRESULT Logon();

    // ---- asynchronous pieces (callbacks on the engine's thread) ----

    // POSTs `body`; retries 503 (Retry-After) and ErrorServerBusy (BackOffMilliseconds) within
    // kMaxTries / kRetryWindow; `done` gets the classified reply.
    void Post(bool autodiscover, Operation op, std::string body, std::string anchor,
              std::function<void(Reply)> done, int attempt = 1,
              Clock::time_point first = Clock::now(), Clock::time_point notBefore = {}) {
        HttpRequest request;
        request.url = autodiscover ? m_base + "/autodiscover/autodiscover.xml" : EwsUrl();
        request.body = body;
        request.anchorMailbox = anchor;
        m_engine.Start(
            std::move(request),
            [this, autodiscover, op, body = std::move(body), anchor = std::move(anchor),
             done = std::move(done), attempt, first](HttpResult&& r) mutable {
                Reply reply;
                std::optional<std::chrono::milliseconds> retryIn;
                Classify(autodiscover, op, r, reply, retryIn);
                if (retryIn) {
                    const Clock::time_point at = Clock::now() + *retryIn;
                    if (attempt < kMaxTries && at < first + kRetryWindow) {
                        Post(autodiscover, op, std::move(body), std::move(anchor), std::move(done),
                             attempt + 1, first, at);
                        return;
                    }
                    reply.kind = Reply::Kind::NoAnswer;
                    reply.reason += " after " + std::to_string(attempt) + " tries";
                }
                done(std::move(reply));
            },
            notBefore);
    }

    // Runs `task` on the engine's thread: a callback never runs inside its caller (who may
    // hold m_mutex, which the callback takes).
    void Later(std::function<void()> task) {
        m_engine.Start({}, [task = std::move(task)](HttpResult&&) { task(); });
    }

    // A mailbox by its legacyExchangeDN: Autodiscover, then FindFolder on its root.
    void Probe(std::string legacyDn, std::function<void(MailboxOutcome)> done) {
        MailboxOutcome outcome;
        outcome.legacyDn = legacyDn;
        const std::optional<std::string> body = AutodiscoverRequest(legacyDn);
        if (!body) {
            outcome.error = "the mailbox name cannot be put into a request";
            Later([outcome = std::move(outcome), done = std::move(done)]() mutable {
                done(std::move(outcome));
            });
            return;
        }
        Post(true, Operation::GetFolder, *body, {},
             [this, outcome = std::move(outcome), done = std::move(done)](Reply r) mutable {
                 if (r.kind != Reply::Kind::Answer) {
                     outcome.error = "Autodiscover: " + r.reason;
                     done(std::move(outcome));
                     return;
                 }
                 const AutodiscoverAnswer& a = r.autodiscover;
                 if (a.kind == AutodiscoverAnswer::Kind::Error) {
                     outcome.open = MAPI_E_NOT_FOUND;
                     outcome.error = "Autodiscover: " + a.message + " (error " + a.errorCode + ")";
                     done(std::move(outcome));
                     return;
                 }
                 KeepEwsUrl(a.ewsUrl);
                 outcome.smtp = a.smtpAddress;
                 outcome.displayName = a.displayName.empty() ? a.smtpAddress : a.displayName;
                 FindRoot(std::move(outcome), std::move(done));
             });
    }

    void FindRoot(MailboxOutcome outcome, std::function<void(MailboxOutcome)> done) {
        const Access access = m_delegate.load() ? Access::Delegate : Access::Impersonation;
        const std::optional<std::string> body = FindFolderRequest({}, access, outcome.smtp);
        if (!body) {
            outcome.error = "the mailbox address cannot be put into a request";
            Later([outcome = std::move(outcome), done = std::move(done)]() mutable {
                done(std::move(outcome));
            });
            return;
        }
        const std::string anchor = outcome.smtp;
        Post(false, Operation::FindFolder, *body, anchor,
             [this, access, outcome = std::move(outcome), done = std::move(done)](Reply r) mutable {
                 if (r.kind != Reply::Kind::Answer) {
                     outcome.error = "FindFolder: " + r.reason;
                     done(std::move(outcome));
                     return;
                 }
                 const FolderAnswer& a = r.folder;
                 if (a.kind == FolderAnswer::Kind::Success) {
                     outcome.open = S_OK;
                     outcome.folders = a.folders;
                     done(std::move(outcome));
                     return;
                 }
                 // The account may not impersonate: delegate access from now on, this
                 // mailbox again.
                 if (a.responseCode == "ErrorImpersonationDenied" &&
                     access == Access::Impersonation) {
                     m_delegate.store(true);
                     FindRoot(std::move(outcome), std::move(done));
                     return;
                 }
                 const std::string why = "FindFolder: " + CodeText(a);
                 if (a.kind == FolderAnswer::Kind::Fault ||
                     OpenFailureFor(a.responseCode) != MAPI_E_CALL_FAILED ||
                     a.responseCode == "ErrorNonPrimarySmtpAddress" ||
                     a.responseCode == "ErrorMailboxMoveInProgress") {
                     outcome.open = OpenFailureFor(a.responseCode);
                 } else if (a.responseCode == "ErrorFolderNotFound") {
                     outcome.open = S_OK;
                     outcome.root = MAPI_E_NOT_FOUND;
                 } else {
                     outcome.open = S_OK;
                     outcome.subfolders = MAPI_E_CALL_FAILED;
                 }
                 outcome.error = why;
                 done(std::move(outcome));
             });
    }

    // A folder operation on demand, waited for by the caller: FindFolder (children) or
    // GetFolder (the folder itself).
    HRESULT FolderCall(Operation op, const FolderRef& folder, Access access,
                       const std::string& smtp, FolderAnswer& out) {
        const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
        const std::optional<std::string> body = op == Operation::FindFolder
                                                    ? FindFolderRequest(folder, access, smtp)
                                                    : GetFolderRequest(folder, access, smtp, true);
        if (!body) return Fail(MAPI_E_INVALID_PARAMETER, "the folder cannot be put into a request");
        auto pending = std::make_shared<Pending<Reply>>();
        Post(false, op, *body, smtp, [pending](Reply r) { pending->Set(std::move(r)); });
        if (!WaitFor(*pending, abandon)) return Fail(MAPI_E_USER_CANCEL, "stopped");
        Reply& r = pending->value;
        if (r.kind == Reply::Kind::Unauthorized) return Fail(MAPI_E_NO_ACCESS, r.reason);
        if (r.kind == Reply::Kind::NoAnswer) return Fail(MAPI_E_NETWORK_ERROR, r.reason);
        out = std::move(r.folder);
        return S_OK;
    }

    Access MailboxAccess(bool own) const {
        if (own) return Access::Own;
        return m_delegate.load() ? Access::Delegate : Access::Impersonation;
    }

    HRESULT Fail(HRESULT hr, const std::string& reason) const {
        // The reason may quote the server's own words.
        messaging::SetLastTransportError(
            m_host + ": " + WithoutSecrets(reason, m_credential ? m_credential->password : ""));
        return hr;
    }

private:
    MailboxEntry OwnEntry() const { return {m_ownRootId, m_account, m_account}; }

    std::string EwsUrl() {
        std::lock_guard<std::mutex> lock(m_urlMutex);
        return m_ewsUrl;
    }

    // The first EwsUrl Autodiscover names is kept for the run, when it is an https address on
    // this same server: credentials go nowhere the profile does not name.
    void KeepEwsUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(m_urlMutex);
        if (m_ewsUrlKept || url.empty()) return;
        m_ewsUrlKept = true;
        const std::string origin = Origin(url);
        if (!origin.empty() && origin == Origin(m_base)) m_ewsUrl = url;
    }

    void Classify(bool autodiscover, Operation op, const HttpResult& r, Reply& reply,
                  std::optional<std::chrono::milliseconds>& retryIn) const {
        reply.authSchemes = r.authSchemes;
        switch (r.outcome) {
            case HttpResult::Outcome::Answered:
                break;
            case HttpResult::Outcome::TimedOut:
                reply.reason = "no answer within " +
                               SecondsText(std::chrono::milliseconds(g_requestTimeoutMs.load()));
                return;
            case HttpResult::Outcome::TooLarge:
                reply.reason = "the answer is larger than 16 MiB";
                return;
            case HttpResult::Outcome::Failed:
                reply.reason = r.error;
                return;
        }
        if (r.status == 401) {
            reply.kind = Reply::Kind::Unauthorized;
            reply.reason = "the server refused the credentials (HTTP 401)";
            return;
        }
        if (r.status == 503) {
            reply.reason = "the server is unavailable (HTTP 503)";
            const std::string& after = r.retryAfter;
            if (IsDigits(after) && after.size() <= 6) {
                retryIn = std::chrono::seconds(std::strtol(after.c_str(), nullptr, 10));
            } else {
                retryIn = kDefaultBackOff;
            }
            return;
        }
        if (autodiscover) {
            if (r.status != 200) {
                reply.reason = "Autodiscover answered HTTP " + std::to_string(r.status);
                return;
            }
            reply.autodiscover = ParseAutodiscoverAnswer(r.body);
            if (reply.autodiscover.kind == AutodiscoverAnswer::Kind::Malformed) {
                reply.reason = reply.autodiscover.message;
                return;
            }
            reply.kind = Reply::Kind::Answer;
            return;
        }
        // EWS answers faults with HTTP 500; anything else but 200 is not an EWS answer.
        if (r.status != 200 && r.status != 500) {
            reply.reason = "the server answered HTTP " + std::to_string(r.status);
            return;
        }
        reply.folder = ParseFolderAnswer(r.body, op);
        if (reply.folder.kind == FolderAnswer::Kind::Malformed) {
            reply.reason = reply.folder.message;
            if (r.status == 500) reply.reason += " (HTTP 500)";
            return;
        }
        if (reply.folder.responseCode == "ErrorServerBusy") {
            reply.reason = "the server is busy (ErrorServerBusy)";
            retryIn = reply.folder.backOffMilliseconds
                          ? std::chrono::milliseconds(*reply.folder.backOffMilliseconds)
                          : kDefaultBackOff;
            return;
        }
        reply.kind = Reply::Kind::Answer;
    }

    // Starts the listed mailboxes ahead of the caller: up to m_maxInFlight requests at once,
    // and never more than m_window results ahead of what the caller took. m_mutex held.
    void Pump() {
        while (m_inFlight < m_maxInFlight && m_nextStart < m_list.size() &&
               m_nextStart < m_cursor + m_window) {
            const std::size_t position = m_nextStart++;
            ++m_inFlight;
            Probe(m_list[position], [this, position](MailboxOutcome outcome) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    --m_inFlight;
                    // Kept only while the caller may still take it.
                    if (position >= m_cursor) m_finished[position] = std::move(outcome);
                    Pump();
                }
                m_cv.notify_all();
            });
        }
    }

    // The listed position of `legacyDn` the caller is at, if any. m_mutex held.
    std::optional<std::size_t> ListedPosition(std::string_view legacyDn) const {
        std::optional<std::size_t> found;
        const auto [first, last] = m_positions.equal_range(legacyDn);
        for (auto it = first; it != last; ++it) {
            if (it->second >= m_cursor && (!found || it->second < *found)) found = it->second;
        }
        return found;
    }

    HRESULT TakeListed(std::size_t position, MailboxOutcome& out, const AbandonCheck& abandon) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (position > m_cursor) {
            // The caller skipped some: their results are not wanted any more.
            m_finished.erase(m_finished.lower_bound(m_cursor), m_finished.lower_bound(position));
            m_cursor = position;
            m_nextStart = std::max(m_nextStart, position);
            Pump();
        }
        for (;;) {
            const auto it = m_finished.find(position);
            if (it != m_finished.end()) {
                out = std::move(it->second);
                m_finished.erase(it);
                m_cursor = position + 1;
                Pump();
                return S_OK;
            }
            m_cv.wait_for(lock, kWaitSlice);
            if (m_finished.count(position)) continue;
            if (abandon && abandon()) return MAPI_E_USER_CANCEL;
        }
    }

    const std::string m_host;  // as typed; the server's name in store entry ids
    const std::string m_base;  // https://host[:port], no trailing slash
    const std::string m_account;
    const std::shared_ptr<const LogonCredential> m_credential;

    std::mutex m_urlMutex;
    std::string m_ewsUrl;
    bool m_ewsUrlKept = false;

    std::atomic<bool> m_delegate{false};
    std::string m_ownRootId;

    // The work-ahead list and its results.
    const int m_maxInFlight;
    const std::size_t m_window;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_list;
    std::unordered_multimap<std::string_view, std::size_t> m_positions;
    std::size_t m_cursor = 0;     // the next position the caller takes
    std::size_t m_nextStart = 0;  // the next position to start
    int m_inFlight = 0;
    std::map<std::size_t, MailboxOutcome> m_finished;

    HttpEngine m_engine;  // last: destroyed (and its thread joined) first
};

HRESULT EwsServer::Logon() {
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    const std::optional<std::string> body = GetFolderRequest({}, Access::Own, {}, false);
    const auto call = [&](Reply& out) {
        auto pending = std::make_shared<Pending<Reply>>();
        Post(false, Operation::GetFolder, *body, {},
             [pending](Reply r) { pending->Set(std::move(r)); });
        if (!WaitFor(*pending, abandon)) return false;
        out = std::move(pending->value);
        return true;
    };

    Reply reply;
    if (!call(reply)) return Fail(MAPI_E_USER_CANCEL, "stopped");
    if (reply.kind == Reply::Kind::Unauthorized) {
        const auto offered = [&](std::string_view scheme) {
            return std::any_of(
                reply.authSchemes.begin(), reply.authSchemes.end(),
                [&](const std::string& s) { return EqualsIgnoreAsciiCase(s, scheme); });
        };
        AuthScheme scheme = AuthScheme::None;
        if (offered("Negotiate")) {
            if (!m_credential || !m_credential->kerberos) {
                return Fail(MAPI_E_LOGON_FAILED,
                            "the server asks for Kerberos (Negotiate) and this logon has no "
                            "Kerberos ticket");
            }
            scheme = AuthScheme::Negotiate;
        } else if (offered("Basic")) {
            if (!m_credential || m_credential->user.empty() || m_credential->password.empty())
                return Fail(MAPI_E_LOGON_FAILED,
                            "the server asks for a password and none was given");
            scheme = AuthScheme::Basic;
        } else {
            return Fail(MAPI_E_LOGON_FAILED,
                        "the server offers no sign-in this client uses (Negotiate or Basic)");
        }
        m_engine.SetAuthScheme(scheme);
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
    const AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    MailboxOutcome outcome;
    std::optional<std::size_t> position;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        position = ListedPosition(legacyDn);
    }
    if (position) {
        const HRESULT hr = TakeListed(*position, outcome, abandon);
        if (FAILED(hr)) return Fail(hr, "stopped");
    } else {
        auto pending = std::make_shared<Pending<MailboxOutcome>>();
        Probe(std::string(legacyDn), [pending](MailboxOutcome o) { pending->Set(std::move(o)); });
        if (!WaitFor(*pending, abandon)) return Fail(MAPI_E_USER_CANCEL, "stopped");
        outcome = std::move(pending->value);
    }
    if (FAILED(outcome.open)) return Fail(outcome.open, outcome.error);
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
    if (FAILED(m_outcome.root)) return m_server->Fail(m_outcome.root, m_outcome.error);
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
                return m_server->Fail(m_outcome.subfolders, m_outcome.error);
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
    const HRESULT hr = m_server->FolderCall(Operation::FindFolder, ref,
                                            m_server->MailboxAccess(m_own), m_outcome.smtp, answer);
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
    const HRESULT hr = m_server->FolderCall(Operation::GetFolder, ref,
                                            m_server->MailboxAccess(m_own), m_outcome.smtp, answer);
    if (FAILED(hr)) return hr;
    if (answer.responseCode == "ErrorItemNotFound" || answer.responseCode == "ErrorFolderNotFound")
        return S_FALSE;
    if (answer.kind != FolderAnswer::Kind::Success || answer.folders.empty())
        return m_server->Fail(MAPI_E_CALL_FAILED, "GetFolder: " + CodeText(answer));
    out = answer.folders.front();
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
            messaging::SetLastTransportError(std::string(host) +
                                             ": VELMORAN_EXCHANGE_URL is not an https:// address");
            return MAPI_E_NETWORK_ERROR;
        }
    }
    std::shared_ptr<EwsServer> server;
    try {
        server = std::make_shared<EwsServer>(std::string(host), std::move(base),
                                             std::string(account), credential);
    } catch (const std::exception& e) {
        messaging::SetLastTransportError(std::string(host) + ": " + e.what());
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
