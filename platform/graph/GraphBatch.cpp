#include "platform/graph/GraphBatch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/com/Text.h"
#include "platform/graph/GraphRequests.h"
#include "platform/http/Retry.h"

namespace velmoran::graph {

namespace {

bool IsDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A request's Retry-After inside a batch answer: its headers object, the name in any case,
// the value a string or a number.
std::string RetryAfterOf(const nlohmann::json& answer) {
    const auto headers = answer.find("headers");
    if (headers == answer.end() || !headers->is_object()) return {};
    for (const auto& [name, value] : headers->items()) {
        if (!EqualsIgnoreAsciiCase(name, "Retry-After")) continue;
        if (value.is_string()) return value.get<std::string>();
        if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
        if (value.is_number()) return value.dump();
    }
    return {};
}

}  // namespace

std::string MailboxFolderPath(const std::string& smtpAddress) {
    return "/users/" + PathEncode(smtpAddress) +
           "/mailFolders/msgfolderroot?$select=displayName&$expand="
           "singleValueExtendedProperties($filter=id%20eq%20'Binary%200x7C04')";
}

std::string BatchRequestBody(const std::vector<std::string>& paths) {
    nlohmann::json requests = nlohmann::json::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        requests.push_back({{"id", std::to_string(i + 1)}, {"method", "GET"}, {"url", paths[i]}});
    }
    return nlohmann::json{{"requests", std::move(requests)}}.dump();
}

std::optional<std::vector<GraphAnswer>> ReadBatchAnswer(const std::string& body,
                                                        std::size_t count) {
    const nlohmann::json doc = ParseJsonAnswer(body);
    if (!doc.is_object()) return std::nullopt;
    const auto responses = doc.find("responses");
    if (responses == doc.end() || !responses->is_array()) return std::nullopt;
    std::vector<GraphAnswer> answers(count);
    std::vector<bool> seen(count, false);
    for (const nlohmann::json& r : *responses) {
        if (!r.is_object()) return std::nullopt;
        const auto id = r.find("id");
        const auto status = r.find("status");
        if (id == r.end() || !id->is_string() || !IsDigits(id->get<std::string>()) ||
            id->get<std::string>().size() > 3 || status == r.end() ||
            !status->is_number_unsigned() || status->get<std::uint64_t>() < 100 ||
            status->get<std::uint64_t>() > 599)
            return std::nullopt;
        const std::size_t n = std::strtoul(id->get<std::string>().c_str(), nullptr, 10);
        if (n < 1 || n > count || seen[n - 1]) return std::nullopt;
        seen[n - 1] = true;
        GraphAnswer& a = answers[n - 1];
        a.status = static_cast<long>(status->get<std::uint64_t>());
        if (const auto b = r.find("body"); b != r.end() && !b->is_null()) {
            // A JSON body comes as an object; anything else Graph encodes as a string.
            a.body = b->is_string() ? b->get<std::string>() : b->dump();
        }
        a.retryAfter = RetryAfterOf(r);
    }
    return answers;
}

std::optional<int> GraphInFlightLimit(std::string& error) {
    return http::InFlightSetting("VELMORAN_GRAPH_IN_FLIGHT", 8, 64, error);
}

}  // namespace velmoran::graph
