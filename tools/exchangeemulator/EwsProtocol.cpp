#include "tools/exchangeemulator/EwsProtocol.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/com/Com.h"
#include "tools/ldif/Ldif.h"

namespace velmoran::exchangeemulator {

using messaging::FolderRow;
using messaging::MailboxRow;
using messaging::ServerDatabase;

namespace {

// ---- text helpers ----------------------------------------------------------------------------

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool ListedNoCase(const std::vector<std::string>& list, std::string_view value) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& x) { return EqualsNoCase(x, value); });
}

std::string Trim(std::string_view s) {
    const auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
    const auto b = std::find_if(s.begin(), s.end(), notSpace);
    const auto e = std::find_if(s.rbegin(), s.rend(), notSpace).base();
    return b < e ? std::string(b, e) : std::string();
}

// ---- XML reading -----------------------------------------------------------------------------

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// A request document, or null when the text is not well-formed XML or carries a document type
// (no DTD is ever read or expanded: a request has no business declaring entities).
Doc Parse(std::string_view body) {
    if (body.empty() || body.size() > (1u << 20)) return nullptr;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    Doc doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr, options));
    if (!doc) return nullptr;
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) return nullptr;
    return doc;
}

bool Is(const xmlNode* n, const char* ns, const char* name) {
    return n != nullptr && n->type == XML_ELEMENT_NODE && n->ns != nullptr &&
           xmlStrEqual(n->ns->href, BAD_CAST ns) && xmlStrEqual(n->name, BAD_CAST name);
}

// The element children; false when the element holds text other than blanks between them.
bool Elements(const xmlNode* n, std::vector<xmlNode*>& out) {
    out.clear();
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            out.push_back(c);
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            const xmlChar* t = c->content;
            for (; t && *t; ++t) {
                if (!std::isspace(*t)) return false;
            }
        } else if (c->type == XML_ENTITY_REF_NODE) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// The text of an element that holds text only.
std::optional<std::string> Text(const xmlNode* n) {
    std::string s;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) s += reinterpret_cast<const char*>(c->content);
        } else if (c->type != XML_COMMENT_NODE) {
            return std::nullopt;
        }
    }
    return s;
}

// ---- answers ---------------------------------------------------------------------------------

// The texts a server gives with each impersonation refusal: the caller lacks the right to
// impersonate this user; lacks the right to impersonate through this Client Access server at
// all; or the server-to-server authorization itself failed.
constexpr std::pair<const char*, const char*> kImpersonationRefusals[] = {
    {"ErrorImpersonateUserDenied",
     "The account does not have permission to impersonate the requested user."},
    {"ErrorImpersonationDenied",
     "The server to server authorization failed: the caller does not have permission to "
     "impersonate through this Client Access server."},
    {"ErrorImpersonationFailed",
     "Impersonation failed: an unexpected error occurred while authorizing the server to "
     "server request."},
};

std::string ImpersonationRefusalText(const std::string& code) {
    for (const auto& [c, text] : kImpersonationRefusals) {
        if (code == c) return text;
    }
    return "Impersonation was refused.";
}

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string SoapEnvelope(const std::string& body) {
    return std::string(kXmlDeclaration) + "<s:Envelope xmlns:s=\"" + kSoapNs +
           "\"><s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"1\" "
           "MajorBuildNumber=\"2507\" MinorBuildNumber=\"6\" xmlns:h=\"" +
           kTypesNs + "\"/></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

Answer Fault(const std::string& code, const std::string& message, const std::string& extra = {}) {
    Answer a;
    a.status = 500;
    const std::string e = std::string(" xmlns:e=\"") + kErrorsNs + "\"";
    a.body = std::string(kXmlDeclaration) + "<s:Envelope xmlns:s=\"" + kSoapNs +
             "\"><s:Body><s:Fault><faultcode xmlns:a=\"" + kTypesNs + "\">a:" + code +
             "</faultcode><faultstring xml:lang=\"en-US\">" + XmlEscape(message) +
             "</faultstring><detail><e:ResponseCode" + e + ">" + code +
             "</e:ResponseCode><e:Message" + e + ">" + XmlEscape(message) + "</e:Message>" + extra +
             "</detail></s:Fault></s:Body></s:Envelope>";
    return a;
}

Answer SchemaFault(const std::string& why) {
    return Fault("ErrorSchemaValidation", "The request failed schema validation: " + why);
}

Answer AutodiscoverError(int code, const std::string& message) {
    Answer a;
    a.operation = "Autodiscover";
    a.body = std::string(kXmlDeclaration) + "<Autodiscover xmlns=\"" + kAutodiscoverResponseNs +
             "\"><Response xmlns=\"" + kAutodiscoverResponseNs +
             "\"><Error Time=\"00:00:00.0000000\" Id=\"2718281828\"><ErrorCode>" +
             std::to_string(code) + "</ErrorCode><Message>" + XmlEscape(message) +
             "</Message><DebugData /></Error></Response></Autodiscover>";
    return a;
}

// The redirect configured for the mailbox a request names, if any: an Account with only the
// Action and its target, as the documents' example shows.
std::optional<Answer> AutodiscoverRedirect(const ProtocolSettings& settings,
                                           const std::string& subject) {
    const auto find = [&](const std::vector<std::pair<std::string, std::string>>& list) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) {
            return EqualsNoCase(entry.first, subject);
        });
        return it == list.end() ? std::optional<std::string>() : it->second;
    };
    std::string action, element, target;
    if (const std::optional<std::string> address = find(settings.redirectAddrFor)) {
        action = "redirectAddr";
        element = "RedirectAddr";
        target = *address;
    } else if (const std::optional<std::string> url = find(settings.redirectUrlFor)) {
        action = "redirectUrl";
        element = "RedirectUrl";
        target = url->starts_with('/') ? settings.externalUrl + *url : *url;
    } else {
        return std::nullopt;
    }
    Answer a;
    a.operation = "Autodiscover";
    a.subject = subject;
    a.body = std::string(kXmlDeclaration) + "<Autodiscover xmlns=\"" + kAutodiscoverResponseNs +
             "\"><Response xmlns=\"" + kOutlookResponseNs + "\"><Account><Action>" + action +
             "</Action><" + element + ">" + XmlEscape(target) + "</" + element +
             "></Account></Response></Autodiscover>";
    return a;
}

// An opaque, stable folder id: a marker byte, the mailbox id, the folder id and the mailbox's
// account (so that an id alone leads to its mailbox, as a real one does).
std::string FolderIdText(const MailboxRow& box, std::int64_t folder) {
    std::string bytes(1, '\x01');
    for (std::int64_t v : {box.id, folder}) {
        for (int i = 7; i >= 0; --i)
            bytes += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
    }
    return ldif::Base64(bytes + box.account);
}

// What a folder id names; false when the text is no id this server issued.
struct IssuedId {
    std::int64_t mailbox = 0;
    std::int64_t folder = 0;
    std::string account;
};

bool ParseFolderIdText(const std::string& text, IssuedId& out) {
    std::string bytes;
    if (!Base64Decode(text, bytes) || bytes.size() < 18 || bytes[0] != '\x01') return false;
    std::uint64_t values[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 8; ++i)
            values[k] = values[k] << 8 | static_cast<unsigned char>(bytes[1 + 8 * k + i]);
    }
    out.mailbox = static_cast<std::int64_t>(values[0]);
    out.folder = static_cast<std::int64_t>(values[1]);
    out.account = bytes.substr(17);
    return !out.account.empty();
}

std::string ChangeKeyText(std::int64_t folder) {
    std::string bytes("\x01\x00\x00\x00", 4);
    for (int i = 3; i >= 0; --i)
        bytes += static_cast<char>((static_cast<std::uint64_t>(folder) >> (8 * i)) & 0xff);
    return ldif::Base64(bytes);
}

// What the FolderShape asks for.
struct Shape {
    bool displayName = false;
    bool childCount = false;
    bool folderClass = false;
    bool parentId = false;
    bool totalCount = false;
    bool unreadCount = false;
    bool ostId = false;
    std::string ostTag;  // the offline-store tag as the request wrote it
};

// Parses m:FolderShape; empty optional and `why` set when it is not a valid shape.
std::optional<Shape> ParseShape(const xmlNode* shape, std::string& why) {
    std::vector<xmlNode*> parts;
    if (!Elements(shape, parts) || parts.empty() || !Is(parts[0], kTypesNs, "BaseShape")) {
        why = "FolderShape must begin with t:BaseShape";
        return std::nullopt;
    }
    Shape s;
    const auto base = Text(parts[0]);
    const std::string b = base ? Trim(*base) : std::string();
    // Default: the folder's name and counts; AllProperties: its class and parent too.
    if (b == "Default" || b == "AllProperties") {
        s.displayName = s.childCount = s.totalCount = s.unreadCount = true;
        s.folderClass = s.parentId = b == "AllProperties";
    } else if (b != "IdOnly") {
        why = "BaseShape '" + b + "' is not IdOnly, Default or AllProperties";
        return std::nullopt;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!Is(parts[i], kTypesNs, "AdditionalProperties") || i != 1) {
            why = "unexpected element in FolderShape";
            return std::nullopt;
        }
        std::vector<xmlNode*> props;
        if (!Elements(parts[i], props)) {
            why = "AdditionalProperties holds text";
            return std::nullopt;
        }
        for (const xmlNode* p : props) {
            if (Is(p, kTypesNs, "FieldURI")) {
                const auto uri = Attr(p, "FieldURI");
                if (!uri) {
                    why = "FieldURI without its FieldURI attribute";
                    return std::nullopt;
                }
                // Other folder fields are properties no folder here has, left out as a server
                // leaves out what a folder does not have.
                if (*uri == "folder:DisplayName") s.displayName = true;
                if (*uri == "folder:ChildFolderCount") s.childCount = true;
                if (*uri == "folder:FolderClass") s.folderClass = true;
                if (*uri == "folder:ParentFolderId") s.parentId = true;
                if (*uri == "folder:TotalCount") s.totalCount = true;
                if (*uri == "folder:UnreadCount") s.unreadCount = true;
            } else if (Is(p, kTypesNs, "ExtendedFieldURI")) {
                const auto tag = Attr(p, "PropertyTag");
                const auto type = Attr(p, "PropertyType");
                if (!type) {
                    why = "ExtendedFieldURI without PropertyType";
                    return std::nullopt;
                }
                if (tag && EqualsNoCase(*tag, "0x7C04") && *type == "Binary") {
                    s.ostId = true;
                    s.ostTag = *tag;
                }
            } else if (!Is(p, kTypesNs, "IndexedFieldURI")) {
                why = "unexpected element in AdditionalProperties";
                return std::nullopt;
            }
        }
    }
    return s;
}

// The documents' well-known folder names (DistinguishedFolderIdNameType).
constexpr const char* kDistinguishedNames[] = {"calendar",
                                               "contacts",
                                               "deleteditems",
                                               "drafts",
                                               "inbox",
                                               "journal",
                                               "notes",
                                               "outbox",
                                               "sentitems",
                                               "tasks",
                                               "msgfolderroot",
                                               "publicfoldersroot",
                                               "root",
                                               "junkemail",
                                               "searchfolders",
                                               "voicemail",
                                               "recoverableitemsroot",
                                               "recoverableitemsdeletions",
                                               "recoverableitemsversions",
                                               "recoverableitemspurges",
                                               "archiveroot",
                                               "archivemsgfolderroot",
                                               "archivedeleteditems",
                                               "archiveinbox",
                                               "archiverecoverableitemsroot",
                                               "archiverecoverableitemsdeletions",
                                               "archiverecoverableitemsversions",
                                               "archiverecoverableitemspurges",
                                               "syncissues",
                                               "conflicts",
                                               "localfailures",
                                               "serverfailures",
                                               "recipientcache",
                                               "quickcontacts",
                                               "conversationhistory",
                                               "adminauditlogs",
                                               "todosearch",
                                               "mycontacts",
                                               "directory",
                                               "imcontactlist",
                                               "peopleconnect",
                                               "favorites"};

bool IsDistinguishedName(std::string_view name) {
    return std::any_of(std::begin(kDistinguishedNames), std::end(kDistinguishedNames),
                       [&](const char* n) { return name == n; });
}

// The mailbox a folder id names and its distinguished id, with the e-mail address a delegate
// request gives inside it.
struct FolderRef {
    std::string distinguishedId;  // empty for a t:FolderId
    std::string folderId;         // the Id of a t:FolderId
    std::optional<std::string> mailbox;
};

bool ParseFolderRefs(const xmlNode* holder, std::vector<FolderRef>& out, std::string& why) {
    std::vector<xmlNode*> ids;
    if (!Elements(holder, ids) || ids.empty()) {
        why = "a folder id list is empty";
        return false;
    }
    for (const xmlNode* id : ids) {
        FolderRef ref;
        if (Is(id, kTypesNs, "DistinguishedFolderId")) {
            const auto v = Attr(id, "Id");
            if (!v || v->empty()) {
                why = "DistinguishedFolderId without Id";
                return false;
            }
            if (!IsDistinguishedName(*v)) {
                why = "'" + *v + "' is not a DistinguishedFolderIdNameType value";
                return false;
            }
            ref.distinguishedId = *v;
            std::vector<xmlNode*> inner;
            if (!Elements(id, inner) || inner.size() > 1) {
                why = "unexpected content in DistinguishedFolderId";
                return false;
            }
            if (!inner.empty()) {
                std::vector<xmlNode*> box;
                if (!Is(inner[0], kTypesNs, "Mailbox") || !Elements(inner[0], box)) {
                    why = "unexpected element in DistinguishedFolderId";
                    return false;
                }
                for (const xmlNode* b : box) {
                    if (Is(b, kTypesNs, "EmailAddress")) {
                        const auto t = Text(b);
                        if (t) ref.mailbox = Trim(*t);
                    } else if (!Is(b, kTypesNs, "Name") && !Is(b, kTypesNs, "RoutingType") &&
                               !Is(b, kTypesNs, "MailboxType") && !Is(b, kTypesNs, "ItemId")) {
                        why = "unexpected element in Mailbox";
                        return false;
                    }
                }
                if (!ref.mailbox || ref.mailbox->empty()) {
                    why = "Mailbox without EmailAddress";
                    return false;
                }
            }
        } else if (Is(id, kTypesNs, "FolderId")) {
            const auto v = Attr(id, "Id");
            if (!v || v->empty()) {
                why = "FolderId without Id";
                return false;
            }
            ref.folderId = *v;
        } else {
            why = "unexpected element in a folder id list";
            return false;
        }
        out.push_back(std::move(ref));
    }
    return true;
}

// One response message's body: either an error or the folder XML.
struct Outcome {
    std::string code = "NoError";
    std::string text;
    std::string xml;
};

Outcome Error(const std::string& code, const std::string& text) {
    return Outcome{code, text, {}};
}

Outcome FolderNotFound() {
    return Error("ErrorFolderNotFound", "The specified folder could not be found in the store.");
}

Outcome InternalError() {
    return Error("ErrorInternalServerError",
                 "An internal server error occurred. The operation failed.");
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A folder where it stands in its mailbox.
struct Placed {
    FolderRow row;
    std::int64_t parent = 0;  // 0: the root, which has no parent
    bool ipm = false;         // the IPM subtree or a folder below it
    std::string element = "Folder";
};

Placed Child(const Placed& parent, FolderRow row) {
    Placed p;
    p.parent = parent.row.id;
    p.ipm = parent.ipm || row.ipmSubtree;
    p.row = std::move(row);
    return p;
}

// The folders below `top`, each before its own children; `deep` false: its children only.
HRESULT Below(ServerDatabase& db, const Placed& top, bool deep, std::vector<Placed>& out) {
    std::vector<FolderRow> children;
    const HRESULT hr = db.Subfolders(top.row.id, children);
    if (FAILED(hr)) return hr;
    for (FolderRow& row : children) {
        out.push_back(Child(top, std::move(row)));
        if (deep && out.back().row.hasSubfolders) {
            const Placed here = out.back();
            if (const HRESULT inner = Below(db, here, true, out); FAILED(inner)) return inner;
        }
    }
    return S_OK;
}

HRESULT RootOf(ServerDatabase& db, const MailboxRow& box, Placed& out) {
    out = Placed{};
    return db.Folder(box.rootFolder, out.row);
}

// The mailbox's IPM subtree (msgfolderroot): the marked folder among the root's children.
HRESULT IpmSubtree(ServerDatabase& db, const MailboxRow& box, Placed& out) {
    Placed root;
    std::vector<Placed> children;
    HRESULT hr = RootOf(db, box, root);
    if (hr == S_OK) hr = Below(db, root, false, children);
    if (hr != S_OK) return hr;
    for (Placed& f : children) {
        if (f.row.ipmSubtree) {
            out = std::move(f);
            return S_OK;
        }
    }
    return S_FALSE;
}

// The default folders of the IPM subtree this server finds by their names, in the languages
// the mailboxes here are made in.
constexpr std::pair<const char*, const char*> kDefaultFolderNames[] = {
    {"inbox", "Inbox"},       {"inbox", "Posteingang"},    {"inbox", "Boîte de réception"},
    {"inbox", "Входящие"},    {"sentitems", "Sent Items"}, {"deleteditems", "Deleted Items"},
    {"drafts", "Drafts"},     {"outbox", "Outbox"},        {"junkemail", "Junk Email"},
    {"calendar", "Calendar"}, {"contacts", "Contacts"},    {"tasks", "Tasks"},
    {"notes", "Notes"},       {"journal", "Journal"}};

// A well-known folder that is a child of the IPM subtree, found by its name; S_FALSE when the
// mailbox has none.
HRESULT DefaultFolder(ServerDatabase& db, const MailboxRow& box, const std::string& name,
                      Placed& out) {
    Placed ipm;
    std::vector<Placed> children;
    HRESULT hr = IpmSubtree(db, box, ipm);
    if (hr == S_OK) hr = Below(db, ipm, false, children);
    if (hr != S_OK) return hr;
    for (const auto& [id, display] : kDefaultFolderNames) {
        if (name != id) continue;
        for (Placed& f : children) {
            if (EqualsNoCase(f.row.displayName, display)) {
                out = std::move(f);
                return S_OK;
            }
        }
    }
    return S_FALSE;
}

std::string FolderXml(ServerDatabase& db, const ProtocolSettings& settings, const MailboxRow& box,
                      const Placed& p, const Shape& shape, bool& ok) {
    const FolderRow& f = p.row;
    std::string x = "<t:" + p.element + "><t:FolderId Id=\"" + FolderIdText(box, f.id) +
                    "\" ChangeKey=\"" + ChangeKeyText(f.id) + "\"/>";
    if (shape.parentId && p.parent != 0) {
        x += "<t:ParentFolderId Id=\"" + FolderIdText(box, p.parent) + "\" ChangeKey=\"" +
             ChangeKeyText(p.parent) + "\"/>";
    }
    // Only the IPM subtree holds mail folders; the root and the folders beside the subtree are
    // the store's own and have no class.
    if (shape.folderClass && p.ipm) x += "<t:FolderClass>IPF.Note</t:FolderClass>";
    if (shape.displayName) x += "<t:DisplayName>" + XmlEscape(f.displayName) + "</t:DisplayName>";
    // The database holds folders and no items.
    if (shape.totalCount) x += "<t:TotalCount>0</t:TotalCount>";
    if (shape.childCount) {
        std::size_t count = 0;
        if (f.hasSubfolders) {
            std::vector<FolderRow> children;
            if (FAILED(db.Subfolders(f.id, children))) ok = false;
            count = children.size();
        }
        x += "<t:ChildFolderCount>" + std::to_string(count) + "</t:ChildFolderCount>";
    }
    if (shape.ostId && f.ostId) {
        const std::string tag = settings.lowerCaseHexTags ? LowerAscii(shape.ostTag) : shape.ostTag;
        x += "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + XmlEscape(tag) +
             "\" PropertyType=\"Binary\"/><t:Value>" + ldif::Base64(*f.ostId) +
             "</t:Value></t:ExtendedProperty>";
    }
    if (shape.unreadCount) x += "<t:UnreadCount>0</t:UnreadCount>";
    return x + "</t:" + p.element + ">";
}

// The page an IndexedPageFolderView asks for; no view: from the beginning, as many as allowed.
struct PageView {
    bool given = false;
    std::size_t offset = 0;
    bool fromEnd = false;
    std::optional<std::size_t> maxEntries;
};

bool ParseCount(const std::string& text, std::size_t& out) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = static_cast<std::size_t>(std::stoul(text));
    return true;
}

std::optional<PageView> ParsePageView(const xmlNode* view, std::string& why) {
    PageView v;
    v.given = true;
    const auto offset = Attr(view, "Offset");
    const auto base = Attr(view, "BasePoint");
    if (!offset || !ParseCount(Trim(*offset), v.offset)) {
        why = "IndexedPageFolderView needs an Offset of zero or more";
        return std::nullopt;
    }
    if (!base || (*base != "Beginning" && *base != "End")) {
        why = "IndexedPageFolderView needs a BasePoint of Beginning or End";
        return std::nullopt;
    }
    v.fromEnd = *base == "End";
    if (const auto max = Attr(view, "MaxEntriesReturned")) {
        std::size_t n = 0;
        if (!ParseCount(Trim(*max), n) || n == 0) {
            why = "MaxEntriesReturned must be a positive number";
            return std::nullopt;
        }
        v.maxEntries = n;
    }
    return v;
}

class EwsRequest {
public:
    EwsRequest(ServerDatabase& db, const ProtocolSettings& settings, const Caller& caller)
        : m_db(db), m_settings(settings), m_caller(caller) {}

    Answer Run(std::string_view body);

private:
    // The mailbox an operation works on, or an error outcome.
    std::optional<Outcome> ResolveTarget(const FolderRef& ref, MailboxRow& out);
    std::optional<Outcome> LookUp(const std::string& smtp, MailboxRow& out);
    // The folder a folder id names, in the mailbox it resolves, or an error outcome.
    std::optional<Outcome> ResolveFolder(const FolderRef& ref, MailboxRow& box, Placed& out);
    Answer FindFolder(const xmlNode* op);
    Outcome ListChildren(const Placed& parent, const MailboxRow& box, const Shape& shape,
                         const PageView& view, bool deep);
    Answer GetFolder(const xmlNode* op);
    Answer ConvertId(const xmlNode* op);
    // Remembers the mailbox a delegate request names, for the request log.
    void Note(const FolderRef& ref) {
        if (!ref.mailbox) return;
        m_subject = *ref.mailbox;
        if (!m_impersonated) m_access = "delegate";
    }
    std::optional<Answer> RefuseImpersonation();
    Answer Respond(const std::string& operation, const std::vector<Outcome>& outcomes);

    ServerDatabase& m_db;
    const ProtocolSettings& m_settings;
    const Caller& m_caller;
    std::optional<std::string> m_impersonated;  // the SMTP address of ExchangeImpersonation
    std::string m_subject;
    std::string m_access;
};

std::optional<Outcome> EwsRequest::LookUp(const std::string& smtp, MailboxRow& out) {
    const auto at = smtp.rfind('@');
    if (at == std::string::npos || at == 0 ||
        !EqualsNoCase(std::string_view(smtp).substr(at + 1), m_settings.mailDomain)) {
        return Error("ErrorNonExistentMailbox",
                     "No mailbox with such guid or SMTP address exists: " + smtp);
    }
    const HRESULT hr = m_db.FindMailboxByAccount(smtp.substr(0, at), out);
    if (FAILED(hr)) return Error("ErrorInternalServerError", "The mailbox database failed.");
    if (hr != S_OK) {
        return Error("ErrorNonExistentMailbox",
                     "No mailbox with such guid or SMTP address exists: " + smtp);
    }
    if (ListedNoCase(m_settings.nonPrimaryFor, smtp)) {
        return Error("ErrorNonPrimarySmtpAddress",
                     "The SMTP address is not the primary address of the mailbox.");
    }
    if (ListedNoCase(m_settings.moveInProgressFor, smtp)) {
        return Error("ErrorMailboxMoveInProgress", "The mailbox is being moved.");
    }
    return std::nullopt;
}

std::optional<Outcome> EwsRequest::ResolveTarget(const FolderRef& ref, MailboxRow& out) {
    if (m_impersonated) {
        // The request acts as the impersonated user: their own mailbox, or one they may open.
        if (auto e = LookUp(*m_impersonated, out)) return e;
        if (out.denyAdmin) {
            return Error("ErrorImpersonateUserDenied",
                         "The account does not have permission to impersonate the requested "
                         "user.");
        }
        if (ref.mailbox && !EqualsNoCase(*ref.mailbox, *m_impersonated)) {
            return Error("ErrorAccessDenied", "Access is denied. Check credentials and try again.");
        }
        return std::nullopt;
    }
    if (ref.mailbox) {
        if (auto e = LookUp(*ref.mailbox, out)) return e;
        if (!EqualsNoCase(out.account, m_caller.account) &&
            (!m_caller.administrator || out.denyAdmin)) {
            return Error("ErrorAccessDenied", "Access is denied. Check credentials and try again.");
        }
        return std::nullopt;
    }
    const HRESULT hr = m_db.FindMailboxByAccount(m_caller.account, out);
    if (hr != S_OK) {
        return Error("ErrorNonExistentMailbox", "The account has no mailbox on this server.");
    }
    return std::nullopt;
}

Answer EwsRequest::Respond(const std::string& operation, const std::vector<Outcome>& outcomes) {
    std::string body = "<m:" + operation + "Response xmlns:m=\"" + kMessagesNs + "\" xmlns:t=\"" +
                       kTypesNs + "\"><m:ResponseMessages>";
    for (const Outcome& o : outcomes) {
        const bool ok = o.code == "NoError";
        body += "<m:" + operation + "ResponseMessage ResponseClass=\"" +
                (ok ? std::string("Success") : std::string("Error")) + "\">";
        if (!ok) body += "<m:MessageText>" + XmlEscape(o.text) + "</m:MessageText>";
        body += "<m:ResponseCode>" + o.code + "</m:ResponseCode>";
        if (!ok) body += "<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>";
        body += o.xml + "</m:" + operation + "ResponseMessage>";
    }
    body += "</m:ResponseMessages></m:" + operation + "Response>";
    Answer a;
    a.body = SoapEnvelope(body);
    a.operation = operation;
    a.subject = m_subject;
    a.access = m_access;
    return a;
}

Answer EwsRequest::FindFolder(const xmlNode* op) {
    const auto traversal = Attr(op, "Traversal");
    if (!traversal) return SchemaFault("FindFolder needs its Traversal attribute");
    if (*traversal != "Shallow" && *traversal != "Deep" && *traversal != "SoftDeleted") {
        return SchemaFault("Traversal '" + *traversal + "' is not valid");
    }
    std::vector<xmlNode*> parts;
    if (!Elements(op, parts)) return SchemaFault("FindFolder holds text");
    const xmlNode* shapeNode = nullptr;
    const xmlNode* parents = nullptr;
    const xmlNode* viewNode = nullptr;
    for (const xmlNode* p : parts) {
        if (Is(p, kMessagesNs, "FolderShape") && !shapeNode && !parents) {
            shapeNode = p;
        } else if (Is(p, kMessagesNs, "IndexedPageFolderView") && shapeNode && !parents &&
                   !viewNode) {
            viewNode = p;
        } else if ((Is(p, kMessagesNs, "FractionalPageFolderView") ||
                    Is(p, kMessagesNs, "Restriction")) &&
                   shapeNode && !parents) {
        } else if (Is(p, kMessagesNs, "ParentFolderIds") && shapeNode && !parents) {
            parents = p;
        } else {
            return SchemaFault("unexpected element '" +
                               std::string(reinterpret_cast<const char*>(p->name)) +
                               "' in FindFolder");
        }
    }
    if (!shapeNode || !parents)
        return SchemaFault("FindFolder needs FolderShape and ParentFolderIds");
    std::string why;
    const auto shape = ParseShape(shapeNode, why);
    if (!shape) return SchemaFault(why);
    PageView view;
    if (viewNode) {
        const auto parsed = ParsePageView(viewNode, why);
        if (!parsed) return SchemaFault(why);
        view = *parsed;
    }
    std::vector<FolderRef> refs;
    if (!ParseFolderRefs(parents, refs, why)) return SchemaFault(why);

    std::vector<Outcome> outcomes;
    for (const FolderRef& ref : refs) {
        MailboxRow box;
        Placed parent;
        if (auto e = ResolveFolder(ref, box, parent)) {
            outcomes.push_back(*e);
            continue;
        }
        // Soft-deleted folders: the database keeps none.
        if (*traversal == "SoftDeleted") {
            outcomes.push_back(ListChildren(parent, box, *shape, view, false));
            continue;
        }
        outcomes.push_back(ListChildren(parent, box, *shape, view, *traversal == "Deep"));
    }
    return Respond("FindFolder", outcomes);
}

std::optional<Outcome> EwsRequest::ResolveFolder(const FolderRef& ref, MailboxRow& box,
                                                 Placed& out) {
    if (!ref.folderId.empty()) {
        IssuedId issued;
        if (!ParseFolderIdText(ref.folderId, issued))
            return Error("ErrorInvalidIdMalformed", "Id is malformed.");
        // The id names its mailbox: opened as the impersonated user, or as the caller's own or
        // a delegate's.
        FolderRef target;
        if (!m_impersonated) target.mailbox = SmtpAddress(issued.account, m_settings.mailDomain);
        Note(target);
        if (auto e = ResolveTarget(target, box)) return e;
        if (!EqualsNoCase(box.account, issued.account)) {
            return Error("ErrorAccessDenied", "Access is denied. Check credentials and try again.");
        }
        if (box.id != issued.mailbox || box.failRoot) return FolderNotFound();
        Placed root;
        std::vector<Placed> all;
        HRESULT hr = RootOf(m_db, box, root);
        if (hr == S_OK) {
            if (root.row.id == issued.folder) {
                out = root;
                return std::nullopt;
            }
            hr = Below(m_db, root, true, all);
        }
        if (FAILED(hr)) return InternalError();
        for (Placed& p : all) {
            if (p.row.id == issued.folder) {
                out = std::move(p);
                return std::nullopt;
            }
        }
        return FolderNotFound();
    }
    Note(ref);
    if (auto e = ResolveTarget(ref, box)) return e;
    if (box.failRoot) return FolderNotFound();
    const std::string& name = ref.distinguishedId;
    HRESULT hr = S_FALSE;
    if (name == "root") {
        hr = RootOf(m_db, box, out);
    } else if (name == "msgfolderroot") {
        hr = IpmSubtree(m_db, box, out);
    } else if (std::any_of(std::begin(kDefaultFolderNames), std::end(kDefaultFolderNames),
                           [&](const auto& entry) { return name == entry.first; })) {
        hr = DefaultFolder(m_db, box, name, out);
    } else if (name.starts_with("archive") || name == "publicfoldersroot") {
        // No mailbox here has an archive, and the server holds no public folders.
        hr = S_FALSE;
    } else {
        return Error("ErrorInvalidOperation",
                     "This server does not keep the well-known folder '" + name + "'.");
    }
    if (hr != S_OK) return FAILED(hr) ? InternalError() : FolderNotFound();
    return std::nullopt;
}

Outcome EwsRequest::ListChildren(const Placed& parent, const MailboxRow& box, const Shape& shape,
                                 const PageView& view, bool deep) {
    std::vector<Placed> entries;
    if (box.failHierarchy || FAILED(Below(m_db, parent, deep, entries))) return InternalError();
    const bool root = parent.parent == 0 && !parent.ipm;
    if (root && m_settings.searchFolderInRoot) {
        Placed search;
        search.row.displayName = "Reminders";
        search.parent = parent.row.id;
        search.element = "SearchFolder";
        entries.insert(
            entries.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1, entries.size())),
            search);
    }
    const std::size_t total = entries.size();
    std::size_t limit = view.maxEntries.value_or(total);
    if (m_settings.folderPageSize > 0)
        limit = std::min(limit, static_cast<std::size_t>(m_settings.folderPageSize));
    std::size_t first = 0;
    std::size_t last = 0;  // one past the last folder answered
    bool includesLast = false;
    const std::size_t offset = std::min(view.offset, total);
    if (view.fromEnd) {
        // Seeking from the end moves back by the offset and then by the page.
        last = total - offset;
        first = last - std::min(limit, last);
        includesLast = first == 0;
    } else {
        first = offset;
        last = first + std::min(limit, total - first);
        includesLast = last == total;
    }
    bool ok = true;
    std::string folders;
    for (std::size_t i = first; i < last; ++i)
        folders += FolderXml(m_db, m_settings, box, entries[i], shape, ok);
    if (!ok) return InternalError();
    Outcome o;
    o.xml = "<m:RootFolder";
    if (view.given || limit < total)
        o.xml += " IndexedPagingOffset=\"" + std::to_string(view.offset + (last - first)) + "\"";
    o.xml += " TotalItemsInView=\"" + std::to_string(total) + "\" IncludesLastItemInRange=\"" +
             (includesLast ? "true" : "false") + "\"><t:Folders>" + folders +
             "</t:Folders></m:RootFolder>";
    return o;
}

Answer EwsRequest::GetFolder(const xmlNode* op) {
    std::vector<xmlNode*> parts;
    if (!Elements(op, parts) || parts.size() != 2 || !Is(parts[0], kMessagesNs, "FolderShape") ||
        !Is(parts[1], kMessagesNs, "FolderIds")) {
        return SchemaFault("GetFolder needs FolderShape and FolderIds");
    }
    std::string why;
    const auto shape = ParseShape(parts[0], why);
    if (!shape) return SchemaFault(why);
    std::vector<FolderRef> refs;
    if (!ParseFolderRefs(parts[1], refs, why)) return SchemaFault(why);
    std::vector<Outcome> outcomes;
    for (const FolderRef& ref : refs) {
        MailboxRow box;
        Placed folder;
        if (auto e = ResolveFolder(ref, box, folder)) {
            outcomes.push_back(*e);
            continue;
        }
        bool ok = true;
        Outcome o;
        o.xml =
            "<m:Folders>" + FolderXml(m_db, m_settings, box, folder, *shape, ok) + "</m:Folders>";
        outcomes.push_back(ok ? o : InternalError());
    }
    return Respond("GetFolder", outcomes);
}

// Ids this server issued stay what they are; any other is none of its ids. (A client also sends
// ConvertId with a made-up id only to read the version the answer's header gives.)
Answer EwsRequest::ConvertId(const xmlNode* op) {
    static const char* const kFormats[] = {"EwsLegacyId", "EwsId",   "EntryId",
                                           "HexEntryId",  "StoreId", "OwaId"};
    const auto destination = Attr(op, "DestinationFormat");
    const auto known = [&](const std::optional<std::string>& f) {
        return f && std::any_of(std::begin(kFormats), std::end(kFormats),
                                [&](const char* k) { return *f == k; });
    };
    if (!known(destination)) return SchemaFault("ConvertId needs a valid DestinationFormat");
    std::vector<xmlNode*> parts;
    std::vector<xmlNode*> ids;
    if (!Elements(op, parts) || parts.size() != 1 || !Is(parts[0], kMessagesNs, "SourceIds") ||
        !Elements(parts[0], ids) || ids.empty()) {
        return SchemaFault("ConvertId needs SourceIds with at least one id");
    }
    std::vector<Outcome> outcomes;
    for (const xmlNode* id : ids) {
        const auto format = Attr(id, "Format");
        const auto value = Attr(id, "Id");
        const auto mailbox = Attr(id, "Mailbox");
        if (!Is(id, kTypesNs, "AlternateId") || !known(format) || !value || !mailbox)
            return SchemaFault("an AlternateId needs Format, Id and Mailbox");
        IssuedId issued;
        if (*format != "EwsId" || !ParseFolderIdText(*value, issued)) {
            outcomes.push_back(Error("ErrorInvalidIdMalformed", "Id is malformed."));
        } else if (*destination != "EwsId") {
            outcomes.push_back(
                Error("ErrorInvalidRequest", "This server converts its ids to EwsId only."));
        } else {
            Outcome o;
            o.xml =
                "<m:AlternateId xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xsi:type=\"t:AlternateIdType\" Format=\"EwsId\" Id=\"" +
                XmlEscape(*value) + "\" Mailbox=\"" + XmlEscape(*mailbox) + "\"/>";
            outcomes.push_back(o);
        }
    }
    return Respond("ConvertId", outcomes);
}

// Impersonation is judged on the SOAP header before the operation runs, so a refusal is a
// fault of the whole request.
std::optional<Answer> EwsRequest::RefuseImpersonation() {
    std::string code = m_settings.impersonationRefusalCode;
    if (!code.empty() && !m_settings.impersonationRefusedFor.empty()) {
        MailboxRow box;
        bool listed = ListedNoCase(m_settings.impersonationRefusedFor, *m_impersonated);
        if (!listed && m_db.FindMailboxByAccount(
                           m_impersonated->substr(0, m_impersonated->rfind('@')), box) == S_OK) {
            listed = ListedNoCase(m_settings.impersonationRefusedFor,
                                  SmtpAddress(box.account, m_settings.mailDomain)) ||
                     ListedNoCase(m_settings.impersonationRefusedFor, box.legacyDn);
        }
        if (!listed) code.clear();
    }
    // An account without administrative rights holds no impersonation right either.
    if (code.empty() && !m_caller.administrator) code = "ErrorImpersonationDenied";
    if (code.empty()) return std::nullopt;
    Answer a = Fault(code, ImpersonationRefusalText(code));
    a.subject = m_subject;
    a.access = m_access;
    return a;
}

Answer EwsRequest::Run(std::string_view body) {
    const Doc doc = Parse(body);
    if (!doc) return SchemaFault("the request is not well-formed XML");
    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!Is(envelope, kSoapNs, "Envelope"))
        return SchemaFault("the root is not a SOAP 1.1 Envelope");
    std::vector<xmlNode*> parts;
    if (!Elements(envelope, parts)) return SchemaFault("the Envelope holds text");
    const xmlNode* header = nullptr;
    const xmlNode* bodyNode = nullptr;
    for (const xmlNode* p : parts) {
        if (Is(p, kSoapNs, "Header") && !header && !bodyNode) {
            header = p;
        } else if (Is(p, kSoapNs, "Body") && !bodyNode) {
            bodyNode = p;
        } else {
            return SchemaFault("unexpected element in the Envelope");
        }
    }
    if (!bodyNode) return SchemaFault("the Envelope has no Body");

    std::optional<std::string> version;
    if (header) {
        std::vector<xmlNode*> headers;
        if (!Elements(header, headers)) return SchemaFault("the Header holds text");
        for (const xmlNode* h : headers) {
            if (Is(h, kTypesNs, "RequestServerVersion")) {
                version = Attr(h, "Version");
                if (!version) return SchemaFault("RequestServerVersion without Version");
            } else if (Is(h, kTypesNs, "ExchangeImpersonation")) {
                std::vector<xmlNode*> sid;
                std::vector<xmlNode*> ids;
                if (!Elements(h, sid) || sid.size() != 1 ||
                    !Is(sid[0], kTypesNs, "ConnectingSID") || !Elements(sid[0], ids) ||
                    ids.size() != 1) {
                    return SchemaFault("ExchangeImpersonation needs one ConnectingSID");
                }
                if (!Is(ids[0], kTypesNs, "SmtpAddress") &&
                    !Is(ids[0], kTypesNs, "PrimarySmtpAddress")) {
                    return SchemaFault("ConnectingSID must name an SMTP address");
                }
                const auto t = Text(ids[0]);
                if (!t || Trim(*t).empty()) return SchemaFault("an empty SmtpAddress");
                m_impersonated = Trim(*t);
            } else if (!Is(h, kTypesNs, "MailboxCulture") && !Is(h, kTypesNs, "TimeZoneContext") &&
                       !Is(h, kTypesNs, "DateTimePrecision")) {
                return SchemaFault("unexpected SOAP header '" +
                                   std::string(reinterpret_cast<const char*>(h->name)) + "'");
            }
        }
    }
    // The header is needed only to target Exchange 2010 or later: a request without it is
    // taken as one for the first release's schema.
    if (!version) version = "Exchange2007";
    // The versions the documents list, and those an Exchange 2016 server adds.
    static const char* const kAccepted[] = {"Exchange2007",     "Exchange2007_SP1", "Exchange2010",
                                            "Exchange2010_SP1", "Exchange2010_SP2", "Exchange2013",
                                            "Exchange2013_SP1", "Exchange2015",     "Exchange2016"};
    if (std::none_of(std::begin(kAccepted), std::end(kAccepted),
                     [&](const char* v) { return *version == v; })) {
        return Fault("ErrorInvalidServerVersion",
                     "The specified server version '" + *version + "' is not valid.");
    }
    if (m_impersonated) {
        m_subject = *m_impersonated;
        m_access = "impersonate";
        if (auto refused = RefuseImpersonation()) return *refused;
    }

    std::vector<xmlNode*> ops;
    if (!Elements(bodyNode, ops) || ops.size() != 1) {
        return SchemaFault("the Body must hold exactly one operation");
    }
    if (Is(ops[0], kMessagesNs, "FindFolder")) return FindFolder(ops[0]);
    if (Is(ops[0], kMessagesNs, "GetFolder")) return GetFolder(ops[0]);
    if (Is(ops[0], kMessagesNs, "ConvertId")) return ConvertId(ops[0]);
    return SchemaFault("the element '" + std::string(reinterpret_cast<const char*>(ops[0]->name)) +
                       "' is not an operation this server offers");
}

}  // namespace

bool IsImpersonationRefusalCode(std::string_view code) {
    return std::any_of(std::begin(kImpersonationRefusals), std::end(kImpersonationRefusals),
                       [&](const auto& r) { return code == r.first; });
}

std::string SmtpAddress(std::string_view account, std::string_view mailDomain) {
    return std::string(account) + "@" + std::string(mailDomain);
}

Answer Autodiscover(ServerDatabase& db, const ProtocolSettings& settings, std::string_view body) {
    const Doc doc = Parse(body);
    if (!doc) return AutodiscoverError(600, "Invalid Request");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    std::vector<xmlNode*> parts;
    if (!Is(root, kAutodiscoverRequestNs, "Autodiscover") || !Elements(root, parts) ||
        parts.size() != 1 || !Is(parts[0], kAutodiscoverRequestNs, "Request")) {
        return AutodiscoverError(600, "Invalid Request");
    }
    std::vector<xmlNode*> fields;
    if (!Elements(parts[0], fields)) return AutodiscoverError(600, "Invalid Request");
    std::optional<std::string> legacyDn;
    std::optional<std::string> email;
    std::optional<std::string> schema;
    for (const xmlNode* f : fields) {
        const auto text = Text(f);
        if (!text) return AutodiscoverError(600, "Invalid Request");
        if (Is(f, kAutodiscoverRequestNs, "LegacyDN") && !legacyDn) {
            legacyDn = Trim(*text);
        } else if (Is(f, kAutodiscoverRequestNs, "EMailAddress") && !email) {
            email = Trim(*text);
        } else if (Is(f, kAutodiscoverRequestNs, "AcceptableResponseSchema") && !schema) {
            schema = Trim(*text);
        } else {
            return AutodiscoverError(600, "Invalid Request");
        }
    }
    if (!schema || (!legacyDn && !email) || (legacyDn && email)) {
        return AutodiscoverError(600, "Invalid Request");
    }
    if (*schema != kOutlookResponseNs) {
        Answer a = AutodiscoverError(601, "The requested schema is not available.");
        return a;
    }
    if (std::optional<Answer> redirect =
            AutodiscoverRedirect(settings, legacyDn ? *legacyDn : *email))
        return *redirect;
    MailboxRow box;
    HRESULT hr = S_FALSE;
    std::string subject;
    if (legacyDn) {
        subject = *legacyDn;
        hr = legacyDn->empty() ? S_FALSE : db.FindMailboxByDn(*legacyDn, box);
    } else {
        subject = *email;
        const auto at = email->rfind('@');
        if (at != std::string::npos && at > 0 &&
            EqualsNoCase(std::string_view(*email).substr(at + 1), settings.mailDomain)) {
            hr = db.FindMailboxByAccount(email->substr(0, at), box);
        }
    }
    if (FAILED(hr)) {
        Answer a = AutodiscoverError(603, "The Autodiscover service could not read its directory.");
        a.subject = subject;
        return a;
    }
    if (hr != S_OK) {
        Answer a = AutodiscoverError(500, "The email address can't be found.");
        a.subject = subject;
        return a;
    }
    const std::string smtp = SmtpAddress(box.account, settings.mailDomain);
    const std::string ewsUrl = XmlEscape(settings.externalUrl + "/EWS/Exchange.asmx");
    const std::string server = XmlEscape(db.ServerName());
    auto protocol = [&](const char* type) {
        return std::string("<Protocol><Type>") + type + "</Type><Server>" + server +
               "</Server><ASUrl>" + ewsUrl + "</ASUrl><EwsUrl>" + ewsUrl + "</EwsUrl></Protocol>";
    };
    Answer a;
    a.operation = "Autodiscover";
    a.subject = subject;
    a.body = std::string(kXmlDeclaration) + "<Autodiscover xmlns=\"" + kAutodiscoverResponseNs +
             "\"><Response xmlns=\"" + kOutlookResponseNs + "\"><User><DisplayName>" +
             XmlEscape(box.displayName) + "</DisplayName><LegacyDN>" + XmlEscape(box.legacyDn) +
             "</LegacyDN><AutoDiscoverSMTPAddress>" + XmlEscape(smtp) +
             "</AutoDiscoverSMTPAddress><DeploymentId>" +
             "5a1e0b1c-7d1e-4c11-9e58-0e1d2c3b4a59</DeploymentId></User><Account>"
             "<AccountType>email</AccountType><Action>settings</Action>" +
             protocol("EXCH") + protocol("EXPR") + "</Account></Response></Autodiscover>";
    return a;
}

Answer Ews(ServerDatabase& db, const ProtocolSettings& settings, const Caller& caller,
           std::string_view body) {
    EwsRequest request(db, settings, caller);
    return request.Run(body);
}

Answer ServerBusyFault(int backOffMilliseconds) {
    Answer a = Fault("ErrorServerBusy",
                     "The server cannot service this request right now. Try again later.",
                     std::string("<t:MessageXml xmlns:t=\"") + kTypesNs +
                         "\"><t:Value Name=\"BackOffMilliseconds\">" +
                         std::to_string(backOffMilliseconds) + "</t:Value></t:MessageXml>");
    a.operation = "-";
    return a;
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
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
                default:
                    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                        out += static_cast<char>(c);
                    } else {
                        out += "\xEF\xBF\xBD";
                    }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence of a character XML allows is copied; anything else
        // becomes U+FFFD.
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
                   cp == 0xFFFE || cp == 0xFFFF)) {
            ok = false;
        }
        if (ok) {
            out.append(text.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else {
                if (pad > 0) return false;
                v[k] = value(c);
                if (v[k] < 0) return false;
            }
        }
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return true;
}

}  // namespace velmoran::exchangeemulator
