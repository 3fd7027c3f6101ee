// Graph's $batch answers and error bodies, as a service (or whoever stands in its place) sends
// them.
#include <string>

#include "platform/graph/GraphBatch.h"
#include "platform/graph/GraphError.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(velmoran::fuzz::AsText(data, size));
    for (std::size_t count : {1U, 20U}) {
        if (const auto answers = velmoran::graph::ReadBatchAnswer(body, count)) {
            Require(answers->size() == count,
                    "a batch answer is read for another number of requests");
        }
    }
    for (long status : {400L, 401L, 403L, 429L, 503L})
        (void)velmoran::graph::GraphErrorCause(status, body);
    (void)velmoran::graph::GraphErrorText(body);
    (void)velmoran::graph::GraphErrorCode(body);
    return 0;
}
