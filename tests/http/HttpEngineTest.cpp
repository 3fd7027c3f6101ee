// The HTTP engine against a real HTTPS server (the Graph emulator, whose answers say what a
// request carried): what a request sends, the limits, and the ways a caller gives one up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/HttpEngine.h"
#include "tests/support/EnvironmentVariables.h"
#include "tests/support/Watchdog.h"
#include "tests/support/graph/TestGraph.h"

namespace velmoran {
namespace {

using http::Authentication;
using http::BasicAuthentication;
using http::BearerAuthentication;
using http::Fetch;
using http::HttpEngine;
using http::HttpRequest;
using http::HttpResult;
using http::NtlmAuthentication;
using http::SchemeName;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLimit{20000};

testing::GraphOptions Options(int delayMs = 0) {
    testing::GraphOptions options = testing::OptionsWithoutMailboxes();
    options.delayMs = delayMs;
    return options;
}

HttpRequest UsersRequest(const testing::TestGraph& graph, std::string token) {
    HttpRequest request;
    request.method = HttpRequest::Method::Get;
    request.url = graph.BaseUrl() + "/v1.0/users";
    request.accept = "application/json";
    request.authentication =
        http::BearerAuthentication(std::make_shared<const Secret>(std::string_view(token)));
    return request;
}

// One callback's answer, waited for with a watchdog.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<HttpResult> result;

    HttpEngine::Done Callback() {
        return [this](HttpResult&& r) {
            // Notified under the lock: the waiter may destroy this object as soon as it sees
            // the result, and must not do so while the engine's thread is still notifying.
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(r);
            cv.notify_all();
        };
    }
    HttpResult Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [this] { return result.has_value(); })) {
            ADD_FAILURE() << "no answer came";
            return {};
        }
        return *result;
    }
};

class HttpEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_caFile = testing::GetEnv("SSL_CERT_FILE");
        ::setenv("SSL_CERT_FILE", m_graph.CaFile().c_str(), 1);
    }
    void TearDown() override { testing::RestoreEnv("SSL_CERT_FILE", m_caFile); }

    testing::TestGraph m_graph{Options()};
    std::optional<std::string> m_caFile;
};

TEST_F(HttpEngineTest, AGetCarriesItsBearerTokenAndAHeaderValueWithALineBreakIsNotSent) {
    HttpEngine engine(kLimit);
    const struct {
        const char* name;
        std::string token;
        const char* said;
    } cases[] = {
        {"a token", "not-a-token-the-tenant-issued", "token"},
        {"no token", "", "Access token is empty."},
        {"a token that would start a header of its own", "x\r\nX-Injected: 1",
         "Access token is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = Fetch(engine, UsersRequest(m_graph, c.token));
        ASSERT_EQ(r.outcome, HttpResult::Outcome::Answered) << r.error;
        EXPECT_EQ(r.status, 401);
        EXPECT_THAT(r.body, HasSubstr("InvalidAuthenticationToken"));
        EXPECT_THAT(r.body, HasSubstr(c.said));
    }
    // A token that was sent is not empty to the server.
    const HttpResult sent = Fetch(engine, UsersRequest(m_graph, "abc"));
    EXPECT_THAT(sent.body, ::testing::Not(HasSubstr("Access token is empty.")));
    EXPECT_THAT(m_graph.RequestLogText(), ::testing::Not(HasSubstr("X-Injected")));
}

// A password or token goes only to the origin its request names: another address sends nothing.
TEST_F(HttpEngineTest, ACredentialGoesOnlyToItsOrigin) {
    HttpEngine engine(kLimit);
    const auto password = std::make_shared<const Secret>(std::string_view("pw"));
    for (const Authentication& a :
         {BasicAuthentication("CORP\\ann", password, "https://elsewhere.example"),
          NtlmAuthentication("CORP\\ann", password, "https://elsewhere.example"),
          BearerAuthentication(password, "https://elsewhere.example")}) {
        SCOPED_TRACE(std::string(SchemeName(a.scheme)));
        HttpRequest request = UsersRequest(m_graph, "");
        request.authentication = a;
        const HttpResult r = Fetch(engine, std::move(request));
        EXPECT_EQ(r.outcome, HttpResult::Outcome::Failed);
        EXPECT_THAT(r.error, HasSubstr("go only to https://elsewhere.example"));
    }
    EXPECT_TRUE(m_graph.RequestLog().empty());
}

TEST_F(HttpEngineTest, AnAnswerPastTheEnginesLimitIsDroppedAndSaysTheLimit) {
    HttpEngine engine(kLimit, 16);
    const HttpResult r = Fetch(engine, UsersRequest(m_graph, "abc"));
    EXPECT_EQ(r.outcome, HttpResult::Outcome::TooLarge);
    EXPECT_THAT(r.error, HasSubstr("16 bytes"));
    EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpEngineTest, OnlyHttpsIsSpoken) {
    HttpEngine engine(kLimit);
    HttpRequest request = UsersRequest(m_graph, "abc");
    request.url = "http://127.0.0.1:" + std::to_string(m_graph.Port()) + "/v1.0/users";
    const HttpResult r = Fetch(engine, std::move(request));
    EXPECT_EQ(r.outcome, HttpResult::Outcome::Failed);
    EXPECT_TRUE(m_graph.RequestLog().empty());
}

// A server that takes its time: each answer comes 3 s after its request.
class SlowServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_caFile = testing::GetEnv("SSL_CERT_FILE");
        ::setenv("SSL_CERT_FILE", m_graph.CaFile().c_str(), 1);
    }
    void TearDown() override { testing::RestoreEnv("SSL_CERT_FILE", m_caFile); }

    testing::TestGraph m_graph{Options(3000)};
    std::optional<std::string> m_caFile;
};

TEST_F(SlowServerTest, ACancelledRequestEndsAbandonedAndTheEngineGoesOn) {
    Answer cancelled;  // outlives the engine, whose thread may still be notifying it
    HttpEngine engine(kLimit);
    const HttpEngine::RequestId id =
        engine.Start(UsersRequest(m_graph, "abc"), cancelled.Callback());
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine.Cancel(id);
    // Not the server's 401, which would come once its delay is over.
    EXPECT_EQ(cancelled.Wait().outcome, HttpResult::Outcome::Abandoned);
    // Cancelling what has ended changes nothing.
    engine.Cancel(id);
    const HttpResult next = Fetch(engine, UsersRequest(m_graph, "abc"));
    EXPECT_EQ(next.outcome, HttpResult::Outcome::Answered) << next.error;
    EXPECT_EQ(next.status, 401);
}

TEST_F(SlowServerTest, AWaitingRequestIsCancelledBeforeItStarts) {
    Answer later;  // outlives the engine, whose thread may still be notifying it
    HttpEngine engine(kLimit);
    const HttpEngine::RequestId id = engine.Start(UsersRequest(m_graph, "abc"), later.Callback(),
                                                  Clock::now() + std::chrono::seconds(30));
    engine.Cancel(id);
    EXPECT_EQ(later.Wait().outcome, HttpResult::Outcome::Abandoned);
    EXPECT_TRUE(m_graph.RequestLog().empty());
}

// The request's own stop check ends it, waited for by Fetch or started with a callback.
TEST_F(SlowServerTest, ARequestEndsWhenItsStopCheckSaysSo) {
    HttpEngine engine(kLimit);
    const Clock::time_point start = Clock::now();
    const auto stopSoon = [start] { return Clock::now() - start > std::chrono::milliseconds(300); };
    HttpRequest fetched = UsersRequest(m_graph, "abc");
    fetched.stop = stopSoon;
    const HttpResult r = testing::WithinWatchdog([&] { return Fetch(engine, std::move(fetched)); });
    EXPECT_EQ(r.outcome, HttpResult::Outcome::Abandoned);

    Answer started;
    HttpRequest request = UsersRequest(m_graph, "abc");
    const Clock::time_point second = Clock::now();
    request.stop = [second] { return Clock::now() - second > std::chrono::milliseconds(300); };
    engine.Start(std::move(request), started.Callback());
    EXPECT_EQ(started.Wait().outcome, HttpResult::Outcome::Abandoned);
    // Well before the slow server's answer.
    EXPECT_LT(Clock::now() - second, std::chrono::milliseconds(2500));
}

TEST_F(SlowServerTest, NoCallbackRunsOnceCloseHasReturned) {
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    {
        HttpEngine engine(kLimit);
        for (int i = 0; i < 4; ++i) {
            engine.Start(UsersRequest(m_graph, "abc"), [&](HttpResult&&) {
                if (closed) ++late;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        engine.Close();
        closed = true;
        // Past the moment the server answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_EQ(engine.Start(UsersRequest(m_graph, "abc"), [&](HttpResult&&) { ++late; }), 0u);
    }
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace velmoran
