#include "tools/graphemulator/GraphApi.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>

#include "tools/graphemulator/ClientAssertion.h"
#include "tools/httpsserver/RequestLog.h"
#include "tools/ldif/Ldif.h"

namespace velmoran::graphemulator {

namespace {

using nlohmann::json;

constexpr int kDefaultFolderPage = 10;
constexpr int kMaxTop = 999;
constexpr const char* kOstProperty = "Binary 0x7c04";

// The properties of a user the emulator knows; those it holds no value for answer null.
const std::vector<std::string> kUserProperties = {"id",
                                                  "userPrincipalName",
                                                  "mail",
                                                  "displayName",
                                                  "givenName",
                                                  "surname",
                                                  "jobTitle",
                                                  "mobilePhone",
                                                  "officeLocation",
                                                  "preferredLanguage",
                                                  "businessPhones",
                                                  "showInAddressList",
                                                  "accountEnabled",
                                                  "userType",
                                                  "proxyAddresses"};
// What a users request without $select answers.
const std::vector<std::string> kUserDefault = {
    "businessPhones", "displayName",       "givenName", "jobTitle",          "mail", "mobilePhone",
    "officeLocation", "preferredLanguage", "surname",   "userPrincipalName", "id"};
const std::vector<std::string> kFolderProperties = {"id",
                                                    "displayName",
                                                    "parentFolderId",
                                                    "childFolderCount",
                                                    "unreadItemCount",
                                                    "totalItemCount",
                                                    "isHidden"};
// Well-known folder names other than msgfolderroot, found by their English display names
// below the IPM subtree.
const std::vector<std::pair<std::string, std::string>> kWellKnown = {
    {"inbox", "Inbox"},    {"sentitems", "Sent Items"}, {"deleteditems", "Deleted Items"},
    {"drafts", "Drafts"},  {"outbox", "Outbox"},        {"junkemail", "Junk Email"},
    {"archive", "Archive"}};

// "2026-01-02T03:04:05", as Graph writes an error's date (no zone).
std::string Now() {
    std::string stamp = httpsserver::UtcTimestamp();
    stamp.pop_back();
    return stamp;
}

std::string Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return Lower(a) == Lower(b);
}

bool ListedNoCase(const std::vector<std::string>& list, const TenantUser& user,
                  std::string_view key) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& x) {
        return EqualsNoCase(x, key) || EqualsNoCase(x, user.userPrincipalName) ||
               (user.mail && EqualsNoCase(x, *user.mail)) || EqualsNoCase(x, user.id);
    });
}

// The value of a query option, its '$' optional as OData 4.01 allows; nullopt when absent.
std::optional<std::string> Option(const QueryOptions& query, std::string_view name) {
    for (const auto& [key, value] : query) {
        const std::string_view k = key.starts_with('$') ? std::string_view(key).substr(1) : key;
        if (EqualsNoCase(k, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = Trim(std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The properties a $select names, each matched to the known one (case kept as Graph spells
// it); an answer when one is unknown.
std::optional<GraphAnswer> Selected(const QueryOptions& query,
                                    const std::vector<std::string>& known,
                                    const std::vector<std::string>& fallback, const char* type,
                                    std::vector<std::string>& out) {
    const auto select = Option(query, "select");
    if (!select) {
        out = fallback;
        return std::nullopt;
    }
    out.clear();
    for (const std::string& name : SplitList(*select)) {
        const auto it = std::find_if(known.begin(), known.end(),
                                     [&](const std::string& k) { return EqualsNoCase(k, name); });
        if (it == known.end()) {
            return GraphError(
                400, "RequestBroker--ParseUri",
                "Could not find a property named '" + name + "' on type '" + type + "'.");
        }
        out.push_back(*it);
    }
    return std::nullopt;
}

bool ParseCount(const std::string& text, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
    out = value;
    return true;
}

std::string PercentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '$' ||
            c == ',' || c == '@' || c == '\'' || c == '(' || c == ')') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// The query of a next page: the request's own options but `drop`, then `name`=`value`.
std::string NextLink(const GraphRequest& request, std::string_view drop, const std::string& name,
                     const std::string& value) {
    std::string link = request.origin + "/v1.0" + request.path + "?";
    for (const auto& [key, v] : request.query) {
        const std::string_view k = key.starts_with('$') ? std::string_view(key).substr(1) : key;
        if (EqualsNoCase(k, drop)) continue;
        link += PercentEncode(key) + "=" + PercentEncode(v) + "&";
    }
    return link + name + "=" + PercentEncode(value);
}

// ----- users

json UserJson(const TenantUser& u, const std::vector<std::string>& properties) {
    json out = json::object();
    for (const std::string& p : properties) {
        if (p == "id") {
            out[p] = u.id;
        } else if (p == "userPrincipalName") {
            out[p] = u.userPrincipalName;
        } else if (p == "mail") {
            out[p] = u.mail ? json(*u.mail) : json(nullptr);
        } else if (p == "displayName") {
            out[p] = u.displayName;
        } else if (p == "showInAddressList") {
            out[p] = u.showInAddressList ? json(*u.showInAddressList) : json(nullptr);
        } else if (p == "accountEnabled") {
            out[p] = u.accountEnabled;
        } else if (p == "userType") {
            out[p] = u.userType;
        } else if (p == "businessPhones") {
            out[p] = json::array();
        } else if (p == "proxyAddresses") {
            out[p] = u.mail ? json::array({"SMTP:" + *u.mail}) : json::array();
        } else {
            out[p] = nullptr;
        }
    }
    return out;
}

// One clause of a users $filter.
struct Clause {
    std::string property;
    bool equals = true;
    std::optional<std::string> text;  // none: null or a boolean
    std::optional<bool> boolean;
};

bool Matches(const TenantUser& u, const Clause& c) {
    if (c.boolean) {
        // A user whose mark is null has neither value.
        const std::optional<bool> value = c.property == "accountEnabled"
                                              ? std::optional<bool>(u.accountEnabled)
                                              : u.showInAddressList;
        const bool same = value == c.boolean;
        return c.equals ? same : !same;
    }
    std::optional<std::string> value;
    if (c.property == "id") value = u.id;
    if (c.property == "userPrincipalName") value = u.userPrincipalName;
    if (c.property == "mail") value = u.mail;
    if (c.property == "displayName") value = u.displayName;
    if (c.property == "userType") value = u.userType;
    bool same = false;
    if (!c.text) {
        same = !value.has_value();
    } else {
        same = value && EqualsNoCase(*value, *c.text);
    }
    return c.equals ? same : !same;
}

// Parses `prop eq|ne value [and ...]`; an answer when the filter is not one the users
// resource supports. `advanced` is whether the request carries ConsistencyLevel: eventual
// and $count=true, which the directory demands for ne, for null and for any comparison of
// showInAddressList.
std::optional<GraphAnswer> ParseFilter(const std::string& filter, bool advanced,
                                       std::vector<Clause>& out) {
    const auto unsupported = [&](const std::string& what) {
        return GraphError(400, "Request_UnsupportedQuery",
                          "Unsupported or invalid query filter clause specified for property '" +
                              what + "' of resource 'User'.");
    };
    std::string rest = filter;
    while (!rest.empty()) {
        std::string part;
        const auto andAt = Lower(rest).find(" and ");
        if (andAt == std::string::npos) {
            part = Trim(rest);
            rest.clear();
        } else {
            part = Trim(rest.substr(0, andAt));
            rest = rest.substr(andAt + 5);
        }
        const auto s1 = part.find(' ');
        const auto s2 = s1 == std::string::npos ? s1 : part.find(' ', s1 + 1);
        if (s2 == std::string::npos) return unsupported(part);
        Clause c;
        const std::string property = part.substr(0, s1);
        const std::string op = Lower(part.substr(s1 + 1, s2 - s1 - 1));
        const std::string value = Trim(part.substr(s2 + 1));
        static const std::vector<std::string> filterable = {
            "id",       "userPrincipalName", "mail", "displayName", "accountEnabled",
            "userType", "showInAddressList"};
        const auto known =
            std::find_if(filterable.begin(), filterable.end(),
                         [&](const std::string& k) { return EqualsNoCase(k, property); });
        if (known == filterable.end() || (op != "eq" && op != "ne")) return unsupported(property);
        c.property = *known;
        c.equals = op == "eq";
        if (c.property == "accountEnabled" || c.property == "showInAddressList") {
            if (value != "true" && value != "false") return unsupported(property);
            if (c.property == "showInAddressList" && !advanced) return unsupported(property);
            c.boolean = value == "true";
        } else if (value == "null") {
            if (!advanced) return unsupported(property);
        } else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            std::string text;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                text += value[i];
                if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') ++i;
            }
            c.text = text;
        } else {
            return unsupported(property);
        }
        if (!c.equals && !advanced) return unsupported(property);
        out.push_back(std::move(c));
    }
    return std::nullopt;
}

bool ParsePageToken(const std::string& token, std::size_t users, std::size_t& start, int& page) {
    std::string decoded;
    if (!Base64UrlDecode(token, decoded) || !decoded.starts_with("u1:")) return false;
    const char* end = decoded.data() + decoded.size();
    auto r = std::from_chars(decoded.data() + 3, end, start);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':' || start > users) return false;
    r = std::from_chars(r.ptr + 1, end, page);
    return r.ec == std::errc() && r.ptr == end && page > 1;
}

// The name of a query option without its '$', in lower case.
std::string OptionName(std::string_view key) {
    if (key.starts_with('$')) key.remove_prefix(1);
    return Lower(key);
}

// The directory refuses a query option it does not know; Exchange's resources the same, in
// their own words.
std::optional<GraphAnswer> UnknownOption(const QueryOptions& query,
                                         const std::vector<std::string_view>& known,
                                         bool directory) {
    for (const auto& [key, value] : query) {
        const std::string name = OptionName(key);
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        if (directory && name == "skip")
            return GraphError(400, "Request_BadRequest",
                              "'$skip' is not supported by the service.");
        if (directory) {
            return GraphError(400, "Request_BadRequest",
                              "Unrecognized query argument specified: '" + key + "'.");
        }
        return GraphError(400, "ErrorInvalidUrlQuery",
                          "The query parameter '" + key + "' is invalid.");
    }
    return std::nullopt;
}

const std::vector<std::string_view> kUsersOptions = {"select",    "filter",  "top",    "count",
                                                     "skiptoken", "orderby", "search", "expand"};
const std::vector<std::string_view> kFolderOptions = {"select", "expand", "top",    "skip",
                                                      "filter", "count",  "orderby"};

// The users in the order a listing gives them: $orderby's, else the directory's own (by
// object id, which is no order of names).
std::optional<GraphAnswer> UsersOrder(const GraphRequest& request, bool advanced, bool filtered,
                                      std::string& property, bool& descending) {
    property = "id";
    descending = false;
    if (const auto orderby = Option(request.query, "orderby")) {
        const std::string text = Trim(*orderby);
        const auto space = text.find(' ');
        const std::string name = text.substr(0, space);
        const std::string direction = space == std::string::npos ? "" : Trim(text.substr(space));
        const auto known =
            std::find_if(kUserProperties.begin(), kUserProperties.end(),
                         [&](const std::string& p) { return EqualsNoCase(p, name); });
        if (known == kUserProperties.end() || name.find(',') != std::string::npos) {
            if (name.find(',') != std::string::npos || text.find(',') != std::string::npos) {
                return GraphError(400, "Request_UnsupportedQuery",
                                  "Sorting by more than one property is not supported.");
            }
            return GraphError(
                400, "BadRequest",
                "Could not find a property named '" + name + "' on type 'microsoft.graph.user'.");
        }
        if (!direction.empty() && !EqualsNoCase(direction, "asc") &&
            !EqualsNoCase(direction, "desc")) {
            return GraphError(
                400, "BadRequest",
                "Syntax error at position " + std::to_string(space + 1) + " in '" + text + "'.");
        }
        // By default the directory sorts by these two alone, and not together with $filter.
        const bool plain = *known == "displayName" || *known == "userPrincipalName";
        const bool sortable = plain || (advanced && *known == "mail");
        if (!sortable || (filtered && !advanced)) {
            return GraphError(400, "Request_UnsupportedQuery",
                              "Sorting not supported for current query.");
        }
        property = *known;
        descending = EqualsNoCase(direction, "desc");
    }
    return std::nullopt;
}

// $search: "property:text" terms (quoted) joined by AND or OR; a term matches a value that holds
// the text, without case.
std::optional<GraphAnswer> ParseSearch(
    const std::string& text, std::vector<std::vector<std::pair<std::string, std::string>>>& anyOf) {
    const auto bad = [&] {
        return GraphError(400, "Request_UnsupportedQuery",
                          "Syntax error: the $search value '" + text +
                              "' is not \"property:text\" terms joined by AND or OR.");
    };
    anyOf.assign(1, {});
    std::string rest = Trim(text);
    while (!rest.empty()) {
        if (rest.front() != '"') return bad();
        const auto close = rest.find('"', 1);
        if (close == std::string::npos) return bad();
        const std::string term = rest.substr(1, close - 1);
        const auto colon = term.find(':');
        if (colon == std::string::npos || colon == 0) return bad();
        const std::string property = term.substr(0, colon);
        if (!EqualsNoCase(property, "displayName") && !EqualsNoCase(property, "mail") &&
            !EqualsNoCase(property, "userPrincipalName"))
            return bad();
        const auto known =
            std::find_if(kUserProperties.begin(), kUserProperties.end(),
                         [&](const std::string& p) { return EqualsNoCase(p, property); });
        anyOf.back().emplace_back(*known, Lower(term.substr(colon + 1)));
        rest = Trim(rest.substr(close + 1));
        if (rest.empty()) break;
        if (rest.starts_with("AND ")) {
            rest = Trim(rest.substr(4));
        } else if (rest.starts_with("OR ")) {
            anyOf.emplace_back();
            rest = Trim(rest.substr(3));
        } else {
            return bad();
        }
    }
    if (anyOf.back().empty()) return bad();
    return std::nullopt;
}

GraphAnswer ListUsers(const Tenant& tenant, const GraphSettings& settings,
                      const GraphRequest& request) {
    if (auto bad = UnknownOption(request.query, kUsersOptions, true)) return *bad;
    std::vector<std::string> properties;
    if (auto bad = Selected(request.query, kUserProperties, kUserDefault, "microsoft.graph.user",
                            properties))
        return *bad;
    int pageSize = std::min(100, settings.usersPageSize);
    if (const auto top = Option(request.query, "top")) {
        int value = 0;
        if (!ParseCount(*top, value) || value < 1 || value > kMaxTop) {
            return GraphError(400, "Request_BadRequest",
                              "Invalid page size specified: '" + *top +
                                  "'. Must be between 1 and 999 inclusive.");
        }
        pageSize = std::min(value, settings.usersPageSize);
    }
    const bool count = EqualsNoCase(Option(request.query, "count").value_or(""), "true");
    const bool eventual = EqualsNoCase(request.consistencyLevel, "eventual");
    const bool advanced = count && eventual;
    std::vector<Clause> clauses;
    const auto filter = Option(request.query, "filter");
    if (filter) {
        if (auto bad = ParseFilter(*filter, advanced, clauses)) return *bad;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> search;
    if (const auto text = Option(request.query, "search")) {
        if (!eventual) {
            return GraphError(400, "Request_UnsupportedQuery",
                              "Request with $search query parameter only works through MSGraph "
                              "with a special request header: 'ConsistencyLevel: eventual'");
        }
        if (auto bad = ParseSearch(*text, search)) return *bad;
    }
    std::string property;
    bool descending = false;
    if (auto bad = UsersOrder(request, advanced || (eventual && !search.empty()),
                              filter.has_value(), property, descending))
        return *bad;
    const std::vector<std::size_t>& sorted = tenant.SortedBy(property);
    const auto order = [&](std::size_t i) {
        return descending ? sorted[sorted.size() - 1 - i] : sorted[i];
    };
    // The page token holds where in the directory the next page starts and its number.
    std::size_t start = 0;
    int page = 1;
    if (const auto token = Option(request.query, "skiptoken")) {
        if (!ParsePageToken(*token, tenant.Users().size(), start, page)) {
            return GraphError(400, "Directory_ExpiredPageToken",
                              "The specified page token value has expired and can no longer be "
                              "included in your request.");
        }
    }
    const auto& users = tenant.Users();
    const auto found = [&](const TenantUser& u) {
        return search.empty() || std::any_of(search.begin(), search.end(), [&](const auto& all) {
                   return std::all_of(all.begin(), all.end(), [&](const auto& term) {
                       return SortKey(u, term.first).find(term.second) != std::string::npos;
                   });
               });
    };
    const auto wanted = [&](const TenantUser& u) {
        return found(u) && std::all_of(clauses.begin(), clauses.end(),
                                       [&](const Clause& c) { return Matches(u, c); });
    };
    GraphAnswer answer;
    answer.usersPage = page;
    std::string context = request.origin + "/v1.0/$metadata#users";
    if (const auto select = Option(request.query, "select")) {
        context += '(';
        context += *select;
        context += ')';
    }
    answer.body["@odata.context"] = std::move(context);
    // Without the advanced query parameters the directory ignores $count.
    if (advanced && start == 0) {
        answer.body["@odata.count"] = std::count_if(users.begin(), users.end(), wanted);
    } else if (eventual && !search.empty() && count && start == 0) {
        answer.body["@odata.count"] = std::count_if(users.begin(), users.end(), wanted);
    }
    json value = json::array();
    std::size_t i = start;
    int taken = 0;
    for (; i < users.size() && taken < pageSize; ++i) {
        if (!wanted(users[order(i)])) continue;
        value.push_back(UserJson(users[order(i)], properties));
        ++taken;
    }
    while (i < users.size() && !wanted(users[order(i)])) ++i;
    if (i < users.size()) {
        answer.body["@odata.nextLink"] =
            NextLink(request, "skiptoken", "$skiptoken",
                     Base64Url("u1:" + std::to_string(i) + ":" + std::to_string(page + 1)));
    }
    answer.body["value"] = std::move(value);
    return answer;
}

// ----- mail folders

std::string FolderId(std::int64_t mailbox, std::int64_t folder) {
    return "AAMk" + Base64Url("vm1:" + std::to_string(mailbox) + ":" + std::to_string(folder));
}

bool ParseFolderId(const std::string& id, std::int64_t& mailbox, std::int64_t& folder) {
    std::string decoded;
    if (!id.starts_with("AAMk") || !Base64UrlDecode(std::string_view(id).substr(4), decoded) ||
        !decoded.starts_with("vm1:"))
        return false;
    const char* p = decoded.data() + 4;
    const char* end = decoded.data() + decoded.size();
    auto r = std::from_chars(p, end, mailbox);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') return false;
    r = std::from_chars(r.ptr + 1, end, folder);
    return r.ec == std::errc() && r.ptr == end;
}

GraphAnswer NotFoundInStore() {
    return GraphError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
}

// The expansion a $expand asks for: the one single-value extended property named in its
// $filter; an answer for a form the emulator does not serve.
std::optional<GraphAnswer> ParseExpand(const QueryOptions& query, std::optional<std::string>& out) {
    const auto expand = Option(query, "expand");
    if (!expand) return std::nullopt;
    const std::string text = Trim(*expand);
    const std::string prefix = "singlevalueextendedproperties(";
    const auto bad =
        GraphError(400, "ErrorInvalidUrlQuery",
                   "The query parameter '$expand' is invalid or not supported: " + text);
    if (!Lower(text).starts_with(prefix) || !text.ends_with(")")) return bad;
    const std::string inner = Trim(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    const auto eq = inner.find('=');
    if (eq == std::string::npos) return bad;
    const std::string name = Lower(Trim(inner.substr(0, eq)));
    if (name != "$filter" && name != "filter") return bad;
    const std::string filter = Trim(inner.substr(eq + 1));
    const auto s1 = filter.find(' ');
    const auto s2 = s1 == std::string::npos ? s1 : filter.find(' ', s1 + 1);
    if (s2 == std::string::npos || Lower(filter.substr(0, s1)) != "id" ||
        Lower(filter.substr(s1 + 1, s2 - s1 - 1)) != "eq")
        return bad;
    const std::string value = Trim(filter.substr(s2 + 1));
    if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return bad;
    out = value.substr(1, value.size() - 2);
    return std::nullopt;
}

// Property ids compare without case in their type and tag ("Binary 0x7C04").
bool IsOstProperty(const std::string& id) {
    return Lower(Trim(id)) == Lower(kOstProperty);
}

struct MailboxContext {
    messaging::ServerDatabase& db;
    messaging::MailboxRow mailbox;
};

std::optional<std::int64_t> IpmSubtree(MailboxContext& m) {
    messaging::FolderRow root;
    if (m.db.Folder(m.mailbox.rootFolder, root) == S_OK && root.ipmSubtree) return root.id;
    std::vector<messaging::FolderRow> children;
    if (m.db.Subfolders(m.mailbox.rootFolder, children) != S_OK) return std::nullopt;
    for (const auto& f : children)
        if (f.ipmSubtree) return f.id;
    return std::nullopt;
}

// The folder an id or well-known name names in this mailbox, with its parent.
std::optional<GraphAnswer> ResolveFolder(MailboxContext& m, const std::string& key,
                                         messaging::FolderRow& folder, std::int64_t& parent) {
    if (m.mailbox.failRoot) return NotFoundInStore();
    std::optional<std::int64_t> id;
    parent = m.mailbox.rootFolder;
    const std::string lower = Lower(key);
    if (lower == "msgfolderroot") {
        id = IpmSubtree(m);
    } else if (const auto wk = std::find_if(kWellKnown.begin(), kWellKnown.end(),
                                            [&](const auto& w) { return w.first == lower; });
               wk != kWellKnown.end()) {
        const auto top = IpmSubtree(m);
        std::vector<messaging::FolderRow> children;
        if (top && m.db.Subfolders(*top, children) == S_OK) {
            for (const auto& f : children) {
                if (EqualsNoCase(f.displayName, wk->second)) {
                    id = f.id;
                    parent = *top;
                    break;
                }
            }
        }
    } else {
        std::int64_t mailbox = 0;
        std::int64_t folderId = 0;
        if (!ParseFolderId(key, mailbox, folderId))
            return GraphError(400, "ErrorInvalidIdMalformed", "Id is malformed.");
        if (mailbox != m.mailbox.id) return NotFoundInStore();
        id = folderId;
        parent = 0;
    }
    if (!id || m.db.Folder(*id, folder) != S_OK) return NotFoundInStore();
    if (parent == 0) {
        // The parent of a folder named by id: found by walking down from the root.
        std::function<bool(std::int64_t)> find = [&](std::int64_t at) {
            std::vector<messaging::FolderRow> children;
            if (m.db.Subfolders(at, children) != S_OK) return false;
            for (const auto& f : children) {
                if (f.id == folder.id) {
                    parent = at;
                    return true;
                }
                if (f.hasSubfolders && find(f.id)) return true;
            }
            return false;
        };
        if (folder.id != m.mailbox.rootFolder && !find(m.mailbox.rootFolder))
            return NotFoundInStore();
    }
    return std::nullopt;
}

json FolderJson(MailboxContext& m, const messaging::FolderRow& f, std::int64_t parent,
                const std::vector<std::string>& properties,
                const std::optional<std::string>& expand) {
    json out = json::object();
    out["id"] = FolderId(m.mailbox.id, f.id);
    for (const std::string& p : properties) {
        if (p == "displayName") {
            out[p] = f.displayName;
        } else if (p == "parentFolderId") {
            out[p] = FolderId(m.mailbox.id, parent);
        } else if (p == "childFolderCount") {
            std::vector<messaging::FolderRow> children;
            out[p] = m.db.Subfolders(f.id, children) == S_OK ? children.size() : 0;
        } else if (p == "unreadItemCount" || p == "totalItemCount") {
            out[p] = 0;
        } else if (p == "isHidden") {
            out[p] = false;
        }
    }
    // A folder without the property is answered without the expansion.
    if (expand && IsOstProperty(*expand) && f.ostId) {
        out["singleValueExtendedProperties"] =
            json::array({{{"id", kOstProperty}, {"value", ldif::Base64(*f.ostId)}}});
    }
    return out;
}

GraphAnswer MailFolders(messaging::ServerDatabase& db, const TenantUser& user,
                        const GraphSettings& settings, const std::string& key,
                        const GraphRequest& request, const std::vector<std::string>& rest) {
    if (!user.mailboxAccount || ListedNoCase(settings.notEnabledFor, user, key)) {
        return GraphError(404, "MailboxNotEnabledForRESTAPI",
                          "The mailbox is either inactive, soft-deleted, or is hosted on-premise.");
    }
    MailboxContext m{db, {}};
    if (db.FindMailboxByAccount(*user.mailboxAccount, m.mailbox) != S_OK) {
        return GraphError(404, "MailboxNotEnabledForRESTAPI",
                          "The mailbox is either inactive, soft-deleted, or is hosted on-premise.");
    }
    if (m.mailbox.denyAdmin || ListedNoCase(settings.accessDeniedFor, user, key))
        return GraphError(403, "ErrorAccessDenied",
                          "Access is denied. Check credentials and try again.");
    if (auto bad = UnknownOption(request.query, kFolderOptions, false)) return *bad;
    std::vector<std::string> properties;
    const std::vector<std::string> all(kFolderProperties.begin() + 1, kFolderProperties.end());
    if (auto bad = Selected(request.query, kFolderProperties, all, "microsoft.graph.mailFolder",
                            properties))
        return *bad;
    std::optional<std::string> expand;
    if (auto bad = ParseExpand(request.query, expand)) return *bad;

    const std::string base = request.origin + "/v1.0/$metadata#users('" + key + "')/mailFolders";
    // rest: [] the top-level folders, [id], [id, "childFolders"]
    if (rest.size() == 1) {
        messaging::FolderRow folder;
        std::int64_t parent = 0;
        if (auto bad = ResolveFolder(m, rest[0], folder, parent)) return *bad;
        GraphAnswer answer;
        answer.body = FolderJson(m, folder, parent, properties, expand);
        answer.body["@odata.context"] = base + "/$entity";
        return answer;
    }
    messaging::FolderRow folder;
    if (rest.empty()) {
        const auto top = m.mailbox.failRoot ? std::nullopt : IpmSubtree(m);
        if (!top || db.Folder(*top, folder) != S_OK) return NotFoundInStore();
    } else {
        std::int64_t parent = 0;
        if (auto bad = ResolveFolder(m, rest[0], folder, parent)) return *bad;
    }
    if (m.mailbox.failHierarchy)
        return GraphError(500, "ErrorInternalServerError", "An internal server error occurred.");
    std::vector<messaging::FolderRow> children;
    if (db.Subfolders(folder.id, children) != S_OK)
        return GraphError(500, "ErrorInternalServerError", "An internal server error occurred.");
    int top = kDefaultFolderPage;
    int skip = 0;
    if (const auto t = Option(request.query, "top"); t && (!ParseCount(*t, top) || top < 1))
        return GraphError(400, "ErrorInvalidUrlQuery", "The value of '$top' is invalid.");
    if (const auto s = Option(request.query, "skip"); s && !ParseCount(*s, skip))
        return GraphError(400, "ErrorInvalidUrlQuery", "The value of '$skip' is invalid.");
    GraphAnswer answer;
    answer.body["@odata.context"] = base;
    json value = json::array();
    const std::size_t end = std::min(children.size(), static_cast<std::size_t>(skip) + top);
    for (std::size_t i = static_cast<std::size_t>(skip); i < end; ++i)
        value.push_back(FolderJson(m, children[i], folder.id, properties, expand));
    if (end < children.size())
        answer.body["@odata.nextLink"] = NextLink(request, "skip", "$skip", std::to_string(end));
    answer.body["value"] = std::move(value);
    return answer;
}

std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        out.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

GraphAnswer GraphError(int status, const std::string& code, const std::string& message) {
    GraphAnswer answer;
    answer.status = status;
    answer.body = {{"error",
                    {{"code", code},
                     {"message", message},
                     {"innerError",
                      {{"date", Now()}, {"request-id", "00000000-0000-0000-0000-000000000000"}}}}}};
    return answer;
}

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() + 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool SplitRelativeUrl(const std::string& url, std::string& path, QueryOptions& query) {
    const auto q = url.find('?');
    std::string rawPath = url.substr(0, q);
    if (rawPath.find("://") != std::string::npos) return false;
    if (!rawPath.starts_with('/')) rawPath = "/" + rawPath;
    path = PercentDecode(rawPath, false);
    query.clear();
    if (q == std::string::npos) return true;
    const std::string rest = url.substr(q + 1);
    std::size_t start = 0;
    while (start < rest.size()) {
        const auto amp = rest.find('&', start);
        const std::string pair =
            rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            query.emplace_back(PercentDecode(pair.substr(0, eq), false),
                               eq == std::string::npos ? std::string()
                                                       : PercentDecode(pair.substr(eq + 1), false));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return true;
}

GraphAnswer ServeResource(messaging::ServerDatabase& db, const Tenant& tenant,
                          const GraphSettings& settings, const GraphRequest& request) {
    const std::vector<std::string> seg = Segments(request.path);
    if (seg.empty() || !EqualsNoCase(seg[0], "users")) {
        return GraphError(
            400, "BadRequest",
            "Resource not found for the segment '" + (seg.empty() ? "" : seg[0]) + "'.");
    }
    if (request.method != "GET") {
        return GraphError(405, "Request_BadRequest",
                          "Specified HTTP method is not allowed for the request target.");
    }
    if (seg.size() == 1) return ListUsers(tenant, settings, request);
    const std::string& key = seg[1];
    const auto user = tenant.Find(key, db);
    if (seg.size() == 2) {
        if (!user) {
            return GraphError(404, "Request_ResourceNotFound",
                              "Resource '" + key +
                                  "' does not exist or one of its queried reference-property "
                                  "objects are not present.");
        }
        if (auto bad = UnknownOption(request.query, {"select", "expand"}, true)) return *bad;
        std::vector<std::string> properties;
        if (auto bad = Selected(request.query, kUserProperties, kUserDefault,
                                "microsoft.graph.user", properties))
            return *bad;
        GraphAnswer answer;
        answer.body = UserJson(*user, properties);
        answer.body["@odata.context"] = request.origin + "/v1.0/$metadata#users/$entity";
        return answer;
    }
    if (!EqualsNoCase(seg[2], "mailFolders") || seg.size() > 5 ||
        (seg.size() == 5 && !EqualsNoCase(seg[4], "childFolders"))) {
        return GraphError(400, "BadRequest",
                          "Resource not found for the segment '" + seg.back() + "'.");
    }
    if (!user)
        return GraphError(404, "ErrorInvalidUser", "The requested user '" + key + "' is invalid.");
    return MailFolders(db, *user, settings, key, request,
                       std::vector<std::string>(seg.begin() + 3, seg.end()));
}

}  // namespace velmoran::graphemulator
