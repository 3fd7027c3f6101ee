// A hybrid organisation whose directory does not mark every cloud mailbox: the typed server's
// Autodiscover (the real Exchange emulator over HTTPS) redirects those to their address in
// Exchange Online, and the scan opens them there over the real Graph emulator, under their
// directory names. Redirects that point anywhere else end as today: "-Login failed.".

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/graph/M365Config.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/GraphScanLab.h"
#include "tests/support/graph/TestGraph.h"

namespace {

using namespace velmoran;
using namespace velmoran::testing;

constexpr const char* kRoutingDomain = "velmorantest.mail.onmicrosoft.com";

std::string RoutingAddress(const std::string& account) {
    return account + "@" + kRoutingDomain;
}

// The tenant's mailboxes: "moved" with the offline-store identifier, "shifted" without.
std::filesystem::path WriteTenantDatabase(const TempDir& dir) {
    const std::filesystem::path file = dir / "tenant.sqlite";
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXO01", error);
    if (!b) throw std::runtime_error(error);
    for (const char* account : {"moved", "shifted"}) {
        const std::int64_t id = b->AddMailbox(LabDn(account), account, account);
        const std::optional<std::string> ostId = std::string(account) == "moved"
                                                     ? std::optional<std::string>("OST-moved")
                                                     : std::nullopt;
        b->MarkIpmSubtree(b->AddFolder(id, b->RootFolder(id), "Top of Information Store", ostId));
    }
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

// The directory lists every mailbox with its on-premises address; the typed server holds only
// alpha and beta, and redirects the others' Autodiscover: two to the cloud, one to another
// organisation, one round in a loop; "gone" is nowhere.
const std::vector<LabMailbox> kMailboxes = {
    {"alpha", Box::Ost, ""},
    {"moved", Box::NoSuchMailbox, ""},
    {"beta", Box::NonOst, ""},
    {"away", Box::NoSuchMailbox, ""},
    {"shifted", Box::NoSuchMailbox, ""},
    {"gone", Box::NoSuchMailbox, ""},
    {"looping", Box::NoSuchMailbox, ""},
};

ExchangeOptions Redirects() {
    ExchangeOptions options;
    options.redirectAddrFor = {{LabDn("moved"), RoutingAddress("moved")},
                               {LabDn("shifted"), RoutingAddress("shifted")},
                               {LabDn("away"), "away@partner.example"}};
    options.redirectUrlFor = {{LabDn("looping"), "/Autodiscover/Autodiscover.xml"}};
    return options;
}

class RedirectScanTest : public GraphScanLabTest {};

// The redirected cloud mailboxes land in their lists, in the directory's order and under
// their directory names; the others redirected are filed as before, and no message is shown.
TEST_F(RedirectScanTest, CloudRedirectsAreOpenedOverGraphTheOthersFailAsBefore) {
    Lab lab(kMailboxes, {}, Reach::Ews, Redirects());
    TempDir tenantDir;
    GraphOptions options;
    options.database = WriteTenantDatabase(tenantDir);
    options.mailDomains = {kRoutingDomain};
    TestGraph graph(options);
    GraphEnvironment environment(graph);
    TrustBothEmulators(tenantDir.Path(), *lab.Exchange(), graph);
    M365ConfigHome config;
    config.WriteSecretConfig(options);

    LabWindow window;
    ScanAsAdministrator(lab.Server(), window);
    EXPECT_EQ(window.lists[0], ListRows({LabDn("alpha"), LabDn("moved")}));
    EXPECT_EQ(window.lists[1], ListRows({LabDn("beta"), LabDn("shifted")}));
    EXPECT_EQ(window.lists[2], ListRows({LabDn("away") + kLoginFailed, LabDn("gone") + kLoginFailed,
                                         LabDn("looping") + kLoginFailed}));
    EXPECT_TRUE(m_boxes.Messages().empty());
    // Graph was asked for the two redirected mailboxes by their cloud address, and nothing
    // else.
    std::vector<std::string> asked;
    for (const std::string& line : graph.RequestLog()) {
        if (line.find("/mailFolders/msgfolderroot") != std::string::npos) asked.push_back(line);
    }
    ASSERT_EQ(asked.size(), 2u) << ::testing::PrintToString(graph.RequestLog());
    EXPECT_NE(asked[0].find(RoutingAddress("moved")), std::string::npos) << asked[0];
    EXPECT_NE(asked[1].find(RoutingAddress("shifted")), std::string::npos) << asked[1];
    // The first row filed "-Login failed." keeps its cause: where the redirect pointed.
    EXPECT_NE(WideToAnsi(window.loginFailureCause).find("away@partner.example"), std::string::npos)
        << WideToAnsi(window.loginFailureCause);
}

// Without the Microsoft 365 settings the redirected cloud mailboxes cannot be examined: they
// are "-Login failed.", and the first one's cause names the settings file to make.
TEST_F(RedirectScanTest, WithoutSettingsTheFirstCloudFailureNamesTheFile) {
    Lab lab({{"alpha", Box::Ost, ""}, {"moved", Box::NoSuchMailbox, ""}}, {}, Reach::Ews,
            Redirects());
    M365ConfigHome config;
    LabWindow window;
    ScanAsAdministrator(lab.Server(), window);
    EXPECT_EQ(window.lists[0], ListRows({LabDn("alpha")}));
    EXPECT_EQ(window.lists[2], ListRows({LabDn("moved") + kLoginFailed}));
    const std::string cause = WideToAnsi(window.loginFailureCause);
    EXPECT_NE(cause.find(graph::DefaultM365ConfigPath().string()), std::string::npos) << cause;
    EXPECT_NE(cause.find(RoutingAddress("moved")), std::string::npos) << cause;
    EXPECT_TRUE(m_boxes.Messages().empty());
}

}  // namespace
