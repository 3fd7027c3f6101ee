#pragma once
// Graph's JSON batching as the cloud mailboxes use it, apart from any network: the one request
// per mailbox (its msgfolderroot with the offline-store identifier), up to 20 of them put into
// one POST /v1.0/$batch body, and the answer read back by the requests' ids (Graph may answer
// them in any order). Each request's own answer comes with its own status and, when throttled,
// its own Retry-After.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::graph {

// Graph takes at most this many requests in one batch.
constexpr std::size_t kMaxBatchRequests = 20;

// One answer of Graph, given directly or inside a batch. Status 0: the batch's answer left this
// request out.
struct GraphAnswer {
    long status = 0;
    std::string body;        // JSON text
    std::string retryAfter;  // the Retry-After header, when given
};

// The mailbox's msgfolderroot with the 0x7C04 extended property, by its SMTP address, relative
// to Graph's /v1.0 (as a batch names its requests).
std::string MailboxFolderPath(const std::string& smtpAddress);

// The body of a batch of GETs of `paths` (at most kMaxBatchRequests), request i with the id
// "i+1".
std::string BatchRequestBody(const std::vector<std::string>& paths);

// The answers of a batch of `count` requests by their position in the request; nothing when
// `body` is not a batch answer. An answer naming an id that was not asked for, or one id twice,
// makes the whole answer unusable: its pairing cannot be trusted.
std::optional<std::vector<GraphAnswer>> ReadBatchAnswer(const std::string& body, std::size_t count);

// Batches in flight at once: $VELMORAN_GRAPH_IN_FLIGHT (1 to 64), 8 when unset; any other
// value is nothing, with `error` saying what the setting takes.
std::optional<int> GraphInFlightLimit(std::string& error);

}  // namespace velmoran::graph
