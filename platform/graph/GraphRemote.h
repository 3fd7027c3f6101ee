#pragma once
// A hybrid organisation's cloud mailboxes over Microsoft Graph, for the sessions of the
// messaging client (messaging::RemoteMailboxes): each mailbox is one GET of its msgfolderroot
// with the offline-store identifier (extended property Binary 0x7C04), by its primary SMTP
// address, with the application's token from AppSignIn, sent inside JSON batches of 20
// (GraphBatchCalls.h).
//
// The announced mailboxes (WorkAhead) are sent ahead of the opens in their order, several
// batches in flight ($VELMORAN_GRAPH_IN_FLIGHT, GraphBatch.h), and each open takes its
// mailbox's answer in the announced order (messaging::WorkAheadQueue); a mailbox that was not
// announced, or whose batch the opens have gone past, is asked for in a batch of its own.
//
// Graph's base address is https://graph.microsoft.com, or $VELMORAN_GRAPH_URL (https://) when
// set. The mailboxes are opened with a ready sign-in, or with the one of a settings file, read
// when the object is made; without it (or with a fault in it) every open fails with
// MAPI_E_LOGON_FAILED and its cause says what to set up; so does every open when the identity
// platform refuses the application.
//
// How answers open: JudgeMailboxAnswer (GraphMailbox.h). Each send carries the token valid as
// it goes out; a token Graph refuses is renewed on the opening thread and the mailbox asked
// again, twice at most. Waits are given up between slices when the caller's abandon check says
// so (MAPI_E_USER_CANCEL). When Graph no longer answers at all (a batch sent twice without an
// answer), the open of a mailbox without an answer fails with MAPI_E_END_OF_SESSION, and so does
// every later one without asking again; a mailbox whose answer came before is opened from it.
// The token never appears in a cause.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/graph/GraphBatchCalls.h"
#include "platform/messaging/Transport.h"
#include "platform/messaging/WorkAheadQueue.h"

namespace velmoran::graph {

class AppSignIn;

class GraphRemoteMailboxes : public messaging::RemoteMailboxes {
public:
    // With the application's sign-in `signIn` (not null).
    explicit GraphRemoteMailboxes(std::shared_ptr<AppSignIn> signIn, GraphRetryPolicy policy = {});
    // From the settings file `configFile`; when it cannot be used, every open fails with the
    // reason.
    explicit GraphRemoteMailboxes(const std::filesystem::path& configFile,
                                  GraphRetryPolicy policy = {});
    // Ends what is in flight before anything goes: no thread or connection outlives this.
    ~GraphRemoteMailboxes() override;
    HRESULT OpenMailbox(const messaging::MailboxName& mailbox,
                        std::shared_ptr<messaging::MailboxConnection>& out) override;
    void WorkAhead(const std::vector<messaging::MailboxName>& mailboxes) override;

private:
    // The sign-in, or why there is none.
    struct SignInOrCause {
        std::shared_ptr<AppSignIn> signIn;
        std::string cause;
    };
    static SignInOrCause SignInFrom(const std::filesystem::path& configFile);
    GraphRemoteMailboxes(SignInOrCause signIn, GraphRetryPolicy policy);

    // The announced mailboxes, in batches.
    struct Chunk {
        std::string key;  // the position in the announced order, as text
        std::vector<messaging::MailboxName> mailboxes;
    };
    using Results = std::vector<MailboxResult>;

    HRESULT Fail(const messaging::MailboxName& mailbox, HRESULT hr, const std::string& cause);
    // The token for the next batches, renewed when it is near its end; false with the cause.
    bool RefreshToken(std::string& cause, const messaging::AbandonCheck& abandon);
    BatchToken CurrentToken();
    std::string GoneCause();
    // A batch of `mailboxes` sent now and waited for on this thread.
    HRESULT SendAndWait(std::vector<messaging::MailboxName> mailboxes, Results& out);
    // The announced mailbox's result (its batch's, waited for); S_FALSE when it is not (or no
    // longer) to be had from the work-ahead.
    HRESULT TakeAnnounced(const messaging::MailboxName& mailbox, MailboxResult& out);
    HRESULT RenewAndAskAgain(const messaging::MailboxName& mailbox, MailboxResult& result);
    HRESULT Finish(const messaging::MailboxName& mailbox, MailboxResult result,
                   std::shared_ptr<messaging::MailboxConnection>& out);
    void MarkGone(const std::string& cause);

    std::shared_ptr<AppSignIn> m_signIn;
    std::string m_configError;
    std::string m_baseUrl;
    GraphRetryPolicy m_policy;

    mutable std::mutex m_tokenMutex;
    std::shared_ptr<const Secret> m_token;  // the token batches go out with
    std::uint64_t m_tokenGeneration = 0;

    std::mutex m_goneMutex;
    std::string m_goneCause;  // set once Graph no longer answers

    std::unique_ptr<GraphBatchCalls> m_calls;
    std::unique_ptr<messaging::WorkAheadQueue<Chunk, Results>> m_workAhead;
    // Set by WorkAhead; then read under m_takeMutex.
    std::map<std::string, std::pair<std::size_t, std::size_t>> m_placeOf;  // legacyDn -> (chunk,
                                                                           // index in it)
    std::mutex m_takeMutex;
    std::size_t m_nextChunk = 0;              // the first chunk the work-ahead still holds
    std::optional<std::size_t> m_takenChunk;  // the chunk whose results are kept here
    Results m_taken;
};

// Makes each session's remote mailboxes Graph's, from the default settings file.
void RegisterGraphRemoteMailboxes();

}  // namespace velmoran::graph
