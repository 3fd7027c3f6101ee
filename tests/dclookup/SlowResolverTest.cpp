// The domain-controller lookup while the name server is silent: the resolver waits its full
// time-out for an answer that never comes, and a stop (the calling thread's abandon check)
// ends the lookup without waiting for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/dclookup/NetApi.h"
#include "tests/support/EnvironmentVariables.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/resolver/FakeDns.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmoran::testing::GetEnv;
using velmoran::testing::RestoreEnv;

// A loopback address of this test's own, so that no other test's queries reach the server.
constexpr const char* kSilentServer = "127.0.0.153";

// A name server that takes every query and answers none; the resolver wrapper sends this
// process's queries to it, and the resolver waits 30 s for each.
class SilentNameServer {
public:
    SilentNameServer()
        : m_conf(GetEnv("RESOLV_WRAPPER_CONF")),
          m_hosts(GetEnv("RESOLV_WRAPPER_HOSTS")),
          m_options(GetEnv("RES_OPTIONS")) {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        ::inet_pton(AF_INET, kSilentServer, &addr.sin_addr);
        if (m_socket < 0 ||
            ::bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            m_problem = std::string("cannot listen on ") + kSilentServer +
                        ":53 (the port needs the right to bind below 1024)";
            return;
        }
        velmoran::testing::WriteFileBytes(m_dir / "resolv.conf",
                                          std::string("nameserver ") + kSilentServer + "\n");
        ::setenv("RESOLV_WRAPPER_CONF", (m_dir / "resolv.conf").c_str(), 1);
        // Without a records file the wrapper passes every query on to the name server.
        ::unsetenv("RESOLV_WRAPPER_HOSTS");
        ::setenv("RES_OPTIONS", "timeout:30 attempts:1", 1);
    }
    ~SilentNameServer() {
        RestoreEnv("RESOLV_WRAPPER_CONF", m_conf);
        RestoreEnv("RESOLV_WRAPPER_HOSTS", m_hosts);
        RestoreEnv("RES_OPTIONS", m_options);
        if (m_socket >= 0) ::close(m_socket);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    const std::string& Problem() const { return m_problem; }
    // Whether a query has arrived (and is left unanswered).
    bool Asked() const {
        char buffer[512];
        return ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) > 0;
    }

private:
    velmoran::testing::TempDir m_dir;
    std::optional<std::string> m_conf, m_hosts, m_options;
    int m_socket = -1;
    std::string m_problem;
};

class SlowResolverTest : public velmoran::testing::ResolverTest {};

TEST_F(SlowResolverTest, AStopEndsTheLookupWithoutWaitingForTheResolver) {
    SilentNameServer server;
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

}  // namespace
