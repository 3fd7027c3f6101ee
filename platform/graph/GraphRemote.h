#pragma once
// A hybrid organisation's cloud mailboxes over Microsoft Graph, for the sessions of the
// messaging client (messaging::RemoteMailboxes): each open is one GET of the mailbox's
// msgfolderroot with the offline-store identifier (extended property Binary 0x7C04), by the
// mailbox's primary SMTP address, with the application's token from AppSignIn.
//
// Graph's base address is https://graph.microsoft.com, or $VELMORAN_GRAPH_URL (https://) when
// set. The sign-in's settings file is read when a session first meets a remote mailbox; without
// it (or with a fault in it) every remote open fails and its cause says what to set up.
//
// How answers open: the folder -> the mailbox; 404 ErrorItemNotFound -> the mailbox, without
// a Top of Information Store; other 404s (no such user, mailbox not enabled for REST) ->
// MAPI_E_NOT_FOUND; 401 after a new token and 403 -> MAPI_E_NO_ACCESS; 429 and 503 are asked
// again after their Retry-After (bounded), the waits given up in slices when the caller's
// abandon check says so (MAPI_E_USER_CANCEL). The token never appears in a cause.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/messaging/Transport.h"

namespace velmoran::graph {

class AppSignIn;

struct GraphRetryPolicy {
    int attempts = 5;                              // answers of 429/503 taken before giving up
    std::chrono::milliseconds longestWait{60000};  // a longer Retry-After is cut to this
    std::chrono::milliseconds timeout{30000};      // one request's limit
};

class GraphRemoteMailboxes : public messaging::RemoteMailboxes {
public:
    // From the settings file `configFile`; when it cannot be used, every open fails with the
    // reason.
    explicit GraphRemoteMailboxes(const std::filesystem::path& configFile,
                                  GraphRetryPolicy policy = {});
    HRESULT OpenMailbox(const messaging::MailboxName& mailbox,
                        std::shared_ptr<messaging::MailboxConnection>& out) override;

private:
    HRESULT Fail(const messaging::MailboxName& mailbox, HRESULT hr, const std::string& cause);

    std::shared_ptr<AppSignIn> m_signIn;
    std::string m_configError;
    std::string m_baseUrl;
    GraphRetryPolicy m_policy;
};

// Makes each session's remote mailboxes Graph's, from the default settings file.
void RegisterGraphRemoteMailboxes();

}  // namespace velmoran::graph
