// The domain-controller lookup while the name server is silent: the resolver waits its full
// time-out for an answer that never comes, and a stop (the calling thread's abandon check)
// ends the lookup without waiting for it; its silence is told from a missing record.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/dclookup/NetApi.h"
#include "tests/support/Watchdog.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/resolver/SilentNameServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmoran::testing::SilentNameServer;

// A loopback address of this test's own, so that no other test's queries reach the server.
constexpr const char* kSilentServer = "127.0.0.153";

class SlowResolverTest : public velmoran::testing::ResolverTest {};

TEST_F(SlowResolverTest, AStopEndsTheLookupWithoutWaitingForTheResolver) {
    SilentNameServer server(kSilentServer, 30);
    if (!server.Problem().empty()) GTEST_SKIP() << server.Problem();
    for (const bool throughNetGetDCName : {false, true}) {
        SCOPED_TRACE(throughNetGetDCName ? "NetGetDCName" : "FindDomainController");
        const Clock::time_point start = Clock::now();
        const velmoran::dclookup::AbandonCheck previous = velmoran::dclookup::SetAbandonCheck(
            [start] { return Clock::now() - start > std::chrono::milliseconds(500); });
        // The watchdog ends the test long before the resolver's 30 s would.
        const NET_API_STATUS status = velmoran::testing::WithinWatchdog(
            [&] {
                if (!throughNetGetDCName)
                    return velmoran::dclookup::FindDomainController(u"corp.example.test").status;
                std::uint8_t* buffer = nullptr;
                const NET_API_STATUS s = NetGetDCName(nullptr, u"corp.example.test", &buffer);
                EXPECT_EQ(buffer, nullptr);
                NetApiBufferFree(buffer);
                return s;
            },
            {}, {}, std::chrono::seconds(10));
        velmoran::dclookup::SetAbandonCheck(previous);
        EXPECT_EQ(status, ERROR_CANCELLED);
        EXPECT_TRUE(server.Asked()) << "the lookup never reached the silent name server";
    }
}

// A silent name server is told from one that says there is no record: the lookup fails either
// way, and only the first names the service name that went unanswered.
TEST_F(SlowResolverTest, ASilentServerIsToldFromAMissingRecord) {
    {
        // An address of its own: the other test may run at the same time.
        SilentNameServer server("127.0.0.155", 1);
        if (!server.Problem().empty()) GTEST_SKIP() << server.Problem();
        const auto found = velmoran::dclookup::FindDomainController(u"corp.example.test");
        EXPECT_EQ(found.status, NERR_DCNotFound);
        EXPECT_EQ(found.unansweredName, "_ldap._tcp.dc._msdcs.corp.example.test");
        EXPECT_TRUE(server.Asked());
    }
    velmoran::testing::FakeDns dns;
    const auto found = velmoran::dclookup::FindDomainController(u"corp.example.test");
    EXPECT_EQ(found.status, NERR_DCNotFound);
    EXPECT_EQ(found.unansweredName, "");
}

}  // namespace
