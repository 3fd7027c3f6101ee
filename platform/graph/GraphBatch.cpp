#include "platform/graph/GraphBatch.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace velmoran::graph {

namespace {

constexpr std::chrono::milliseconds kUnreadableRetryAfter{1000};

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

bool SameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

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
        if (!SameNoCase(name, "Retry-After")) continue;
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
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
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
            id->get<std::string>().size() > 3 || status == r.end() || !status->is_number_integer())
            return std::nullopt;
        const std::size_t n = std::strtoul(id->get<std::string>().c_str(), nullptr, 10);
        if (n < 1 || n > count || seen[n - 1]) return std::nullopt;
        seen[n - 1] = true;
        GraphAnswer& a = answers[n - 1];
        a.status = status->get<long>();
        if (const auto b = r.find("body"); b != r.end() && !b->is_null()) {
            // A JSON body comes as an object; anything else Graph encodes as a string.
            a.body = b->is_string() ? b->get<std::string>() : b->dump();
        }
        a.retryAfter = RetryAfterOf(r);
    }
    return answers;
}

std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most) {
    std::chrono::milliseconds wait = kUnreadableRetryAfter;
    const std::size_t dot = header.find('.');
    const std::string whole = header.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : header.substr(dot + 1);
    if (IsDigits(whole) && (dot == std::string::npos || IsDigits(fraction))) {
        // More seconds than a day are cut by `most` anyway.
        const long long seconds =
            whole.size() > 6 ? 999999 : std::strtoll(whole.c_str(), nullptr, 10);
        std::string ms = (fraction + "000").substr(0, 3);
        wait = std::chrono::milliseconds(seconds * 1000 + std::strtoll(ms.c_str(), nullptr, 10));
    }
    return std::min(wait, most);
}

int GraphInFlightLimit() {
    constexpr int kDefault = 8;
    const char* text = std::getenv("VELMORAN_GRAPH_IN_FLIGHT");
    if (!text || !*text) return kDefault;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || n < 1 || n > 64) return kDefault;
    return static_cast<int>(n);
}

}  // namespace velmoran::graph
