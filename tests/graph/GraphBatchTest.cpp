// The batch a cloud mailbox's request goes out in and the answer it comes back in, apart from
// any network: the body as the batching document describes it, answers paired by id whatever
// their order, a request's own status, body and Retry-After, and what each answer means for the
// mailbox.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/graph/GraphBatch.h"
#include "platform/graph/GraphMailbox.h"
#include "platform/graph/GraphRequests.h"
#include "tests/support/EnvironmentVariables.h"

namespace {

using namespace velmoran::graph;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(GraphBatchTest, TheBodyNamesEachRequestByItsPositionWithARelativeUrl) {
    const std::vector<std::string> paths = {MailboxFolderPath("a@cloud.test"),
                                            MailboxFolderPath("b c/d@cloud.test")};
    const json body = json::parse(BatchRequestBody(paths));
    ASSERT_TRUE(body["requests"].is_array());
    ASSERT_EQ(body["requests"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const json& r = body["requests"][i];
        EXPECT_EQ(r["id"], std::to_string(i + 1));
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["url"], paths[i]);
        EXPECT_EQ(r.size(), 3u) << r.dump();
    }
    // The address is one path segment whatever it holds; the property is asked by its id.
    EXPECT_EQ(paths[1].rfind("/users/b%20c%2Fd@cloud.test/mailFolders/msgfolderroot?", 0), 0u);
    EXPECT_NE(paths[0].find("$filter=id%20eq%20'Binary%200x7C04'"), std::string::npos);
}

TEST(GraphBatchTest, AnswersArePairedByIdWithTheirOwnStatusBodyAndRetryAfter) {
    const std::string answer = R"({"responses": [
        {"id": "3", "status": 429, "headers": {"retry-after": "7"}, "body": {"error": {}}},
        {"id": "1", "status": 200, "headers": {"Content-Type": "application/json"},
         "body": {"id": "AAA", "displayName": "Top of Information Store"}},
        {"id": "2", "status": 503, "headers": {"Retry-After": 2}, "body": null}]})";
    const auto read = ReadBatchAnswer(answer, 4);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 4u);
    EXPECT_EQ((*read)[0].status, 200);
    EXPECT_EQ(json::parse((*read)[0].body)["id"], "AAA");
    EXPECT_EQ((*read)[1].status, 503);
    EXPECT_EQ((*read)[1].retryAfter, "2");
    EXPECT_EQ((*read)[2].status, 429);
    EXPECT_EQ((*read)[2].retryAfter, "7");
    // Left out of the answer.
    EXPECT_EQ((*read)[3].status, 0);
}

// The batching page's own example answer (less a trailing comma that makes it invalid JSON):
// answers out of order, one without a body, an error body, a 204 whose body is null.
TEST(GraphBatchTest, TheBatchingPagesExampleAnswerIsRead) {
    const std::string answer = R"json({
  "responses": [
    {"id": "1", "status": 302,
     "headers": {"location": "https://b0mpua-by3301.files.1drv.com/y23vmagahszhxzlcvhasdhasghasodfi"}},
    {"id": "3", "status": 401,
     "body": {"error": {"code": "Forbidden", "message": "..."}}},
    {"id": "5", "status": 200, "headers": {"OData-Version": "4.0"},
     "body": {"@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users(id,displayName,userPrincipalName)",
              "@odata.count": 12,
              "value": [{"id": "071cc716-8147-4397-a5ba-b2105951cc0b", "displayName": "Adele Vance",
                         "userPrincipalName": "AdeleV@Contoso.com"}]}},
    {"id": "2", "status": 200,
     "body": {"@odata.context": "https://graph.microsoft.com/v1.0/$metadata#Collection(microsoft.graph.plannerTask)",
              "value": []}},
    {"id": "4", "status": 204, "body": null}
  ]
})json";
    const auto read = ReadBatchAnswer(answer, 5);
    ASSERT_TRUE(read);
    const std::vector<long> statuses = {302, 200, 401, 204, 200};
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ((*read)[i].status, statuses[i]);
    EXPECT_TRUE((*read)[0].body.empty());
    EXPECT_EQ(json::parse((*read)[2].body)["error"]["code"], "Forbidden");
    EXPECT_TRUE((*read)[3].body.empty());
    EXPECT_EQ(json::parse((*read)[4].body)["value"][0]["displayName"], "Adele Vance");
    for (const GraphAnswer& a : *read) EXPECT_TRUE(a.retryAfter.empty());
}

// A folder read as the extended-property pages answer one: the property beside its
// @odata.context, its id as Graph may spell it (the tag's hex in lower case), the value base64.
TEST(GraphBatchTest, AFolderWithItsExtendedPropertyIsReadAsTheReferenceAnswersIt) {
    const std::string folder = R"json({
  "@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users('ann%40contoso.com')/mailFolders(displayName,singleValueExtendedProperties())/$entity",
  "id": "AAMkAGVmMDEzMTM4LTZmYWUtNDdkNC1hMDZiLTU1OGY5OTZhYmY4OAAuAAAAAAAiQ8W967B7TKBjgx9rVEURAQAiIsqMbYjsT5e-T7KzowPTAAAAAAEIAAA=",
  "displayName": "Top of Information Store",
  "singleValueExtendedProperties@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users('ann%40contoso.com')/mailFolders('AAMk')/singleValueExtendedProperties",
  "singleValueExtendedProperties": [{"id": "Binary 0x7c04", "value": "AQIDBA=="}]
})json";
    const std::optional<velmoran::messaging::FolderEntry> read = ReadRootFolder(folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->displayName, "Top of Information Store");
    ASSERT_TRUE(read->ostId);
    EXPECT_EQ(*read->ostId, std::string("\x01\x02\x03\x04"));
}

TEST(GraphBatchTest, AnAnswerWhosePairingCannotBeTrustedIsNotRead) {
    for (const char* body : {
             "",
             "[]",
             R"({"value": []})",
             R"({"responses": {}})",
             R"({"responses": [{"id": "1"}]})",                 // no status
             R"({"responses": [{"id": 1, "status": 200}]})",    // the id not a string
             R"({"responses": [{"id": "3", "status": 200}]})",  // not asked for
             R"({"responses": [{"id": "0", "status": 200}]})",  // not asked for
             R"({"responses": [{"id": "x", "status": 200}]})",  // not ours
             R"({"responses": [{"id": "1", "status": 200}, {"id": "1", "status": 404}]})",
             R"({"responses": [{"id": "1", "status": 18446744073709551615}]})",
             R"({"responses": [{"id": "1", "status": -200}]})",
         }) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(ReadBatchAnswer(body, 2));
    }
}

TEST(GraphBatchTest, TheInFlightSettingIsOneToSixtyFourEightWhenUnsetAndElseAnError) {
    struct Case {
        const char* value;
        std::optional<int> limit;
    };
    for (const Case& c :
         {Case{nullptr, 8}, Case{"", 8}, Case{"1", 1}, Case{"64", 64}, Case{"65", std::nullopt},
          Case{"0", std::nullopt}, Case{"-3", std::nullopt}, Case{"4x", std::nullopt}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto saved = velmoran::testing::GetEnv("VELMORAN_GRAPH_IN_FLIGHT");
        if (c.value)
            ::setenv("VELMORAN_GRAPH_IN_FLIGHT", c.value, 1);
        else
            ::unsetenv("VELMORAN_GRAPH_IN_FLIGHT");
        std::string error;
        EXPECT_EQ(GraphInFlightLimit(error), c.limit);
        if (!c.limit) {
            EXPECT_NE(error.find("VELMORAN_GRAPH_IN_FLIGHT"), std::string::npos) << error;
        }
        velmoran::testing::RestoreEnv("VELMORAN_GRAPH_IN_FLIGHT", saved);
    }
}

// What each answer about a mailbox means, the same whether it came alone or inside a batch.
TEST(GraphBatchTest, EachAnswerMeansOneOutcomeForTheMailbox) {
    using Kind = MailboxResult::Kind;
    const std::string folder =
        R"({"id": "F1", "displayName": "Top of Information Store",
            "singleValueExtendedProperties": [{"id": "Binary 0x7c04", "value": "T1NULQ=="}]})";
    struct Case {
        const char* what;
        GraphAnswer answer;
        Kind kind;
        HRESULT hr;
        bool hasTop;
        const char* cause;
    };
    const Case cases[] = {
        {"the folder with its identifier", {200, folder, ""}, Kind::Opened, S_OK, true, ""},
        {"the folder without it",
         {200, R"({"id": "F1", "displayName": "Top"})", ""},
         Kind::Opened,
         S_OK,
         true,
         ""},
        {"not a folder",
         {200, R"({"value": []})", ""},
         Kind::Failed,
         MAPI_E_CALL_FAILED,
         false,
         "other than a mail folder"},
        {"no Top of Information Store",
         {404, R"({"error": {"code": "ErrorItemNotFound", "message": "x"}})", ""},
         Kind::Opened,
         S_OK,
         false,
         ""},
        {"no such user",
         {404, R"({"error": {"code": "ErrorInvalidUser"}})", ""},
         Kind::Failed,
         MAPI_E_NOT_FOUND,
         false,
         "ErrorInvalidUser"},
        {"not enabled for REST",
         {404, R"({"error": {"code": "MailboxNotEnabledForRESTAPI"}})", ""},
         Kind::Failed,
         MAPI_E_NOT_FOUND,
         false,
         "MailboxNotEnabledForRESTAPI"},
        {"access denied",
         {403, R"({"error": {"code": "ErrorAccessDenied"}})", ""},
         Kind::Failed,
         MAPI_E_NO_ACCESS,
         false,
         "Mail.Read"},
        {"token refused",
         {401, R"({"error": {"code": "InvalidAuthenticationToken"}})", ""},
         Kind::Renew,
         MAPI_E_NO_ACCESS,
         false,
         "token"},
        {"throttled",
         {429, R"({"error": {"code": "TooManyRequests"}})", "1"},
         Kind::Retry,
         MAPI_E_NETWORK_ERROR,
         false,
         "429"},
        {"unavailable", {503, "", "1"}, Kind::Retry, MAPI_E_NETWORK_ERROR, false, "503"},
        {"left out of the batch",
         {0, "", ""},
         Kind::Retry,
         MAPI_E_NETWORK_ERROR,
         false,
         "left the mailbox out"},
        {"a server error", {500, "", ""}, Kind::Failed, MAPI_E_CALL_FAILED, false, "500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MailboxResult r = JudgeMailboxAnswer(c.answer);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(r.ipmSubtree.has_value(), c.hasTop);
        EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
    }
    EXPECT_EQ(JudgeMailboxAnswer({200, folder, ""}).ipmSubtree->ostId, std::string("OST-"));
}

// An answer nesting 100,000 arrays, inside a request's body or as a mailbox's own answer: read
// with a bounded depth, it is refused with its cause, and nothing recurses through it.
TEST(GraphBatchTest, AnAnswerNestedTooDeepIsRefusedWithoutRecursion) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string batch =
        R"({"responses": [{"id": "1", "status": 200, "body": )" + deep + "}]}";
    EXPECT_TRUE(JsonNestsTooDeep(batch));
    EXPECT_FALSE(ReadBatchAnswer(batch, 1));
    EXPECT_TRUE(ParseJsonAnswer(deep).is_discarded());
    const MailboxResult judged = JudgeMailboxAnswer(GraphAnswer{200, deep, ""});
    EXPECT_EQ(judged.kind, MailboxResult::Kind::Failed);
    EXPECT_FALSE(judged.cause.empty());

    // Brackets inside strings are text, and a depth within the bound is read.
    const std::string quoted = R"({"a": ")" + std::string(1000, '[') + R"(\"["})";
    EXPECT_FALSE(JsonNestsTooDeep(quoted));
    EXPECT_FALSE(ParseJsonAnswer(quoted).is_discarded());
    const std::string within = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_FALSE(ParseJsonAnswer(within).is_discarded());
    EXPECT_TRUE(ParseJsonAnswer("[" + within + "]").is_discarded());
}

}  // namespace
