#include "platform/graph/GraphError.h"

#include <nlohmann/json.hpp>

#include "platform/graph/GraphRequests.h"

namespace velmoran::graph {

std::string GraphErrorCode(const std::string& body) {
    const nlohmann::json answer = ParseJsonAnswer(body);
    if (!answer.is_object()) return {};
    const auto e = answer.find("error");
    if (e == answer.end() || !e->is_object()) return {};
    const auto c = e->find("code");
    return c != e->end() && c->is_string() ? c->get<std::string>() : std::string();
}

std::string GraphErrorText(const std::string& body) {
    std::string code;
    std::string message;
    const nlohmann::json answer = ParseJsonAnswer(body);
    if (answer.is_object()) {
        if (const auto e = answer.find("error"); e != answer.end() && e->is_object()) {
            if (const auto c = e->find("code"); c != e->end() && c->is_string()) code = *c;
            if (const auto m = e->find("message"); m != e->end() && m->is_string()) message = *m;
        }
    }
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
