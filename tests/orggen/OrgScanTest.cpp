// Generated organisations with a cloud, scanned as the window runs it: a hybrid one from a real
// slapd, its own server (read locally or served over EWS by the Exchange emulator) and the real
// Graph emulator serving what the generator wrote for the cloud; and a cloud-only tenant typed as
// the server, listed page by page from the Graph emulator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/graph/TenantTransport.h"
#include "scan/CredentialCheck.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/GraphScanLab.h"
#include "tests/support/graph/TestGraph.h"
#include "tools/orggen/OrgGen.h"

namespace {

using namespace velmoran;
using namespace velmoran::testing;

std::vector<std::u16string> Rows(const std::filesystem::path& file) {
    std::vector<std::u16string> out;
    std::istringstream in(ReadFileBytes(file));
    for (std::string line; std::getline(in, line);) out.push_back(AnsiToWide(line));
    return out;
}

// The Graph emulator over what the generator wrote into `dir`/cloud, for tenant `tenant`.
GraphOptions CloudOptions(const std::filesystem::path& dir, const std::string& tenant) {
    GraphOptions options;
    options.database = dir / "cloud" / "server.sqlite";
    options.usersJson = ReadFileBytes(dir / "cloud" / "users.json");
    options.tenantName = tenant + ".onmicrosoft.com";
    return options;
}

class OrgScanTest : public GraphScanLabTest, public ::testing::WithParamInterface<Reach> {
protected:
    // The whole scan of the directory `ldif` with the lab's server; the three lists.
    void Scan(const std::string& ldif, const std::string& password, LabWindow& window) {
        dirserver::Options dirOptions;
        dirOptions.ldif = ldif;
        TestDirectory dir({}, dirOptions);
        window.server = dir.HostPort();
        window.user = u"VELMORAN\\administrator";
        window.password = AnsiToWide(password);
        EXPECT_EQ(ScanThreadProc(&window), 0u);
        EXPECT_EQ(g_nStop.load(), 0);
        EXPECT_TRUE(m_boxes.Messages().empty());
    }
};

// A hybrid organisation with every kind of mailbox on both sides, the cloud's refusals among
// them: exactly the generator's three lists, in the directory's order, and the cloud asked for
// the remote mailboxes alone.
TEST_P(OrgScanTest, HybridOrganisationGivesTheExpectedLists) {
    orggen::Options options;
    options.seed = 20270103;
    options.size = 240;
    options.server = kLabHost;
    options.remoteShare = 0.4;
    options.localizedShare = 0.2;
    options.tenant = "velmorantest";
    TempDir out;
    std::string error;
    ASSERT_TRUE(orggen::Generate(options, out.Path(), error)) << error;
    const orggen::Organisation org = orggen::Build(options);

    MessagingHome home;
    LabServer server(home, GetParam(), options.adminPassword);
    std::filesystem::copy_file(out / "servers" / "127.0.0.1.sqlite", server.File(),
                               std::filesystem::copy_options::overwrite_existing);
    server.Serve();
    const GraphOptions graphOptions = CloudOptions(out.Path(), options.tenant);
    TestGraph graph(graphOptions);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    config.WriteSecretConfig(graphOptions.tenantName, graphOptions.clientId,
                             graphOptions.clientSecret);
    TempDir trust;
    if (server.Exchange()) TrustBothEmulators(trust.Path(), *server.Exchange(), graph);

    LabWindow window;
    Scan(ReadFileBytes(out / "directory.ldif"), options.adminPassword, window);
    EXPECT_EQ(window.lists[0], Rows(out / "expected-ost.txt"));
    EXPECT_EQ(window.lists[1], Rows(out / "expected-nonost.txt"));
    EXPECT_EQ(window.lists[2], Rows(out / "expected-errors.txt"));

    std::size_t remoteRows = 0;
    for (const auto& r : org.recipients) {
        remoteRows += r.cn && r.legacyDn && !r.hidden.value_or(false) && r.hasMailbox &&
                      org.mailboxes[r.mailbox].cloud != orggen::Cloud::None;
    }
    ASSERT_GT(remoteRows, 20u);
    std::size_t asked = 0;
    for (const std::string& line : graph.RequestLog())
        asked += line.find("/mailFolders/msgfolderroot") != std::string::npos;
    EXPECT_GE(asked, remoteRows);
}

INSTANTIATE_TEST_SUITE_P(Reach, OrgScanTest, ::testing::Values(Reach::Local, Reach::Ews),
                         [](const ::testing::TestParamInfo<Reach>& reach) {
                             return std::string(reach.param == Reach::Local ? "Local" : "Ews");
                         });

// The users pages the emulator served.
int UsersPages(const TestGraph& graph) {
    int pages = 0;
    for (const std::string& line : graph.RequestLog())
        pages += line.find(" /v1.0/users ") != std::string::npos;
    return pages;
}

// A cloud-only tenant of several pages, scanned as the window scans a tenant typed as the
// server (the application's id and secret as user and password): exactly the generator's three
// lists, in the tenant's order.
TEST_F(OrgScanTest, CloudOnlyTenantGivesTheExpectedLists) {
    orggen::Options options;
    options.seed = 20270104;
    options.size = 330;
    options.cloudOnly = true;
    options.localizedShare = 0.2;
    options.tenant = "velmorantest";
    TempDir out;
    std::string error;
    ASSERT_TRUE(orggen::Generate(options, out.Path(), error)) << error;
    const GraphOptions graphOptions = CloudOptions(out.Path(), options.tenant);
    TestGraph graph(graphOptions);
    GraphEnvironment environment(graph);
    M365ConfigHome config;
    graph::RegisterTenantTransport();
    MessagingHome home;

    LabWindow window;
    window.server = AnsiToWide(graphOptions.tenantName);
    window.user = AnsiToWide(graphOptions.clientId);
    window.password = AnsiToWide(graphOptions.clientSecret);
    EXPECT_TRUE(VerifyCredentials(window));
    EXPECT_EQ(ScanThreadProc(&window), 0u);
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_TRUE(m_boxes.Messages().empty());
    EXPECT_GE(UsersPages(graph), 3);
    EXPECT_EQ(window.lists[0], Rows(out / "expected-ost.txt"));
    EXPECT_EQ(window.lists[1], Rows(out / "expected-nonost.txt"));
    EXPECT_EQ(window.lists[2], Rows(out / "expected-errors.txt"));
}

}  // namespace
