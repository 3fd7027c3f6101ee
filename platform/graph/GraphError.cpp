#include "platform/graph/GraphError.h"

#include <nlohmann/json.hpp>

#include "platform/graph/GraphRequests.h"

namespace velmoran::graph {

namespace {

// error.<key> of a Graph error body, when it is a string.
std::string ErrorMember(const nlohmann::json& answer, const char* key) {
    if (!answer.is_object()) return {};
    const auto e = answer.find("error");
    if (e == answer.end() || !e->is_object()) return {};
    const auto member = e->find(key);
    return member != e->end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

std::string GraphErrorCode(const std::string& body) {
    return ErrorMember(ParseJsonAnswer(body), "code");
}

std::string GraphErrorText(const std::string& body) {
    const nlohmann::json answer = ParseJsonAnswer(body);
    const std::string code = ErrorMember(answer, "code");
    const std::string message = ErrorMember(answer, "message");
    std::string said;
    if (!code.empty()) said = code;
    if (!message.empty()) said += (said.empty() ? "" : ": ") + message;
    return said;
}

std::string GraphErrorCause(long status, const std::string& body) {
    const std::string said = GraphErrorText(body);
    const std::string tail = said.empty() ? std::string() : " (" + said + ")";
    if (status == 401) {
        return "Microsoft Graph refused the application's token" + tail;
    }
    if (status == 403) {
        return "Microsoft Graph denied the application access" + tail +
               "; it needs the Mail.Read application permission with an administrator's "
               "consent, and the mailbox must be within the scope the administrator gave it "
               "(RBAC for Applications or an application access policy)";
    }
    return "Microsoft Graph answered HTTP " + std::to_string(status) + tail;
}

}  // namespace velmoran::graph
