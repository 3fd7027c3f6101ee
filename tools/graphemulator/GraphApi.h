#pragma once
// Microsoft Graph v1.0 resources from a server database and a tenant directory: the users
// list, one user, a user's mail folders and their child folders, with the OData query options
// a client of these resources uses ($select, $expand of one single-value extended property,
// $filter on users, $top, $skip, $count, $skiptoken) and Graph's error answers. Neither
// authentication nor the fault switches: the emulator puts those in front.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"
#include "tools/graphemulator/Tenant.h"

namespace velmoran::graphemulator {

using QueryOptions = std::vector<std::pair<std::string, std::string>>;

struct GraphRequest {
    std::string method;
    // Decoded, below /v1.0 ("/users/a@b/mailFolders/msgfolderroot").
    std::string path;
    // Decoded names and values in their order.
    QueryOptions query;
    // The ConsistencyLevel header's value.
    std::string consistencyLevel;
    // "https://<host>" the client used: the base of nextLinks and @odata.context.
    std::string origin;
};

struct GraphAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    nlohmann::json body;
    // The users page the answer is (1 for the first), 0 for any other answer.
    int usersPage = 0;
};

struct GraphSettings {
    int usersPageSize = 100;  // the most users one page holds
    // Addresses (any of a user's keys) whose mailbox answers MailboxNotEnabledForRESTAPI or
    // ErrorAccessDenied.
    std::vector<std::string> notEnabledFor;
    std::vector<std::string> accessDeniedFor;
};

// {"error": {"code", "message", "innerError": {...}}} with its status.
GraphAnswer GraphError(int status, const std::string& code, const std::string& message);

GraphAnswer ServeResource(messaging::ServerDatabase& db, const Tenant& tenant,
                          const GraphSettings& settings, const GraphRequest& request);

// Splits "path?query" and decodes both (a $batch request's url); a "+" stays a "+", as in
// the query of a request of its own.
bool SplitRelativeUrl(const std::string& url, std::string& path, QueryOptions& query);
std::string PercentDecode(std::string_view text, bool plusIsSpace);

}  // namespace velmoran::graphemulator
