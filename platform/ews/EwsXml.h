#pragma once
// The bodies this client sends to an Exchange server and what it reads from the answers: POX
// Autodiscover (legacyExchangeDN -> primary SMTP address and the EWS address) and the EWS SOAP
// 1.1 operations GetFolder and FindFolder. Requests are written with every outside value
// escaped; answers are read with libxml2 (no network, no entity substitution, size checked by
// the caller) and looked at by namespace and element name only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messaging/Transport.h"

namespace velmoran::ews {

inline constexpr std::string_view kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kMessagesNs =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::string_view kTypesNs =
    "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr std::string_view kAutodiscoverRequestNs =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006";
inline constexpr std::string_view kAutodiscoverResponseNs =
    "http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006";
inline constexpr std::string_view kAutodiscoverOutlookNs =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a";

// The largest answer this client reads (the connection's HTTP engine drops a bigger one
// unread), in whole MiB.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
static_assert(kMaxAnswerBytes % (1u << 20) == 0);

// The longest back-off read from a busy answer (a day); any back-off past the retry bound
// means no retry anyway.
inline constexpr long kLongestBackOffMs = 24L * 3600 * 1000;

// Text as XML character data or attribute value; nullopt when it holds something XML cannot
// carry at all (a control character, a byte sequence that is not UTF-8).
std::optional<std::string> XmlEscape(std::string_view text);

// How a request reaches a mailbox other than the caller's own.
enum class Access {
    Own,            // the authenticated account's own mailbox: no header, no Mailbox element
    Impersonation,  // ExchangeImpersonation header naming the mailbox's SMTP address
    Delegate,       // the folder id names the mailbox (Mailbox/EmailAddress)
};

// The folder a request names: one of the mailbox's distinguished folders (its root, or
// "msgfolderroot", the IPM subtree) or a folder by the server's id.
struct FolderRef {
    bool root = true;                    // a distinguished folder
    std::string id;                      // when !root
    std::string distinguished = "root";  // which, when root
};

// The POX Autodiscover request for `legacyDn`; nullopt when the name cannot be written.
std::optional<std::string> AutodiscoverRequest(std::string_view legacyDn);

// The most folders one FindFolder asks for; a server may answer fewer.
inline constexpr std::size_t kFolderPageSize = 1000;

// FindFolder (Traversal Shallow) of the folder's direct children with DisplayName,
// ChildFolderCount and the offline-store identifier (0x7C04, binary), the page of up to
// kFolderPageSize of them from `offset` on (IndexedPageFolderView from the beginning). `smtp`
// is the mailbox's address for Impersonation and Delegate, ignored for Own.
std::optional<std::string> FindFolderRequest(const FolderRef& parent, Access access,
                                             std::string_view smtp, std::size_t offset = 0);

// GetFolder of one folder. The logon's look at its own root asks IdOnly + DisplayName
// (`fullShape` false); a folder looked at by id asks the FindFolder properties.
std::optional<std::string> GetFolderRequest(const FolderRef& folder, Access access,
                                            std::string_view smtp, bool fullShape);

struct AutodiscoverAnswer {
    enum class Kind {
        Settings,      // a User/Account answer
        RedirectAddr,  // Account/Action redirectAddr: ask again for the address in `redirect`
        RedirectUrl,   // Account/Action redirectUrl: ask the address in `redirect` instead
        Error,         // the server's documented Error response (unknown address, bad request)
        Malformed,     // not a POX Autodiscover answer this client can read
    };
    Kind kind = Kind::Malformed;
    std::string redirect;     // Account/RedirectAddr or Account/RedirectUrl
    std::string smtpAddress;  // User/AutoDiscoverSMTPAddress
    std::string displayName;  // User/DisplayName
    std::string ewsUrl;       // Account/Protocol (EXCH, else EXPR)/EwsUrl, when given
    std::string errorCode;    // Error/ErrorCode
    std::string message;      // Error/Message, or what was wrong with the answer
};
AutodiscoverAnswer ParseAutodiscoverAnswer(std::string_view body);

struct FolderAnswer {
    enum class Kind {
        Success,        // ResponseClass Success (or Warning) with NoError
        ResponseError,  // a response message with an error ResponseCode
        Fault,          // a SOAP fault (its detail's ResponseCode when it carries one)
        Malformed,      // not an answer to this operation this client can read
    };
    Kind kind = Kind::Malformed;
    std::string responseCode;
    std::string message;  // MessageText / faultstring, or what was wrong with the answer
    // BackOffMilliseconds given with ErrorServerBusy; a larger number than kLongestBackOffMs
    // is read as that.
    std::optional<long> backOffMilliseconds;
    // FindFolder: the folders under RootFolder in the server's order; GetFolder: the folder.
    std::vector<messaging::FolderEntry> folders;
    // FindFolder: whether this page ends the list (RootFolder's IncludesLastItemInRange; a
    // server that does not say gave all).
    bool includesLastItem = true;
};
enum class Operation { FindFolder, GetFolder };
FolderAnswer ParseFolderAnswer(std::string_view body, Operation operation);

}  // namespace velmoran::ews
