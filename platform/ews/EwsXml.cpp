#include "platform/ews/EwsXml.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "platform/com/Text.h"

namespace velmoran::ews {

namespace {

// ---- writing ----------------------------------------------------------------------------

// The code point starting at text[i] when it is well-formed UTF-8 (no overlong form, no
// surrogate), advancing i; -1 otherwise.
long NextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int length = 0;
    long cp = 0;
    long min = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return -1;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) return -1;
    for (int k = 1; k < length; ++k) {
        const unsigned char cc = byte(i + static_cast<std::size_t>(k));
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += static_cast<std::size_t>(length);
    return cp;
}

// XML 1.0's Char production.
bool IsXmlChar(long cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

constexpr const char* kXmlDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";

std::string SoapEnvelope(std::string_view headerExtra, std::string_view body) {
    std::string out = kXmlDeclaration;
    out += R"(<soap:Envelope xmlns:soap=")";
    out += kSoapNs;
    out += R"(" xmlns:t=")";
    out += kTypesNs;
    out += R"(" xmlns:m=")";
    out += kMessagesNs;
    out += R"("><soap:Header><t:RequestServerVersion Version="Exchange2013"/>)";
    out += headerExtra;
    out += "</soap:Header><soap:Body>";
    out += body;
    out += "</soap:Body></soap:Envelope>";
    return out;
}

std::optional<std::string> ImpersonationHeader(Access access, std::string_view smtp) {
    if (access != Access::Impersonation) return std::string();
    const std::optional<std::string> address = XmlEscape(smtp);
    if (!address || address->empty()) return std::nullopt;
    return "<t:ExchangeImpersonation><t:ConnectingSID><t:SmtpAddress>" + *address +
           "</t:SmtpAddress></t:ConnectingSID></t:ExchangeImpersonation>";
}

std::optional<std::string> FolderIdElement(const FolderRef& folder, Access access,
                                           std::string_view smtp) {
    if (!folder.root) {
        const std::optional<std::string> id = XmlEscape(folder.id);
        if (!id || id->empty()) return std::nullopt;
        return R"(<t:FolderId Id=")" + *id + R"("/>)";
    }
    const std::optional<std::string> name = XmlEscape(folder.distinguished);
    if (!name || name->empty()) return std::nullopt;
    const std::string open = R"(<t:DistinguishedFolderId Id=")" + *name + R"(")";
    if (access != Access::Delegate) return open + "/>";
    const std::optional<std::string> address = XmlEscape(smtp);
    if (!address || address->empty()) return std::nullopt;
    return open + "><t:Mailbox><t:EmailAddress>" + *address +
           "</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>";
}

constexpr const char* kFullShape =
    "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
    R"(<t:FieldURI FieldURI="folder:DisplayName"/>)"
    R"(<t:FieldURI FieldURI="folder:ChildFolderCount"/>)"
    R"(<t:ExtendedFieldURI PropertyTag="0x7C04" PropertyType="Binary"/>)"
    "</t:AdditionalProperties>";

constexpr const char* kNameShape =
    "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
    R"(<t:FieldURI FieldURI="folder:DisplayName"/>)"
    "</t:AdditionalProperties>";

// ---- reading ----------------------------------------------------------------------------

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The answer as a tree, or null when it is not well-formed XML, is too big, or carries a
// document type declaration (SOAP forbids one; refusing it keeps entity tricks out).
Doc ParseDocument(std::string_view body) {
    if (body.empty() || body.size() > kMaxAnswerBytes) return nullptr;
    // No network access, no entity substitution, no DTD loading; errors stay off stderr.
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    Doc doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, kOptions));
    if (!doc) return nullptr;
    if (doc->intSubset || doc->extSubset) return nullptr;
    return doc;
}

bool Is(const xmlNode* node, std::string_view ns, std::string_view name) {
    if (!node || node->type != XML_ELEMENT_NODE) return false;
    if (name != reinterpret_cast<const char*>(node->name)) return false;
    if (ns.empty()) return true;
    return node->ns && node->ns->href && ns == reinterpret_cast<const char*>(node->ns->href);
}

const xmlNode* Child(const xmlNode* parent, std::string_view ns, std::string_view name) {
    if (!parent) return nullptr;
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (Is(c, ns, name)) return c;
    }
    return nullptr;
}

std::vector<const xmlNode*> Children(const xmlNode* parent, std::string_view ns,
                                     std::string_view name) {
    std::vector<const xmlNode*> out;
    if (!parent) return out;
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (Is(c, ns, name)) out.push_back(c);
    }
    return out;
}

const xmlNode* FirstElement(const xmlNode* parent) {
    if (!parent) return nullptr;
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) return c;
    }
    return nullptr;
}

// The first element named `name` (any namespace) at or below `node`.
const xmlNode* Descendant(const xmlNode* node, std::string_view name) {
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (name == reinterpret_cast<const char*>(c->name)) return c;
        if (const xmlNode* found = Descendant(c, name)) return found;
    }
    return nullptr;
}

std::string Text(const xmlNode* node) {
    if (!node) return {};
    std::string out;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    }
    return out;
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
    if (!node) return std::nullopt;
    xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

std::optional<long> ParseNumber(const std::string& text, int base) {
    const std::string t(Trim(text));
    if (t.empty() || t.size() > 18) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(t.c_str(), &end, base);
    if (!end || *end != '\0' || value < 0) return std::nullopt;
    return value;
}

// A property tag as written in ExtendedFieldURI: "0x7c04" (any case) or decimal.
std::optional<long> PropertyTag(const std::string& text) {
    const std::string t(Trim(text));
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        return ParseNumber(t.substr(2), 16);
    return ParseNumber(t, 10);
}

// BackOffMilliseconds of a MessageXml (or a fault's detail): Value Name="BackOffMilliseconds".
// At most kLongestBackOffMs: the caller adds it to a clock reading in nanoseconds, where the
// server's 18 digits would overflow.
std::optional<long> BackOff(const xmlNode* node) {
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (Is(c, {}, "Value") && Attribute(c, "Name") == std::string("BackOffMilliseconds")) {
            const std::optional<long> ms = ParseNumber(Text(c), 10);
            if (ms && *ms > kLongestBackOffMs) return kLongestBackOffMs;
            return ms;
        }
        if (const std::optional<long> inner = BackOff(c)) return inner;
    }
    return std::nullopt;
}

// xs:boolean: "true", "1", "false" or "0", blanks around it collapsed away.
std::optional<bool> XmlBoolean(std::string_view text) {
    const std::string_view t = Trim(text);
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
    return std::nullopt;
}

// One folder element of Folders; false when it is not one this client can read.
bool ReadFolder(const xmlNode* node, messaging::FolderEntry& out, std::string& problem) {
    const xmlNode* id = Child(node, kTypesNs, "FolderId");
    const std::optional<std::string> idValue = Attribute(id, "Id");
    if (!idValue || idValue->empty()) {
        problem = "a folder without a FolderId";
        return false;
    }
    out.id = *idValue;
    out.displayName = Text(Child(node, kTypesNs, "DisplayName"));
    out.hasSubfolders = false;
    if (const xmlNode* count = Child(node, kTypesNs, "ChildFolderCount")) {
        const std::optional<long> n = ParseNumber(Text(count), 10);
        if (!n) {
            problem = "a ChildFolderCount that is not a number";
            return false;
        }
        out.hasSubfolders = *n > 0;
    }
    out.ostId.reset();
    for (const xmlNode* prop : Children(node, kTypesNs, "ExtendedProperty")) {
        const xmlNode* uri = Child(prop, kTypesNs, "ExtendedFieldURI");
        const std::optional<std::string> tag = Attribute(uri, "PropertyTag");
        if (!tag || PropertyTag(*tag) != 0x7C04L) continue;
        const std::optional<std::string> type = Attribute(uri, "PropertyType");
        if (type && *type != "Binary") continue;
        const std::optional<std::string> bytes = DecodeBase64(Text(Child(prop, kTypesNs, "Value")));
        if (!bytes) {
            problem = "an offline-store identifier that is not base64";
            return false;
        }
        out.ostId = *bytes;
    }
    return true;
}

FolderAnswer Malformed(std::string why) {
    FolderAnswer answer;
    answer.kind = FolderAnswer::Kind::Malformed;
    answer.message = std::move(why);
    return answer;
}

}  // namespace

std::optional<std::string> XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const long cp = NextCodePoint(text, i);
        if (cp < 0 || !IsXmlChar(cp)) return std::nullopt;
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // Kept as characters through attribute-value normalisation.
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::optional<std::string> AutodiscoverRequest(std::string_view legacyDn) {
    const std::optional<std::string> dn = XmlEscape(legacyDn);
    if (!dn || dn->empty()) return std::nullopt;
    std::string out = kXmlDeclaration;
    out += R"(<Autodiscover xmlns=")";
    out += kAutodiscoverRequestNs;
    out += R"("><Request><LegacyDN>)";
    out += *dn;
    out += "</LegacyDN><AcceptableResponseSchema>";
    out += kAutodiscoverOutlookNs;
    out += "</AcceptableResponseSchema></Request></Autodiscover>";
    return out;
}

std::optional<std::string> FindFolderRequest(const FolderRef& parent, Access access,
                                             std::string_view smtp, std::size_t offset) {
    const std::optional<std::string> header = ImpersonationHeader(access, smtp);
    const std::optional<std::string> folder = FolderIdElement(parent, access, smtp);
    if (!header || !folder) return std::nullopt;
    std::string body = R"(<m:FindFolder Traversal="Shallow"><m:FolderShape>)";
    body += kFullShape;
    body += R"(</m:FolderShape><m:IndexedPageFolderView MaxEntriesReturned=")";
    body += std::to_string(kFolderPageSize);
    body += R"(" Offset=")";
    body += std::to_string(offset);
    body += R"(" BasePoint="Beginning"/><m:ParentFolderIds>)";
    body += *folder;
    body += "</m:ParentFolderIds></m:FindFolder>";
    return SoapEnvelope(*header, body);
}

std::optional<std::string> GetFolderRequest(const FolderRef& folder, Access access,
                                            std::string_view smtp, bool fullShape) {
    const std::optional<std::string> header = ImpersonationHeader(access, smtp);
    const std::optional<std::string> id = FolderIdElement(folder, access, smtp);
    if (!header || !id) return std::nullopt;
    std::string body = "<m:GetFolder><m:FolderShape>";
    body += fullShape ? kFullShape : kNameShape;
    body += "</m:FolderShape><m:FolderIds>";
    body += *id;
    body += "</m:FolderIds></m:GetFolder>";
    return SoapEnvelope(*header, body);
}

AutodiscoverAnswer ParseAutodiscoverAnswer(std::string_view body) {
    AutodiscoverAnswer answer;
    const Doc doc = ParseDocument(body);
    if (!doc) {
        answer.message = body.size() > kMaxAnswerBytes ? "the Autodiscover answer is too large"
                                                       : "the Autodiscover answer is not XML";
        return answer;
    }
    const xmlNode* top = xmlDocGetRootElement(doc.get());
    if (!Is(top, kAutodiscoverResponseNs, "Autodiscover")) {
        answer.message = "the answer is not an Autodiscover response";
        return answer;
    }
    // The error response keeps the outer schema's namespace; settings come in the 2006a one.
    const xmlNode* response = Child(top, kAutodiscoverOutlookNs, "Response");
    const std::string_view ns = response ? kAutodiscoverOutlookNs : kAutodiscoverResponseNs;
    if (!response) response = Child(top, kAutodiscoverResponseNs, "Response");
    if (!response) {
        answer.message = "the Autodiscover response has no Response element";
        return answer;
    }
    if (const xmlNode* error = Child(response, ns, "Error")) {
        answer.kind = AutodiscoverAnswer::Kind::Error;
        answer.errorCode = Trim(Text(Child(error, ns, "ErrorCode")));
        answer.message = Trim(Text(Child(error, ns, "Message")));
        return answer;
    }
    // Any Action but settings redirects: to another address, or to another Autodiscover URL.
    const xmlNode* account = Child(response, ns, "Account");
    const std::string action(Trim(Text(Child(account, ns, "Action"))));
    if (action == "redirectAddr" || action == "redirectUrl") {
        const bool toAddress = action == "redirectAddr";
        // The Account element's listing spells it RedirectURL, its own page RedirectUrl.
        const xmlNode* target =
            toAddress ? Child(account, ns, "RedirectAddr") : Child(account, ns, "RedirectUrl");
        if (!toAddress && !target) target = Child(account, ns, "RedirectURL");
        answer.redirect = Trim(Text(target));
        if (answer.redirect.empty()) {
            answer.message = "the Autodiscover response redirects (" + action + ") to nothing";
            return answer;
        }
        answer.kind = toAddress ? AutodiscoverAnswer::Kind::RedirectAddr
                                : AutodiscoverAnswer::Kind::RedirectUrl;
        return answer;
    }
    const xmlNode* user = Child(response, ns, "User");
    answer.smtpAddress = Trim(Text(Child(user, ns, "AutoDiscoverSMTPAddress")));
    answer.displayName = Trim(Text(Child(user, ns, "DisplayName")));
    if (answer.smtpAddress.empty()) {
        answer.message = "the Autodiscover response names no SMTP address";
        return answer;
    }
    // The EWS address: of the EXCH protocol (the internal one), else of EXPR.
    for (const char* type : {"EXCH", "EXPR"}) {
        for (const xmlNode* protocol : Children(account, ns, "Protocol")) {
            if (Trim(Text(Child(protocol, ns, "Type"))) != type) continue;
            const std::string url(Trim(Text(Child(protocol, ns, "EwsUrl"))));
            if (!url.empty() && answer.ewsUrl.empty()) answer.ewsUrl = url;
        }
    }
    answer.kind = AutodiscoverAnswer::Kind::Settings;
    return answer;
}

FolderAnswer ParseFolderAnswer(std::string_view body, Operation operation) {
    if (body.size() > kMaxAnswerBytes) return Malformed("the answer is too large");
    const Doc doc = ParseDocument(body);
    if (!doc) return Malformed("the answer is not XML");
    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!Is(envelope, kSoapNs, "Envelope")) return Malformed("the answer is not a SOAP envelope");
    const xmlNode* soapBody = Child(envelope, kSoapNs, "Body");
    const xmlNode* content = FirstElement(soapBody);
    if (!content) return Malformed("the SOAP answer has an empty body");

    if (Is(content, kSoapNs, "Fault")) {
        FolderAnswer answer;
        answer.kind = FolderAnswer::Kind::Fault;
        answer.message = Trim(Text(Child(content, {}, "faultstring")));
        const xmlNode* detail = Child(content, {}, "detail");
        answer.responseCode = Trim(Text(Descendant(detail, "ResponseCode")));
        // Some servers give the code only as the fault code ("a:ErrorSchemaValidation").
        if (answer.responseCode.empty()) {
            std::string code(Trim(Text(Child(content, {}, "faultcode"))));
            const std::size_t colon = code.rfind(':');
            if (colon != std::string::npos) code.erase(0, colon + 1);
            if (code.rfind("Error", 0) == 0) answer.responseCode = code;
        }
        answer.backOffMilliseconds = BackOff(detail);
        return answer;
    }

    const bool find = operation == Operation::FindFolder;
    const char* responseName = find ? "FindFolderResponse" : "GetFolderResponse";
    const char* messageName = find ? "FindFolderResponseMessage" : "GetFolderResponseMessage";
    if (!Is(content, kMessagesNs, responseName))
        return Malformed(std::string("the answer is not a ") + responseName);
    const std::vector<const xmlNode*> messages =
        Children(Child(content, kMessagesNs, "ResponseMessages"), kMessagesNs, messageName);
    if (messages.size() != 1) return Malformed("the answer does not hold exactly one response");
    const xmlNode* message = messages.front();

    FolderAnswer answer;
    answer.responseCode = Trim(Text(Child(message, kMessagesNs, "ResponseCode")));
    answer.message = Trim(Text(Child(message, kMessagesNs, "MessageText")));
    const std::optional<std::string> responseClass = Attribute(message, "ResponseClass");
    if (answer.responseCode.empty() || !responseClass)
        return Malformed("the response has no ResponseCode or ResponseClass");
    if (*responseClass == "Error" || answer.responseCode != "NoError") {
        answer.kind = FolderAnswer::Kind::ResponseError;
        answer.backOffMilliseconds = BackOff(Child(message, kMessagesNs, "MessageXml"));
        return answer;
    }

    std::vector<const xmlNode*> folderNodes;
    if (find) {
        const xmlNode* root = Child(message, kMessagesNs, "RootFolder");
        if (!root) return Malformed("the FindFolder response has no RootFolder");
        // A page of the children: the caller asks on from where it ends until the last is in.
        if (const std::optional<std::string> last = Attribute(root, "IncludesLastItemInRange")) {
            const std::optional<bool> value = XmlBoolean(*last);
            if (!value)
                return Malformed(
                    "the FindFolder response's IncludesLastItemInRange is not a boolean");
            answer.includesLastItem = *value;
        }
        const xmlNode* folders = Child(root, kTypesNs, "Folders");
        if (!folders) return Malformed("the FindFolder response has no Folders");
        // Folder, CalendarFolder, ContactsFolder, SearchFolder, TasksFolder: all folders here.
        for (const xmlNode* c = folders->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE &&
                Is(c, kTypesNs, reinterpret_cast<const char*>(c->name)))
                folderNodes.push_back(c);
        }
    } else {
        const xmlNode* folders = Child(message, kMessagesNs, "Folders");
        const xmlNode* folder = FirstElement(folders);
        if (!folder || !Is(folder, kTypesNs, reinterpret_cast<const char*>(folder->name)))
            return Malformed("the GetFolder response has no folder");
        folderNodes.push_back(folder);
    }
    for (const xmlNode* node : folderNodes) {
        messaging::FolderEntry entry;
        std::string problem;
        if (!ReadFolder(node, entry, problem)) return Malformed("the answer has " + problem);
        answer.folders.push_back(std::move(entry));
    }
    answer.kind = FolderAnswer::Kind::Success;
    return answer;
}

}  // namespace velmoran::ews
