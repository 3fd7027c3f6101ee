// The EWS transport while the server's host name is being looked up, through the system's name
// services: nss_wrapper asks the test's slow name service first, which answers a name ending
// in .slow.test only after VELMORAN_SLOW_LOOKUP_SECONDS. A stop does not wait for the lookup; a
// lookup that ends is what the request connects to; a lookup longer than the request's time
// limit ends the request at the limit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/ews/EwsTransport.h"
#include "platform/messaging/Transport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/exchange/TestExchange.h"

namespace velmoran::ews {
namespace {

using Clock = std::chrono::steady_clock;
using messaging::LogonCredential;
using messaging::ServerConnection;

constexpr const char* kPassword = "Slow-Lookup-Pw-4";
constexpr const char* kDn = "/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=admin";

struct Logon {
    HRESULT hr = E_FAIL;
    std::shared_ptr<ServerConnection> server;
    std::string error;
};

// A logon to the server the environment names, ended by the watchdog (and the test failed)
// should it wait anywhere near the lookup's 20 s.
Logon LogOnWithin(std::chrono::seconds watchdog) {
    RegisterEwsTransport();
    auto credential = std::make_shared<LogonCredential>();
    credential->user = "VELMORAN\\admin";
    credential->password = Secret(kPassword);
    return velmoran::testing::WithinWatchdog(
        [&] {
            messaging::LogonCredentialScope scope(credential);
            Logon out;
            out.hr = messaging::LogonToServer("exch.slow.test", "admin", out.server);
            out.error = messaging::LastTransportError();
            return out;
        },
        {}, {}, watchdog);
}

// The slow name service's delay in the tests that end before it: long beside their watchdogs.
constexpr std::chrono::seconds kSlowLookup{6};

class SlowLookup : public ::testing::Test {
protected:
    void SetUp() override {
        testing::SetRequestTimeout(std::chrono::seconds(60));
        SetLookupDelay(kSlowLookup);
        // Nothing listens there: the lookup is all a request gets to.
        ::setenv("VELMORAN_EXCHANGE_URL", "https://exch.slow.test:9", 1);
        m_start = Clock::now();
    }
    void TearDown() override {
        messaging::SetCallAbandonCheck(nullptr);
        ::unsetenv("VELMORAN_EXCHANGE_URL");
        // The lookup the test left behind ends before the process does, inside the name
        // service, whose teardown at exit would pull its tables from under it.
        std::this_thread::sleep_until(m_start + m_lookupDelay + std::chrono::seconds(2));
    }

    void SetLookupDelay(std::chrono::seconds delay) {
        m_lookupDelay = delay;
        ::setenv("VELMORAN_SLOW_LOOKUP_SECONDS", std::to_string(delay.count()).c_str(), 1);
    }

    Clock::time_point m_start;
    std::chrono::seconds m_lookupDelay = kSlowLookup;
};

TEST_F(SlowLookup, AStopDuringTheLookupEndsTheLogonWithoutWaitingForIt) {
    const Clock::time_point start = m_start;
    messaging::SetCallAbandonCheck(
        [start] { return Clock::now() - start > std::chrono::milliseconds(500); });
    const Logon logon = LogOnWithin(std::chrono::seconds(4));
    EXPECT_EQ(logon.hr, MAPI_E_USER_CANCEL) << logon.error;
    EXPECT_FALSE(logon.server);
}

TEST_F(SlowLookup, ALookupLongerThanTheRequestsLimitEndsTheRequestAtTheLimit) {
    testing::SetRequestTimeout(std::chrono::seconds(2));
    const Logon logon = LogOnWithin(std::chrono::seconds(5));
    EXPECT_TRUE(FAILED(logon.hr));
    EXPECT_FALSE(logon.server);
    EXPECT_NE(logon.error.find("exch.slow.test"), std::string::npos) << logon.error;
}

// The addresses the name service gives are the ones the request goes to.
TEST_F(SlowLookup, TheRequestGoesToTheAddressTheLookupFound) {
    SetLookupDelay(std::chrono::seconds(1));
    velmoran::testing::TempDir dir;
    std::string error;
    auto builder = messaging::ServerBuilder::Create(dir / "exch.sqlite", "EXCH01", error);
    ASSERT_NE(builder, nullptr) << error;
    const auto box = builder->AddMailbox(kDn, "admin", "Admin");
    builder->AddFolder(box, builder->RootFolder(box), "Top of Information Store");
    builder->AddAdministrator("admin");
    ASSERT_TRUE(builder->Commit()) << builder->Error();
    velmoran::testing::ExchangeOptions options;
    options.database = dir / "exch.sqlite";
    options.basicPasswords = {{"admin", kPassword}};
    options.certificateNames = {"exch.slow.test"};
    velmoran::testing::TestExchange exchange(options);
    ::setenv("SSL_CERT_FILE", exchange.CaFile().c_str(), 1);
    ::setenv("VELMORAN_EXCHANGE_URL",
             ("https://exch.slow.test:" + std::to_string(exchange.Port())).c_str(), 1);
    const Logon logon = LogOnWithin(std::chrono::seconds(30));
    std::shared_ptr<messaging::MailboxConnection> mailbox;
    // The authorities are read as each request is set up, so the setting stays for the open.
    const HRESULT opened = logon.server ? logon.server->OpenMailbox(kDn, true, mailbox) : E_FAIL;
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    EXPECT_EQ(opened, S_OK);
    EXPECT_FALSE(exchange.RequestLog().empty());
}

}  // namespace
}  // namespace velmoran::ews
