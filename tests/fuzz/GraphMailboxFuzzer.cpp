// One Graph answer about a mailbox, as a batch carries it: judged, whatever its status and body.
#include <string>

#include "platform/graph/GraphMailbox.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

// The first NUL-separated field is the body and the second, if there is one, the Retry-After text;
// further fields are ignored. The same pair is judged under six statuses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = velmoran::fuzz::Fields(velmoran::fuzz::AsText(data, size));
    for (const long status : {200L, 401L, 403L, 404L, 429L, 503L}) {
        velmoran::graph::GraphAnswer answer;
        answer.status = status;
        answer.body = fields.front();
        if (fields.size() > 1) answer.retryAfter = fields[1];
        const auto result = velmoran::graph::JudgeMailboxAnswer(answer);
        using Kind = velmoran::graph::MailboxResult::Kind;
        // Opened is accepted for 404 as well as 200; under the other four statuses it stops the
        // run.
        Require(result.kind != Kind::Opened || status == 200 || status == 404,
                "a mailbox opened on an answer that is not a success");
        // Retry and Renew may come without a cause; a kind other than these and Opened must name
        // one.
        Require(result.kind == Kind::Opened || !result.cause.empty() ||
                    result.kind == Kind::Retry || result.kind == Kind::Renew,
                "a failed mailbox without a cause");
    }
    (void)velmoran::graph::ReadRootFolder(fields.front());
    return 0;
}
