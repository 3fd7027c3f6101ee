// The one startup: the transports it registers, in the order a logon asks them, and the three
// programs (the window, velmoran-scan, the screenshot program) each starting through it alone,
// so that all of them reach the same servers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/messaging/Transport.h"
#include "platform/startup/Startup.h"

namespace velmoran {
namespace {

std::string SourceText(const std::string& path) {
    const char* top = std::getenv("VELMORAN_SOURCE_DIR");
    std::ifstream in(std::string(top ? top : ".") + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StartupTest, TheTransportsInTheOrderALogonAsksThem) {
    startup::StartServices();
    EXPECT_EQ(messaging::RegisteredTransportNames(),
              (std::vector<std::string>{"emulated", "graph-tenant", "ews"}));
    // The hybrid's cloud mailboxes, whatever server is typed.
    EXPECT_NE(messaging::MakeRemoteMailboxes(), nullptr);
}

TEST(StartupTest, EachProgramStartsThroughTheOneStartupAndRegistersNothingOfItsOwn) {
    const std::regex registers(R"(\bRegister[A-Za-z]*(Transport|RemoteMailboxes)\s*\()");
    const std::regex starts(R"(velmoran::startup::StartServices\(\);)");
    for (const char* program : {"app/main.cpp", "cli/main.cpp", "app/ScreenshotMain.cpp"}) {
        SCOPED_TRACE(program);
        const std::string text = SourceText(program);
        ASSERT_FALSE(text.empty()) << "not found";
        const auto calls = std::distance(std::sregex_iterator(text.begin(), text.end(), starts),
                                         std::sregex_iterator());
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(std::regex_search(text, registers));
    }
}

}  // namespace
}  // namespace velmoran
