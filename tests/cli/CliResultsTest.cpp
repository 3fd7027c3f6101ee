// What a scheduled run of velmoran-scan leaves for an administrator and for monitoring: the exit
// status and the one line for a cause that filed every mailbox of one kind, the summary of a
// run that failed after a completed one, a cause for every mailbox of the hybrid demo
// organisation, and the changes since an earlier run. Child processes against a real slapd,
// the server database read locally or served over EWS by the Exchange emulator, and the Graph
// emulator serving the cloud.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "tests/cli/CliRun.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/GraphScanLab.h"
#include "tests/support/graph/TestGraph.h"
#include "tests/support/resolver/FakeDns.h"
#include "tools/orggen/OrgGen.h"

namespace {

using namespace velmoran;
using namespace velmoran::testing;
namespace fs = std::filesystem;

constexpr const char* kCsvReports[] = {"ost-users.csv", "non-ost-users.csv", "errors.csv"};

std::vector<std::string> FileLines(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(file) ? ReadFileBytes(file) : std::string());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The hybrid demo organisation (scripts/demo's seed, size and share of cloud mailboxes), as the
// generator writes it.
orggen::Options DemoOptions() {
    orggen::Options options;
    options.seed = 7;
    options.size = 300;
    options.server = kLabHost;
    options.remoteShare = 0.3;
    options.tenant = "velmorantest";
    return options;
}

// A generated organisation being served: its directory (slapd, its controller published), its
// own server read locally or over EWS, and the Graph emulator over its cloud.
class ServedOrganisation {
public:
    ServedOrganisation(const orggen::Options& options, Reach reach, FakeDns& dns,
                       ExchangeOptions exchange = {}, GraphOptions graph = {})
        : m_options(options) {
        std::string error;
        if (!orggen::Generate(options, m_out.Path(), error)) throw std::runtime_error(error);
        m_org = orggen::Build(options);
        dirserver::Options dirOptions;
        dirOptions.ldif = ReadFileBytes(m_out / "directory.ldif");
        m_directory.emplace(std::vector<dirserver::Recipient>{}, dirOptions);
        PublishDomainController(dns, m_directory->HostPort());
        m_server.emplace(m_home, reach, options.adminPassword, std::move(exchange));
        fs::copy_file(m_out / "servers" / "127.0.0.1.sqlite", m_server->File(),
                      fs::copy_options::overwrite_existing);
        m_server->Serve();
        if (options.remoteShare > 0) {
            graph.database = m_out / "cloud" / "server.sqlite";
            graph.usersJson = ReadFileBytes(m_out / "cloud" / "users.json");
            graph.tenantName = options.tenant + ".onmicrosoft.com";
            m_graphOptions = graph;
            m_graph.emplace(graph);
            m_graphEnvironment.emplace(*m_graph);
            if (m_server->Exchange())
                TrustBothEmulators(m_trust.Path(), *m_server->Exchange(), *m_graph);
        }
    }

    // The command line of a scan of it into `out`.
    std::vector<std::string> Args(const fs::path& passwordDir, const fs::path& out) const {
        return {"--server",        WideToAnsi(m_directory->HostPort()),
                "--user",          "VELMORAN\\administrator",
                "--password-file", PasswordFile(passwordDir, m_options.adminPassword).string(),
                "--output",        out.string()};
    }
    const fs::path& Generated() const { return m_out.Path(); }
    const orggen::Organisation& Org() const { return m_org; }
    const GraphOptions& Graph() const { return m_graphOptions; }
    TestExchange* Exchange() { return m_server->Exchange(); }

    // The rows the directory lists whose mailbox lives in Exchange Online.
    std::size_t CloudRows() const {
        std::size_t rows = 0;
        for (const auto& r : m_org.recipients) {
            rows += !r.group && r.cn && r.legacyDn && !r.hidden.value_or(false) && r.hasMailbox &&
                    m_org.mailboxes[r.mailbox].cloud != orggen::Cloud::None;
        }
        return rows;
    }

private:
    orggen::Options m_options;
    TempDir m_out;
    TempDir m_trust;
    orggen::Organisation m_org;
    MessagingHome m_home;
    std::optional<TestDirectory> m_directory;
    std::optional<LabServer> m_server;
    GraphOptions m_graphOptions;
    std::optional<TestGraph> m_graph;
    std::optional<GraphEnvironment> m_graphEnvironment;
};

class CliResultsTest : public GraphScanLabTest {
protected:
    FakeDns m_dns;
    TempDir m_dir;
};

// A whole path that failed is a completed run with mailboxes on Errors (4), never a success,
// and standard error and the summary say in one line what filed every mailbox of that kind.
TEST_F(CliResultsTest, AWholePathThatFailedExitsFourWithItsCauseInOneLine) {
    struct Case {
        const char* what;
        Reach reach;
        bool noConsent;        // the application may not read the mailboxes' folders
        std::string config;    // microsoft365.conf: "" none, "secret", or these bytes
        bool serverMalformed;  // every EWS answer for a mailbox of the server is not XML
        std::string kind;      // what the line counts
        std::string says;      // and its cause or fix
    };
    const Case cases[] = {
        {"no microsoft365.conf", Reach::Local, false, "", false, "cloud mailboxes",
         "microsoft365.conf does not exist"},
        {"a malformed microsoft365.conf", Reach::Local, false, "tenant velmorantest\n", false,
         "cloud mailboxes", "microsoft365.conf line 1"},
        {"an application that may not read the folders", Reach::Local, true, "secret", false,
         "cloud mailboxes", "Mail.Read"},
        {"a server whose every answer is not XML", Reach::Ews, false, "secret", true,
         "mailboxes of server 127.0.0.1", "EWS"},
    };
    orggen::Options options = DemoOptions();
    options.size = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExchangeOptions exchange;
        GraphOptions graph;
        graph.noConsent = c.noConsent;
        std::vector<std::string> localAddresses;
        if (c.serverMalformed) {
            const orggen::Organisation org = orggen::Build(options);
            for (const orggen::Mailbox& box : org.mailboxes) {
                if (box.cloud == orggen::Cloud::None) exchange.malformedFor.push_back(box.legacyDn);
            }
        }
        FakeDns dns;  // a name's first record is the one answered: one lab a record
        ServedOrganisation served(options, c.reach, dns, exchange, graph);
        M365ConfigHome config;
        if (c.config == "secret") {
            config.WriteSecretConfig(served.Graph());
        } else if (!c.config.empty()) {
            fs::create_directories(config.Path() / "velmoran");
            WriteFileBytes(config.Path() / "velmoran" / "microsoft365.conf", c.config);
        }
        const fs::path out = m_dir / ("out-" + std::to_string(&c - cases));
        const CliRun run = RunCli(served.Args(m_dir.Path(), out));
        EXPECT_EQ(run.status, 4) << run.output;
        const std::vector<std::string> lines = run.LinesStartingWith("velmoran-scan: ");
        std::vector<std::string> kindLines;
        for (const std::string& line : lines) {
            if (line.find(" could not be examined: ") != std::string::npos)
                kindLines.push_back(line);
        }
        ASSERT_EQ(kindLines.size(), 1u) << run.output;
        EXPECT_NE(kindLines[0].find(c.kind), std::string::npos) << kindLines[0];
        EXPECT_NE(kindLines[0].find(c.says), std::string::npos) << kindLines[0];
        const nlohmann::json summary = ReadJson(out / "summary.json");
        EXPECT_EQ(summary["exitStatus"], 4) << summary;
        EXPECT_EQ(summary["outcome"], "completed") << summary;
        ASSERT_EQ(summary["wholeKindFailures"].size(), 1u) << summary;
        EXPECT_EQ("velmoran-scan: " + summary["wholeKindFailures"][0].get<std::string>(),
                  kindLines[0]);
        if (c.kind == "cloud mailboxes") {
            EXPECT_EQ(kindLines[0].rfind("velmoran-scan: " + std::to_string(served.CloudRows()) +
                                             " cloud mailboxes could not be examined: ",
                                         0),
                      0u)
                << kindLines[0];
        }
    }
}

// The exit status of each way a run ends, and a run that failed after a completed one: its
// summary says failed and names the completed run the lists come from; the lists are untouched.
TEST_F(CliResultsTest, EachEndHasItsStatusAndAFailedRunKeepsTheCompletedRunsLists) {
    const fs::path out = m_dir / "reports";
    {
        Lab lab({{"ann", Box::Ost, ""}, {"bob", Box::NonOst, ""}, {"dee", Box::NoTop, ""}});
        FakeDns dns;
        PublishDomainController(dns, lab.Server());
        const std::string password = PasswordFile(m_dir.Path(), kAdminPassword).string();
        const std::vector<std::string> args = {"--server",        WideToAnsi(lab.Server()),
                                               "--user",          WideToAnsi(kAdminUser),
                                               "--password-file", password,
                                               "--output",        out.string()};
        // Every mailbox examined, "-Failed to open folder." among them: 0.
        const CliRun completed = RunCli(args);
        ASSERT_EQ(completed.status, 0) << completed.output;
        const nlohmann::json first = ReadJson(out / "summary.json");
        EXPECT_EQ(first["exitStatus"], 0);
        EXPECT_EQ(first["wholeKindFailures"], nlohmann::json::array());
        std::map<std::string, std::string> lists;
        for (const char* name : kCsvReports) lists[name] = ReadFileBytes(out / name);

        // The same folder, the password wrong: failed (1), the lists kept.
        const fs::path wrong = m_dir / "wrong";
        std::vector<std::string> failing = args;
        failing[5] = PasswordFile(wrong, "not-the-password").string();
        const CliRun failed = RunCli(failing);
        EXPECT_EQ(failed.status, 1) << failed.output;
        const nlohmann::json second = ReadJson(out / "summary.json");
        EXPECT_EQ(second["outcome"], "failed") << second;
        EXPECT_EQ(second["exitStatus"], 1) << second;
        EXPECT_EQ(second["reports"]["ofThisRun"], false) << second;
        EXPECT_EQ(second["reports"]["run"]["started"], first["started"]) << second;
        EXPECT_EQ(second["reports"]["run"]["ended"], first["ended"]) << second;
        EXPECT_EQ(second["reports"]["run"]["outcome"], "completed") << second;
        EXPECT_FALSE(second.contains("ostUsers")) << second;
        for (const char* name : kCsvReports) EXPECT_EQ(ReadFileBytes(out / name), lists[name]);
        const std::string page = ReadFileBytes(out / "summary.html");
        EXPECT_NE(page.find("This run wrote no lists."), std::string::npos);
        EXPECT_NE(page.find(first["started"].get<std::string>()), std::string::npos);

        // A second failure still names the completed run, not the failed one.
        EXPECT_EQ(RunCli(failing).status, 1);
        EXPECT_EQ(ReadJson(out / "summary.json")["reports"]["run"]["started"], first["started"]);
    }
    {
        // Some mailboxes on Errors: 4.
        Lab lab({{"ann", Box::Ost, ""}, {"fay", Box::NoAdminRight, ""}});
        FakeDns dns;
        PublishDomainController(dns, lab.Server());
        const CliRun run =
            RunCli({"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser),
                    "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(),
                    "--output", (m_dir / "errors").string()});
        EXPECT_EQ(run.status, 4) << run.output;
        // The server examined one mailbox: no cause filed all of its.
        EXPECT_TRUE(ReadJson(m_dir / "errors" / "summary.json")["wholeKindFailures"].empty());
    }
}

// The reports written over earlier ones keep those files' permissions; new ones, and the folder
// the run makes, are for the owner alone.
TEST_F(CliResultsTest, NewReportsAreTheOwnersAloneAndReplacedOnesKeepTheirMode) {
    Lab lab({{"ann", Box::Ost, ""}});
    PublishDomainController(m_dns, lab.Server());
    const fs::path out = m_dir / "reports";
    const std::vector<std::string> args = {
        "--server",        WideToAnsi(lab.Server()),
        "--user",          WideToAnsi(kAdminUser),
        "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(),
        "--output",        out.string()};
    ASSERT_EQ(RunCli(args).status, 0);
    EXPECT_EQ(ModeOf(out), 0700u);
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
    fs::permissions(out / "ost-users.csv", static_cast<fs::perms>(0640));
    fs::permissions(out / "summary.json", static_cast<fs::perms>(0644));
    fs::remove(out / "errors.csv");
    ASSERT_EQ(RunCli(args).status, 0);
    EXPECT_EQ(ModeOf(out / "ost-users.csv"), 0640u);
    EXPECT_EQ(ModeOf(out / "summary.json"), 0644u);
    EXPECT_EQ(ModeOf(out / "errors.csv"), 0600u);
    EXPECT_EQ(ModeOf(out / "non-ost-users.csv"), 0600u);
}

// Over EWS a mailbox the server will not let the account impersonate is read with delegate
// access, and its line says so; the others say impersonation.
TEST_F(CliResultsTest, EachMailboxLineNamesTheAccessThatReachedIt) {
    ExchangeOptions exchange;
    exchange.impersonationRefusalCode = "ErrorImpersonateUserDenied";
    exchange.impersonationRefusedFor = {LabDn("bob")};
    Lab lab({{"ann", Box::Ost, ""}, {"bob", Box::NonOst, ""}}, {}, Reach::Ews, exchange);
    FakeDns dns;
    PublishDomainController(dns, lab.Server());
    const fs::path out = m_dir / "reports";
    ASSERT_EQ(RunCli({"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser),
                      "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(),
                      "--output", out.string()})
                  .status,
              0);
    std::map<std::string, std::string> access;
    for (const nlohmann::json& line : ReadJsonLines(out / "mailboxes.jsonl"))
        access[line["legacyExchangeDN"]] =
            line["transport"].get<std::string>() + "/" + line["access"].get<std::string>();
    EXPECT_EQ(access, (std::map<std::string, std::string>{{LabDn("ann"), "ews/impersonation"},
                                                          {LabDn("bob"), "ews/delegate"}}));
    const nlohmann::json transports = ReadJson(out / "summary.json")["transports"];
    EXPECT_EQ(transports.size(), 2u) << transports;
}

// Which generator cause a record's cause is, by the words each server was set to give.
std::string GeneratorCause(const nlohmann::json& record) {
    const std::string row = record["row"];
    const nlohmann::json& cause = record["cause"];
    const std::string text = cause.is_object() && cause["text"].is_string() ? cause["text"] : "";
    const std::string code = cause.is_object() && cause["code"].is_string() ? cause["code"] : "";
    if (row.ends_with("  -Failed to get Root Container")) return "root-fails";
    if (row.ends_with("  -Failed to get Hierarchy Table")) return "hierarchy-fails";
    if (text.find("MailboxNotEnabledForRESTAPI") != std::string::npos) return "cloud-not-enabled";
    if (code.find("MAPI_E_NO_ACCESS") != std::string::npos) return "admin-refused";
    if (record["exchangeOnline"] == true) return "cloud-unknown";
    if (code.find("MAPI_E_NOT_FOUND") != std::string::npos) return "no-mailbox";
    return "unrecognised: " + code + " " + text;
}

class CliDemoTest : public CliResultsTest, public ::testing::WithParamInterface<Reach> {};

// mailboxes.jsonl over the hybrid demo organisation: a line for every row of the lists, with
// the directory's names and home; every error row carries the cause its server was set to
// give, and the summary counts the same number per cause as the generator.
TEST_P(CliDemoTest, EveryMailboxCarriesItsCauseAndTheCountsPerCauseAreTheGenerators) {
    ServedOrganisation served(DemoOptions(), GetParam(), m_dns);
    M365ConfigHome config;
    config.WriteSecretConfig(served.Graph());
    const fs::path out = m_dir / "reports";
    const CliRun run = RunCli(served.Args(m_dir.Path(), out));
    ASSERT_EQ(run.status, 4) << run.output;

    const std::vector<nlohmann::json> records = ReadJsonLines(out / "mailboxes.jsonl");
    const std::vector<std::string> errors = FileLines(served.Generated() / "expected-errors.txt");
    const std::vector<std::string> causes = FileLines(served.Generated() / "expected-causes.txt");
    ASSERT_EQ(errors.size(), causes.size());
    std::map<std::string, std::multiset<std::string>> expectedByRow;
    std::map<std::string, std::size_t> expectedCounts;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        expectedByRow[errors[i]].insert(causes[i]);
        ++expectedCounts[causes[i]];
    }
    std::map<std::string, std::size_t> rows;
    std::map<std::string, std::size_t> foundCounts;
    // The generator's cause of each summary cause, by the first record of that cause.
    std::map<std::string, std::string> generatorOf;
    for (const nlohmann::json& r : records) {
        ASSERT_TRUE(r.is_object());
        ++rows[r["list"]];
        if (r["list"] != "errors") {
            EXPECT_NE(r["transport"], nullptr) << r;
            continue;
        }
        const std::string cause = GeneratorCause(r);
        SCOPED_TRACE(r.dump());
        auto& expected = expectedByRow[r["row"]];
        ASSERT_EQ(expected.count(cause), 1u) << cause;
        expected.erase(expected.find(cause));
        ++foundCounts[cause];
        ASSERT_TRUE(r["cause"].is_object());
        EXPECT_TRUE(r["cause"]["text"].is_string() || r["cause"]["code"].is_string());
        // Where it lives, from the directory or the cloud.
        if (r["exchangeOnline"] == false && cause != "no-mailbox") {
            EXPECT_NE(r["homeMDB"].get<std::string>().find("CN=Mailbox Database 0"),
                      std::string::npos);
            EXPECT_NE(r["directoryDn"].get<std::string>().find(",ou=People,dc=velmoran,dc=test"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(foundCounts, expectedCounts);
    EXPECT_EQ(rows["ost"], FileLines(served.Generated() / "expected-ost.txt").size());
    EXPECT_EQ(rows["non-ost"], FileLines(served.Generated() / "expected-nonost.txt").size());
    EXPECT_EQ(rows["errors"], errors.size());

    // The summary's causes, each the count of one generator cause; all of them together the
    // error rows and the non-OST rows with a suffix.
    const nlohmann::json summary = ReadJson(out / "summary.json");
    std::size_t counted = 0;
    for (const nlohmann::json& c : summary["causes"]) {
        EXPECT_TRUE(c["fix"].is_string() && !c["fix"].get<std::string>().empty()) << c;
        counted += c["mailboxes"].get<std::size_t>();
    }
    std::size_t folderless = 0;
    for (const std::string& row : FileLines(served.Generated() / "expected-nonost.txt"))
        folderless += row.ends_with("  -Failed to open folder.");
    EXPECT_EQ(counted, errors.size() + folderless) << summary["causes"].dump(1);
    std::map<std::string, std::size_t> perLocation;
    for (const nlohmann::json& l : summary["locations"]) {
        perLocation[l["location"]] = l["ostUsers"].get<std::size_t>() +
                                     l["nonOstUsers"].get<std::size_t>() +
                                     l["errors"].get<std::size_t>();
    }
    EXPECT_GT(perLocation["127.0.0.1 / Mailbox Database 01"], 0u) << summary["locations"];
    EXPECT_GT(perLocation["127.0.0.1 / Mailbox Database 02"], 0u) << summary["locations"];
    EXPECT_EQ(perLocation["Exchange Online"], served.CloudRows()) << summary["locations"];
    std::size_t transported = 0;
    for (const nlohmann::json& t : summary["transports"])
        transported += t["mailboxes"].get<std::size_t>();
    EXPECT_EQ(transported, records.size());
}

INSTANTIATE_TEST_SUITE_P(BothTransports, CliDemoTest, ::testing::Values(Reach::Local, Reach::Ews),
                         [](const ::testing::TestParamInfo<Reach>& reach) {
                             return reach.param == Reach::Local ? "Local" : "Ews";
                         });

}  // namespace

namespace {

// The changes.jsonl lines as "change row" texts, sorted.
std::multiset<std::string> ChangeLines(const fs::path& file) {
    std::multiset<std::string> out;
    for (const nlohmann::json& line : ReadJsonLines(file))
        out.insert(line["change"].get<std::string>() + " " + line["row"].get<std::string>());
    return out;
}

std::multiset<std::string> Prefixed(const std::string& change,
                                    const std::vector<std::string>& rows) {
    std::multiset<std::string> out;
    for (const std::string& row : rows) out.insert(change + " " + row);
    return out;
}

// The rows of `more`'s lists that `fewer`'s lack (the organisations share their first
// recipients).
std::vector<std::string> ExtraRows(const fs::path& more, const fs::path& fewer) {
    std::vector<std::string> out;
    for (const char* list : {"expected-ost.txt", "expected-nonost.txt", "expected-errors.txt"}) {
        const std::vector<std::string> all = FileLines(more / list);
        const std::vector<std::string> shared = FileLines(fewer / list);
        std::multiset<std::string> left(shared.begin(), shared.end());
        for (const std::string& row : all) {
            const auto it = left.find(row);
            if (it != left.end()) {
                left.erase(it);
            } else {
                out.push_back(row);
            }
        }
    }
    return out;
}

}  // namespace

// --compare between two generated organisations, the larger one the smaller with some more
// recipients (the generator's first recipients do not depend on the size): exactly those
// mailboxes are new one way and gone the other, counted in the summary and in one printed line;
// the exit status is the scan's.
TEST_F(CliResultsTest, CompareGivesExactlyTheMailboxesTheOrganisationsDifferBy) {
    orggen::Options small = DemoOptions();
    small.remoteShare = 0;
    small.size = 40;
    orggen::Options large = small;
    large.size = 52;
    const auto scan = [&](const orggen::Options& options, const fs::path& out,
                          const std::optional<fs::path>& compare, const fs::path& generated) {
        FakeDns dns;
        ServedOrganisation served(options, Reach::Local, dns);
        std::vector<std::string> args = served.Args(m_dir.Path(), out);
        if (compare) {
            args.push_back("--compare");
            args.push_back(compare->string());
        }
        const CliRun run = RunCli(args);
        fs::create_directories(generated);
        for (const char* list : {"expected-ost.txt", "expected-nonost.txt", "expected-errors.txt"})
            fs::copy_file(served.Generated() / list, generated / list,
                          fs::copy_options::overwrite_existing);
        return run;
    };
    const fs::path smallGen = m_dir / "small-org", largeGen = m_dir / "large-org";
    ASSERT_EQ(scan(small, m_dir / "small", std::nullopt, smallGen).status, 4);
    const CliRun grown = scan(large, m_dir / "large", m_dir / "small", largeGen);
    ASSERT_EQ(grown.status, 4) << grown.output;
    const std::vector<std::string> extra = ExtraRows(largeGen, smallGen);
    ASSERT_GT(extra.size(), 3u);
    EXPECT_EQ(ChangeLines(m_dir / "large" / "changes.jsonl"), Prefixed("new", extra));
    const nlohmann::json summary = ReadJson(m_dir / "large" / "summary.json");
    EXPECT_EQ(summary["changes"]["new"], extra.size()) << summary["changes"];
    EXPECT_EQ(summary["changes"]["gone"], 0) << summary["changes"];
    EXPECT_EQ(summary["changes"]["comparedWith"], (m_dir / "small").string());
    EXPECT_EQ(summary["changes"]["run"]["started"],
              ReadJson(m_dir / "small" / "summary.json")["started"]);
    const std::vector<std::string> told = grown.LinesStartingWith(
        "velmoran-scan: changes since " + (m_dir / "small").string() + ": ");
    ASSERT_EQ(told.size(), 1u) << grown.output;
    EXPECT_NE(told[0].find(" " + std::to_string(extra.size()) + " new, 0 gone"), std::string::npos)
        << told[0];

    const CliRun shrunk = scan(small, m_dir / "again", m_dir / "large", smallGen);
    ASSERT_EQ(shrunk.status, 4) << shrunk.output;
    EXPECT_EQ(ChangeLines(m_dir / "again" / "changes.jsonl"), Prefixed("gone", extra));
    EXPECT_EQ(ReadJson(m_dir / "again" / "summary.json")["changes"]["gone"], extra.size());
}

// The mailboxes of one directory whose server changed between two runs: each state change once,
// by its kind; a mailbox whose state stayed is not named.
TEST_F(CliResultsTest, CompareNamesEachKindOfChange) {
    const std::vector<LabMailbox> before = {{"ann", Box::Ost, ""},
                                            {"bob", Box::NonOst, ""},
                                            {"cid", Box::NonOst, ""},
                                            {"dee", Box::Ost, ""},
                                            {"eve", Box::Ost, ""}};
    const std::vector<LabMailbox> after = {{"ann", Box::NonOst, ""},
                                           {"bob", Box::Ost, ""},
                                           {"cid", Box::NoAdminRight, ""},
                                           {"dee", Box::Ost, ""},
                                           {"eve", Box::Ost, ""}};
    Lab lab(before);
    FakeDns dns;
    PublishDomainController(dns, lab.Server());
    const std::string password = PasswordFile(m_dir.Path(), kAdminPassword).string();
    const auto args = [&](const fs::path& out) {
        return std::vector<std::string>{"--server",        WideToAnsi(lab.Server()),
                                        "--user",          WideToAnsi(kAdminUser),
                                        "--password-file", password,
                                        "--output",        out.string()};
    };
    ASSERT_EQ(RunCli(args(m_dir / "first")).status, 0);
    lab.RewriteServer(after, {});
    std::vector<std::string> second = args(m_dir / "second");
    second.insert(second.end(), {"--compare", (m_dir / "first").string()});
    const CliRun run = RunCli(second);
    // A mailbox newly on Errors makes the run's own status; the changes do not.
    ASSERT_EQ(run.status, 4) << run.output;
    EXPECT_EQ(
        ChangeLines(m_dir / "second" / "changes.jsonl"),
        (std::multiset<std::string>{"stopped-ost " + LabDn("ann"), "became-ost " + LabDn("bob"),
                                    "newly-fails " + LabDn("cid") + "  -Login failed."}));
    const nlohmann::json changes = ReadJson(m_dir / "second" / "summary.json")["changes"];
    EXPECT_EQ(changes["became-ost"], 1);
    EXPECT_EQ(changes["stopped-ost"], 1);
    EXPECT_EQ(changes["newly-fails"], 1);
    EXPECT_EQ(changes["new"], 0);
    EXPECT_EQ(changes["gone"], 0);

    // No change at all: exit 0, an empty changes.jsonl, and the line says so.
    lab.RewriteServer(before, {});
    std::vector<std::string> third = args(m_dir / "third");
    third.insert(third.end(), {"--compare", (m_dir / "first").string()});
    const CliRun same = RunCli(third);
    EXPECT_EQ(same.status, 0) << same.output;
    EXPECT_EQ(ReadFileBytes(m_dir / "third" / "changes.jsonl"), "");
    EXPECT_EQ(same.LinesStartingWith("velmoran-scan: changes since ").size(), 1u) << same.output;
}

// An earlier folder that is not an earlier run's, or whose mailboxes.jsonl is another
// program's, is a usage error that says so in one line and writes nothing.
TEST_F(CliResultsTest, AnEarlierFileThatIsNotARunsIsAClearErrorThatWritesNothing) {
    Lab lab({{"ann", Box::Ost, ""}});
    FakeDns dns;
    PublishDomainController(dns, lab.Server());
    const fs::path out = m_dir / "reports";
    fs::create_directories(out);
    WriteFileBytes(out / "ost-users.csv", "earlier\n");
    WriteFileBytes(out / "summary.json", "{\"outcome\": \"completed\"}\n");
    const std::map<std::string, std::string> earlier = FolderContent(out);
    const fs::path foreign = m_dir / "foreign", empty = m_dir / "empty", binary = m_dir / "binary";
    fs::create_directories(foreign);
    fs::create_directories(empty);
    fs::create_directories(binary);
    WriteFileBytes(foreign / "mailboxes.jsonl",
                   "{\"id\":\"x\",\"mail\":\"x@corp.test\",\"list\":\"ost\"}\n");
    WriteFileBytes(binary / "mailboxes.jsonl", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    struct Case {
        fs::path compare;
        std::string says;
    };
    for (const Case& c : {Case{empty, "cannot read the earlier run's"},
                          Case{m_dir / "missing", "cannot read the earlier run's"},
                          Case{foreign, "line 1: not a mailbox line of velmoran-scan's"},
                          Case{binary, "line 1: not a mailbox line of velmoran-scan's"}}) {
        SCOPED_TRACE(c.compare.string());
        const CliRun run =
            RunCli({"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser),
                    "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(),
                    "--output", out.string(), "--compare", c.compare.string()});
        EXPECT_EQ(run.status, 2) << run.output;
        const std::vector<std::string> lines = run.Lines();
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_EQ(lines[0].rfind("velmoran-scan: --compare: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(FolderContent(out), earlier);
    }
}
