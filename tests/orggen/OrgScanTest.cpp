// Generated organisations with a cloud, scanned as the window runs it: a hybrid one from a real
// slapd, its own server (read locally or served over EWS by the Exchange emulator) and the real
// Graph emulator serving what the generator wrote for the cloud; and a cloud-only tenant listed
// page by page from the Graph emulator under the rule its expected lists follow.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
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

// One HTTPS exchange with the emulator (its CA trusted), the answer's status and body.
struct Http {
    long status = 0;
    std::string body;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Http Fetch(const TestGraph& graph, const std::string& url, const std::string& form,
           const std::string& token) {
    Http http;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    if (!token.empty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, graph.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!form.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &http.body);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return http;
}

// The mailboxes of a cloud-only tenant as the rule of its expected lists finds them: every
// page of /users, following @odata.nextLink to the end; a user counts when its mail is not
// null, hidden and disabled ones too; in the order listed.
std::vector<std::string> ListMailAddresses(const TestGraph& graph, int& pages) {
    const GraphOptions& o = graph.Options();
    const Http token = Fetch(graph, graph.TokenUrl(),
                             "grant_type=client_credentials&client_id=" + o.clientId +
                                 "&client_secret=" + o.clientSecret +
                                 "&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default",
                             "");
    EXPECT_EQ(token.status, 200) << token.body;
    const std::string bearer =
        nlohmann::json::parse(token.body, nullptr, false).value("access_token", "");
    std::vector<std::string> mail;
    std::string url = graph.BaseUrl() + "/v1.0/users?$select=id,mail&$top=999";
    pages = 0;
    while (!url.empty() && pages < 1000) {
        const Http page = Fetch(graph, url, "", bearer);
        EXPECT_EQ(page.status, 200) << page.body;
        const nlohmann::json doc = nlohmann::json::parse(page.body, nullptr, false);
        if (!doc.is_object() || !doc.contains("value")) break;
        ++pages;
        for (const auto& u : doc["value"])
            if (u["mail"].is_string()) mail.push_back(u["mail"]);
        url = doc.value("@odata.nextLink", "");
    }
    return mail;
}

// A cloud-only tenant of several pages: the addresses the listing rule finds, each opened over
// Graph by the scan's own per-mailbox test (as a remote mailbox named by its address), give
// exactly the generator's three lists, in the tenant's order.
TEST_F(OrgScanTest, CloudOnlyTenantGivesTheExpectedListsUnderTheListingRule) {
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
    config.WriteSecretConfig(graphOptions.tenantName, graphOptions.clientId,
                             graphOptions.clientSecret);

    int pages = 0;
    const std::vector<std::string> addresses = ListMailAddresses(graph, pages);
    EXPECT_GE(pages, 3);

    // A directory of one remote mailbox per address, named by it, so that the rows are the
    // addresses; the scan logs on to a server that holds the administrator's mailbox alone.
    std::vector<dirserver::Recipient> recipients;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        dirserver::Recipient r;
        r.account = "c" + std::to_string(i + 1);
        r.cn = addresses[i];
        r.legacyExchangeDN = addresses[i];
        r.mail = addresses[i];
        r.recipientTypeDetails = "2147483648";
        recipients.push_back(std::move(r));
    }
    MessagingHome home;
    LabServer server(home, Reach::Local, kAdminPassword);
    WriteLabServer(server.File(), {});
    server.Serve();

    LabWindow window;
    Scan(DirectoryLdif(recipients), kAdminPassword, window);
    EXPECT_EQ(window.lists[0], Rows(out / "expected-ost.txt"));
    EXPECT_EQ(window.lists[1], Rows(out / "expected-nonost.txt"));
    EXPECT_EQ(window.lists[2], Rows(out / "expected-errors.txt"));
}

}  // namespace
