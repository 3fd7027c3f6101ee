/*
 * Lets tests run a whole scan against an Exchange and a Graph emulator together: set-up registers
 * Graph's remote mailboxes, the test trusts both CAs, then runs the scan on its own thread and
 * checks the outcome.
 */
#include "tests/support/graph/GraphScanLab.h"

#include <cstdlib>

#include "platform/com/WideString.h"
#include "platform/graph/GraphRemote.h"
#include "platform/messaging/Transport.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/support/TempDir.h"

namespace velmoran::testing {

std::vector<std::u16string> ListRows(std::initializer_list<std::string> rows) {
    std::vector<std::u16string> out;
    for (const std::string& r : rows) out.push_back(AnsiToWide(r));
    return out;
}

void TrustBothEmulators(const std::filesystem::path& folder, const TestExchange& exchange,
                        const TestGraph& graph) {
    // With the Graph emulator on port 40123 the bundle is both-cas-40123.pem.
    const std::filesystem::path trusted =
        folder / ("both-cas-" + std::to_string(graph.Port()) + ".pem");
    // A PEM file may hold several certificates one after the other, so joining the two files is
    // enough.
    WriteFileBytes(trusted, ReadFileBytes(exchange.CaFile()) + ReadFileBytes(graph.CaFile()));
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
}

void GraphScanLabTest::SetUp() {
    ScanLabTest::SetUp();
    graph::RegisterGraphRemoteMailboxes();
}

void GraphScanLabTest::TearDown() {
    // Undoes the registration of SetUp before the base fixture is taken down.
    messaging::RegisterRemoteMailboxes({});
    ScanLabTest::TearDown();
}

void GraphScanLabTest::ScanAsAdministrator(const std::u16string& server, LabWindow& window) {
    window.server = server;
    window.user = kAdminUser;
    window.password = kAdminPasswordW;
    // Called directly, not started as a thread, so the scan is over when the stop flag is read.
    EXPECT_EQ(ScanThreadProc(&window), 0u);
    EXPECT_EQ(g_nStop.load(), 0);
}

}  // namespace velmoran::testing
