#include "platform/graph/GraphRemote.h"

#include <set>

#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphError.h"
#include "platform/graph/GraphMailbox.h"
#include "platform/graph/GraphRequests.h"
#include "platform/graph/M365Config.h"

namespace velmoran::graph {

namespace {

constexpr const char* kGivenUp = "given up";
// Renewals of the token for one mailbox that Graph refused it for.
constexpr int kRenewals = 2;

}  // namespace

GraphRemoteMailboxes::SignInOrCause GraphRemoteMailboxes::SignInFrom(
    const std::filesystem::path& configFile) {
    SignInOrCause out;
    std::error_code ec;
    if (!std::filesystem::exists(configFile, ec)) {
        out.cause =
            "cloud mailboxes are read over Microsoft Graph with the application's own "
            "credentials, and " +
            configFile.string() +
            " does not exist: create it with tenant, client_id and certificate and "
            "private_key (or client_secret_file)";
        return out;
    }
    out.signIn = AppSignIn::FromConfigFile(configFile, out.cause);
    return out;
}

GraphRemoteMailboxes::GraphRemoteMailboxes(const std::filesystem::path& configFile,
                                           GraphRetryPolicy policy)
    : GraphRemoteMailboxes(SignInFrom(configFile), policy) {}

GraphRemoteMailboxes::GraphRemoteMailboxes(std::shared_ptr<AppSignIn> signIn,
                                           GraphRetryPolicy policy)
    : GraphRemoteMailboxes(SignInOrCause{std::move(signIn), "no sign-in was given"}, policy) {}

GraphRemoteMailboxes::GraphRemoteMailboxes(SignInOrCause signIn, GraphRetryPolicy policy)
    : m_policy(policy) {
    m_baseUrl = GraphBaseUrl(m_configError);
    if (m_baseUrl.empty()) return;
    const std::optional<int> inFlight = GraphInFlightLimit(m_configError);
    if (!inFlight) return;
    if (!signIn.signIn) {
        m_configError = std::move(signIn.cause);
        return;
    }
    m_signIn = std::move(signIn.signIn);
    try {
        m_calls = std::make_unique<GraphBatchCalls>(m_baseUrl, m_policy,
                                                    [this] { return CurrentToken(); });
    } catch (const std::exception& e) {
        m_signIn.reset();
        m_configError = std::string("Microsoft Graph: ") + e.what();
        return;
    }
    m_workAhead = std::make_unique<messaging::WorkAheadQueue<Chunk, Results>>(
        *inFlight,
        [this](const Chunk& chunk, std::function<void(Results)> done) {
            m_calls->Send(chunk.mailboxes, [this, done = std::move(done)](Results results) {
                for (const MailboxResult& r : results) {
                    if (r.kind == MailboxResult::Kind::Unanswered) {
                        MarkGone(r.cause);
                        break;
                    }
                }
                done(std::move(results));
            });
        },
        [](const Chunk& chunk) { return std::string_view(chunk.key); });
}

GraphRemoteMailboxes::~GraphRemoteMailboxes() {
    // No batch's callback may run into the members below once they start going.
    if (m_calls) m_calls->Close();
}

HRESULT GraphRemoteMailboxes::Fail(const messaging::MailboxName& mailbox, HRESULT hr,
                                   const std::string& cause) {
    const std::string who = mailbox.smtpAddress.empty() ? mailbox.legacyDn : mailbox.smtpAddress;
    messaging::SetLastTransportError(who + ": " + cause);
    return hr;
}

BatchToken GraphRemoteMailboxes::CurrentToken() {
    // On the engine's thread: the sign-in's kept token while it is valid, never a wait for a
    // renewal.
    Secret kept;
    const bool valid = m_signIn->KeptToken(kept);
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    if (!valid) return {nullptr, m_tokenGeneration};
    if (!m_token || kept != *m_token) {
        m_token = std::make_shared<const Secret>(std::move(kept));
        ++m_tokenGeneration;
    }
    return {m_token, m_tokenGeneration};
}

bool GraphRemoteMailboxes::RefreshToken(std::string& cause,
                                        const messaging::AbandonCheck& abandon) {
    Secret token;
    if (!m_signIn->AccessToken(token, cause, abandon)) return false;
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    if (!m_token || token != *m_token) {
        m_token = std::make_shared<const Secret>(std::move(token));
        ++m_tokenGeneration;
    }
    return true;
}

void GraphRemoteMailboxes::MarkGone(const std::string& cause) {
    {
        std::lock_guard<std::mutex> lock(m_goneMutex);
        if (!m_goneCause.empty()) return;
        m_goneCause = cause;
    }
    m_workAhead->Halt();
}

std::string GraphRemoteMailboxes::GoneCause() {
    std::lock_guard<std::mutex> lock(m_goneMutex);
    return m_goneCause;
}

void GraphRemoteMailboxes::WorkAhead(const std::vector<messaging::MailboxName>& mailboxes) {
    if (!m_workAhead) return;
    // Without a token nothing is sent; each open then says why.
    std::string cause;
    if (!RefreshToken(cause, messaging::CurrentCallAbandonCheck())) return;
    std::vector<Chunk> chunks;
    {
        std::lock_guard<std::mutex> lock(m_takeMutex);
        if (!m_placeOf.empty()) return;
        for (const messaging::MailboxName& m : mailboxes) {
            if (m.smtpAddress.empty() || m_placeOf.count(m.legacyDn)) continue;
            if (chunks.empty() || chunks.back().mailboxes.size() == kMaxBatchRequests)
                chunks.push_back({std::to_string(chunks.size()), {}});
            m_placeOf.emplace(m.legacyDn,
                              std::make_pair(chunks.size() - 1, chunks.back().mailboxes.size()));
            chunks.back().mailboxes.push_back(m);
        }
    }
    m_workAhead->Begin(std::move(chunks));
}

HRESULT GraphRemoteMailboxes::SendAndWait(std::vector<messaging::MailboxName> mailboxes,
                                          Results& out) {
    const messaging::AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    // Shared with the batch's callback, which may come after this caller has given up.
    auto pending = std::make_shared<Handover<Results>>();
    m_calls->Send(std::move(mailboxes),
                  [pending](Results results) { pending->Give(std::move(results)); });
    std::optional<Results> results = pending->Wait(abandon);
    if (!results) return MAPI_E_USER_CANCEL;
    out = std::move(*results);
    return S_OK;
}

HRESULT GraphRemoteMailboxes::TakeAnnounced(const messaging::MailboxName& mailbox,
                                            MailboxResult& out) {
    std::lock_guard<std::mutex> lock(m_takeMutex);
    const auto place = m_placeOf.find(mailbox.legacyDn);
    if (place == m_placeOf.end()) return S_FALSE;
    const auto [chunk, index] = place->second;
    if (m_takenChunk != chunk) {
        // A batch the opens have gone past is no longer kept: asked for again on its own.
        if (chunk < m_nextChunk) return S_FALSE;
        Results results;
        const HRESULT hr = m_workAhead->Take(chunk, results, messaging::CurrentCallAbandonCheck());
        if (hr == MAPI_E_USER_CANCEL) return hr;
        // Halted before this batch went out: Graph was gone by then.
        if (FAILED(hr)) return MAPI_E_END_OF_SESSION;
        m_nextChunk = chunk + 1;
        m_takenChunk = chunk;
        m_taken = std::move(results);
    }
    out = m_taken[index];
    return S_OK;
}

HRESULT GraphRemoteMailboxes::RenewAndAskAgain(const messaging::MailboxName& mailbox,
                                               MailboxResult& result) {
    // The kept batch's other mailboxes that were refused with it go along.
    std::vector<std::size_t> along;
    std::vector<messaging::MailboxName> names{mailbox};
    std::optional<std::size_t> chunk;
    {
        std::lock_guard<std::mutex> lock(m_takeMutex);
        const auto place = m_placeOf.find(mailbox.legacyDn);
        if (place != m_placeOf.end() && m_takenChunk == place->second.first) {
            chunk = place->second.first;
            along.push_back(place->second.second);
            const Chunk listed = m_workAhead->ListedItem(*chunk);
            for (std::size_t j = place->second.second + 1; j < m_taken.size(); ++j) {
                if (m_taken[j].kind != MailboxResult::Kind::Renew) continue;
                along.push_back(j);
                names.push_back(listed.mailboxes[j]);
            }
        }
    }
    // A token refused right after its renewal may be one the service had not taken up yet, or
    // one that ran out while the batch waited out a throttling: it gets one renewal more.
    Results again(names.size());
    std::vector<std::size_t> pending(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) pending[k] = k;
    std::uint64_t refused = result.tokenGeneration;
    for (int renewal = 1; renewal <= kRenewals && !pending.empty(); ++renewal) {
        {
            // A refusal of a token already replaced needs no renewal of its own.
            std::shared_ptr<const Secret> stale;
            {
                std::lock_guard<std::mutex> lock(m_tokenMutex);
                if (refused == m_tokenGeneration) stale = m_token;
            }
            if (stale) m_signIn->Invalidate(*stale);
        }
        std::string cause;
        if (!RefreshToken(cause, messaging::CurrentCallAbandonCheck())) {
            for (const std::size_t k : pending) {
                again[k].kind = MailboxResult::Kind::Failed;
                again[k].hr = MAPI_E_LOGON_FAILED;
                again[k].cause = cause;
            }
            break;
        }
        std::vector<messaging::MailboxName> asked;
        for (const std::size_t k : pending) asked.push_back(names[k]);
        Results got;
        const HRESULT hr = SendAndWait(std::move(asked), got);
        if (FAILED(hr)) return hr;
        std::vector<std::size_t> still;
        for (std::size_t n = 0; n < pending.size(); ++n) {
            again[pending[n]] = std::move(got[n]);
            if (again[pending[n]].kind != MailboxResult::Kind::Renew) continue;
            refused = again[pending[n]].tokenGeneration;
            still.push_back(pending[n]);
        }
        pending = std::move(still);
    }
    for (MailboxResult& r : again) {
        // Refused after every renewal: the refusal stands.
        if (r.kind == MailboxResult::Kind::Renew) r.kind = MailboxResult::Kind::Failed;
    }
    result = again.front();
    if (chunk) {
        std::lock_guard<std::mutex> lock(m_takeMutex);
        if (m_takenChunk == *chunk) {
            for (std::size_t k = 0; k < along.size(); ++k) m_taken[along[k]] = again[k];
        }
    }
    return S_OK;
}

HRESULT GraphRemoteMailboxes::Finish(const messaging::MailboxName& mailbox, MailboxResult result,
                                     std::shared_ptr<messaging::MailboxConnection>& out) {
    switch (result.kind) {
        case MailboxResult::Kind::Opened:
            out = std::make_shared<GraphMailbox>(
                messaging::MailboxEntry{mailbox.smtpAddress, mailbox.legacyDn, mailbox.smtpAddress},
                std::move(result.ipmSubtree));
            return S_OK;
        case MailboxResult::Kind::Unanswered:
            MarkGone(result.cause);
            return Fail(mailbox, MAPI_E_END_OF_SESSION, GoneCause());
        case MailboxResult::Kind::Failed:
        case MailboxResult::Kind::Retry:
        case MailboxResult::Kind::Renew:
            break;
    }
    return Fail(mailbox, FAILED(result.hr) ? result.hr : MAPI_E_CALL_FAILED, result.cause);
}

HRESULT GraphRemoteMailboxes::OpenMailbox(const messaging::MailboxName& mailbox,
                                          std::shared_ptr<messaging::MailboxConnection>& out) {
    out.reset();
    messaging::SetLastTransportError({});
    messaging::SetLastMailboxRoute({"graph", "application"});
    if (!m_signIn) return Fail(mailbox, MAPI_E_LOGON_FAILED, m_configError);
    if (mailbox.smtpAddress.empty()) {
        return Fail(mailbox, MAPI_E_NOT_FOUND,
                    "a cloud mailbox without a primary SMTP address (mail) in the directory");
    }
    // An answer that came before Graph went away is this mailbox's answer all the same.
    MailboxResult result;
    HRESULT hr = TakeAnnounced(mailbox, result);
    if (hr == MAPI_E_USER_CANCEL) return Fail(mailbox, hr, kGivenUp);
    if (hr == S_FALSE || hr == MAPI_E_END_OF_SESSION) {
        if (const std::string gone = GoneCause(); !gone.empty())
            return Fail(mailbox, MAPI_E_END_OF_SESSION, gone);
    }
    const messaging::AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    // Renewed here, on the opening thread, as it nears its end: the batches sent ahead take it
    // up without waiting. An answer already in hand does not need it.
    std::string cause;
    if (!RefreshToken(cause, abandon)) {
        if (abandon && abandon()) return Fail(mailbox, MAPI_E_USER_CANCEL, kGivenUp);
        if (hr == S_FALSE || result.kind == MailboxResult::Kind::Renew)
            return Fail(mailbox, MAPI_E_LOGON_FAILED, cause);
    }
    if (hr == S_FALSE) {
        Results single;
        hr = SendAndWait({mailbox}, single);
        if (SUCCEEDED(hr)) result = std::move(single.front());
    }
    if (hr == MAPI_E_USER_CANCEL) return Fail(mailbox, hr, kGivenUp);
    if (hr == MAPI_E_END_OF_SESSION) {
        const std::string gone = GoneCause();
        return Fail(mailbox, hr, gone.empty() ? "Microsoft Graph no longer answers" : gone);
    }
    if (result.kind == MailboxResult::Kind::Renew) {
        hr = RenewAndAskAgain(mailbox, result);
        if (hr == MAPI_E_USER_CANCEL) return Fail(mailbox, hr, kGivenUp);
    }
    return Finish(mailbox, std::move(result), out);
}

void RegisterGraphRemoteMailboxes() {
    messaging::RegisterRemoteMailboxes([]() -> std::shared_ptr<messaging::RemoteMailboxes> {
        return std::make_shared<GraphRemoteMailboxes>(DefaultM365ConfigPath());
    });
}

}  // namespace velmoran::graph
