#include "platform/graph/GraphRemote.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphError.h"
#include "platform/graph/GraphMailbox.h"
#include "platform/graph/M365Config.h"
#include "platform/graph/TokenRequest.h"

namespace velmoran::graph {

namespace {

constexpr const char* kDefaultGraphUrl = "https://graph.microsoft.com";
constexpr std::chrono::milliseconds kSlice{100};

std::string PathEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == '+') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string ErrorCode(const std::string& body) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return {};
    const auto e = answer.find("error");
    if (e == answer.end() || !e->is_object()) return {};
    const auto c = e->find("code");
    return c != e->end() && c->is_string() ? c->get<std::string>() : std::string();
}

// Retry-After in seconds (Graph sends seconds); a missing or unreadable one waits a second.
std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most) {
    std::chrono::milliseconds wait{1000};
    if (!header.empty() &&
        std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        wait = std::chrono::seconds(std::strtoll(header.substr(0, 9).c_str(), nullptr, 10));
    }
    return std::min(wait, most);
}

// False when the caller gave the wait up.
bool SlicedWait(std::chrono::milliseconds wait, const messaging::AbandonCheck& abandon) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (abandon && abandon()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    }
}

}  // namespace

GraphRemoteMailboxes::GraphRemoteMailboxes(const std::filesystem::path& configFile,
                                           GraphRetryPolicy policy)
    : m_policy(policy) {
    m_baseUrl = kDefaultGraphUrl;
    if (const char* env = std::getenv("VELMORAN_GRAPH_URL"); env && *env) m_baseUrl = env;
    while (!m_baseUrl.empty() && m_baseUrl.back() == '/') m_baseUrl.pop_back();
    if (m_baseUrl.rfind("https://", 0) != 0 ||
        m_baseUrl.find_first_of(" \t\r\n?#") != std::string::npos) {
        m_configError =
            "VELMORAN_GRAPH_URL must be an https:// address without query: " + m_baseUrl;
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(configFile, ec)) {
        m_configError =
            "cloud mailboxes are read over Microsoft Graph with the application's own "
            "credentials, and " +
            configFile.string() +
            " does not exist: create it with tenant, client_id and certificate and "
            "private_key (or client_secret_file)";
        return;
    }
    std::string error;
    m_signIn = AppSignIn::FromConfigFile(configFile, error);
    if (!m_signIn) m_configError = error;
}

HRESULT GraphRemoteMailboxes::Fail(const messaging::MailboxName& mailbox, HRESULT hr,
                                   const std::string& cause) {
    const std::string who = mailbox.smtpAddress.empty() ? mailbox.legacyDn : mailbox.smtpAddress;
    messaging::SetLastTransportError(who + ": " + cause);
    return hr;
}

HRESULT GraphRemoteMailboxes::OpenMailbox(const messaging::MailboxName& mailbox,
                                          std::shared_ptr<messaging::MailboxConnection>& out) {
    out.reset();
    messaging::SetLastTransportError({});
    if (!m_signIn) return Fail(mailbox, MAPI_E_LOGON_FAILED, m_configError);
    if (mailbox.smtpAddress.empty()) {
        return Fail(mailbox, MAPI_E_NOT_FOUND,
                    "a cloud mailbox without a primary SMTP address (mail) in the directory");
    }
    const std::string url = m_baseUrl + "/v1.0/users/" + PathEncode(mailbox.smtpAddress) +
                            "/mailFolders/msgfolderroot?$select=displayName&$expand="
                            "singleValueExtendedProperties($filter=id%20eq%20'Binary%200x7C04')";
    const messaging::AbandonCheck abandon = messaging::CurrentCallAbandonCheck();
    bool renewed = false;
    for (int throttled = 0;;) {
        std::string token, cause;
        if (!m_signIn->AccessToken(token, cause)) return Fail(mailbox, MAPI_E_LOGON_FAILED, cause);
        PostResult answer = GetJson(url, token, m_policy.timeout, abandon);
        if (answer.outcome == PostResult::Outcome::Abandoned) {
            return Fail(mailbox, MAPI_E_USER_CANCEL, "given up");
        }
        if (answer.outcome != PostResult::Outcome::Answered) {
            return Fail(mailbox, MAPI_E_NETWORK_ERROR, "Microsoft Graph: " + answer.error);
        }
        const long status = answer.status;
        if (status == 200) {
            std::optional<messaging::FolderEntry> root = ReadRootFolder(answer.body);
            if (!root) {
                return Fail(mailbox, MAPI_E_CALL_FAILED,
                            "Microsoft Graph answered with something other than a mail folder");
            }
            out = std::make_shared<GraphMailbox>(
                messaging::MailboxEntry{mailbox.smtpAddress, mailbox.legacyDn, mailbox.smtpAddress},
                std::move(root));
            return S_OK;
        }
        if (status == 429 || status == 503) {
            if (++throttled >= m_policy.attempts) {
                return Fail(mailbox, MAPI_E_NETWORK_ERROR,
                            GraphErrorCause(status, answer.body) + ", " +
                                std::to_string(throttled) + " times in a row");
            }
            if (!SlicedWait(RetryDelay(answer.retryAfter, m_policy.longestWait), abandon)) {
                return Fail(mailbox, MAPI_E_USER_CANCEL, "given up");
            }
            continue;
        }
        if (status == 401 && !renewed) {
            renewed = true;
            m_signIn->Invalidate(token);
            continue;
        }
        const std::string code = ErrorCode(answer.body);
        if (status == 404 && code == "ErrorItemNotFound") {
            // The mailbox is there, its Top of Information Store is not.
            out = std::make_shared<GraphMailbox>(
                messaging::MailboxEntry{mailbox.smtpAddress, mailbox.legacyDn, mailbox.smtpAddress},
                std::nullopt);
            return S_OK;
        }
        const std::string said = GraphErrorCause(status, answer.body);
        if (status == 404) return Fail(mailbox, MAPI_E_NOT_FOUND, said);
        if (status == 401 || status == 403) return Fail(mailbox, MAPI_E_NO_ACCESS, said);
        return Fail(mailbox, MAPI_E_CALL_FAILED, said);
    }
}

void RegisterGraphRemoteMailboxes() {
    messaging::RegisterRemoteMailboxes([]() -> std::shared_ptr<messaging::RemoteMailboxes> {
        return std::make_shared<GraphRemoteMailboxes>(DefaultM365ConfigPath());
    });
}

}  // namespace velmoran::graph
