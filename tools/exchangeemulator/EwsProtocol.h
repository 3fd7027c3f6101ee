#pragma once
// The protocol side of the Exchange emulator: POX Autodiscover and the EWS operations a scan
// and a client's start use (FindFolder, GetFolder, ConvertId), answered from a server database as
// an Exchange server answers them. Requests are parsed with libxml2 without network access, entity
// expansion or a document type; answers are written as text with every value escaped. Nothing here
// knows about HTTP connections or authentication: the caller says who is asking.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"

namespace velmoran::exchangeemulator {

inline constexpr const char* kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kMessagesNs =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr const char* kTypesNs = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr const char* kErrorsNs =
    "http://schemas.microsoft.com/exchange/services/2006/errors";
inline constexpr const char* kAutodiscoverRequestNs =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006";
inline constexpr const char* kAutodiscoverResponseNs =
    "http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006";
inline constexpr const char* kOutlookResponseNs =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a";

struct ProtocolSettings {
    std::string mailDomain = "velmoran.test";
    // The server's external address, "https://host[:port]", as its administrator configured
    // it: Autodiscover hands out EwsUrl below it, whatever Host a request came with.
    std::string externalUrl;
    // Impersonation refused with this code (ErrorImpersonateUserDenied, ErrorImpersonationDenied
    // or ErrorImpersonationFailed; empty: allowed) for the mailboxes listed by primary SMTP
    // address or legacyExchangeDN, or for every mailbox when the list is empty (the account
    // lacks the right). Delegate access is not affected.
    std::string impersonationRefusalCode;
    std::vector<std::string> impersonationRefusedFor;
    // FindFolder answers at most this many folders per request (0: all at once).
    int folderPageSize = 0;
    // A typed SearchFolder among each root's children.
    bool searchFolderInRoot = false;
    // Property tags written in lower case ("0x7c04") rather than as the request wrote them.
    bool lowerCaseHexTags = false;
    // SMTP addresses whose mailbox answers ErrorNonPrimarySmtpAddress or
    // ErrorMailboxMoveInProgress.
    std::vector<std::string> nonPrimaryFor;
    std::vector<std::string> moveInProgressFor;
    // Mailboxes (by the LegacyDN or e-mail address an Autodiscover request names) whose
    // Autodiscover answer redirects: to another e-mail address (Action redirectAddr, as a
    // hybrid's on-premises server answers for a mailbox moved to Exchange Online), or to
    // another Autodiscover URL (Action redirectUrl; a value starting with '/' is a path below
    // the external URL).
    std::vector<std::pair<std::string, std::string>> redirectAddrFor;
    std::vector<std::pair<std::string, std::string>> redirectUrlFor;
};

// The authenticated account making an EWS request.
struct Caller {
    std::string account;
    bool administrator = false;
};

struct Answer {
    int status = 200;
    std::string body;
    // For the request log: the operation ("Autodiscover", "FindFolder", "GetFolder",
    // "ConvertId", "-").
    std::string operation = "-";
    // The mailbox the request named, as it named it: the LegacyDN or e-mail address of an
    // Autodiscover request, the SMTP address an EWS request targets ("" when none).
    std::string subject;
    // How an EWS request reached the mailbox it named: "impersonate", "delegate" or "".
    std::string access;
};

// The codes a refused impersonation answers with, and the text a server gives with each.
bool IsImpersonationRefusalCode(std::string_view code);

// The SMTP address of an account.
std::string SmtpAddress(std::string_view account, std::string_view mailDomain);

// POST /autodiscover/autodiscover.xml.
Answer Autodiscover(messaging::ServerDatabase& db, const ProtocolSettings& settings,
                    std::string_view body);

// POST /EWS/Exchange.asmx.
Answer Ews(messaging::ServerDatabase& db, const ProtocolSettings& settings, const Caller& caller,
           std::string_view body);

// The SOAP fault a throttled server answers with, its back-off in the detail.
Answer ServerBusyFault(int backOffMilliseconds);

// Text for element content and attribute values: the five XML specials escaped, characters
// XML 1.0 does not allow and broken UTF-8 replaced.
std::string XmlEscape(std::string_view text);

// False on characters outside the alphabet or a broken length.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace velmoran::exchangeemulator
