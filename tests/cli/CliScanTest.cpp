// velmoran-scan run as a child process against a real slapd, the server database read locally
// or served over EWS by the Exchange emulator: its reports against what the window's Save
// writes for the same organisation, bad input, and a stop by SIGTERM in the middle of a scan.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com/WideString.h"
#include "report/ReportSave.h"
#include "scan/ScanThread.h"
#include "tests/cli/CliRun.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/MemoryProbe.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/exchange/TestExchange.h"
#include "tests/support/graph/TestGraph.h"
#include "tests/support/resolver/FakeDns.h"
#include "tools/process/Spawn.h"

namespace {

using namespace velmoran::testing;
namespace fs = std::filesystem;

constexpr const char* kReports[] = {"ost-users.csv", "non-ost-users.csv", "errors.csv"};

// The main window as Save sees it: the lists the worker routine filled, with their headings.
class SavingWindow : public CScanWindow {
public:
    std::u16string server, user, password;
    std::vector<std::u16string> headings[3];
    std::vector<std::u16string> items[3];
    bool columnsAdded = false;

    std::u16string GetDlgItemText(int id) override {
        return id == IDC_EDIT_SERVER ? server : id == IDC_EDIT_USER ? user : password;
    }
    bool ColumnsAdded() const override { return columnsAdded; }
    void SetColumnsAdded() override { columnsAdded = true; }
    void InsertColumn(int listId, const std::u16string& heading, int) override {
        headings[Index(listId)].insert(headings[Index(listId)].begin(), heading);
    }
    void DeleteAllItems(int listId) override { items[Index(listId)].clear(); }
    void InsertItems(int listId, const std::vector<std::u16string>& entries) override {
        items[Index(listId)].insert(items[Index(listId)].end(), entries.begin(), entries.end());
    }
    void PostCloseToProgress() override {}
    static int Index(int listId) {
        return listId == IDC_LIST_OST ? 0 : listId == IDC_LIST_NONOST ? 1 : 2;
    }
};

class WindowList : public ListSource {
public:
    WindowList(const std::vector<std::u16string>& headings,
               const std::vector<std::u16string>& items)
        : m_headings(headings), m_items(items) {}
    int ColumnCount() const override { return static_cast<int>(m_headings.size()); }
    std::optional<std::u16string> ColumnHeading(int column) const override {
        return m_headings.at(static_cast<std::size_t>(column));
    }
    int ItemCount() const override { return static_cast<int>(m_items.size()); }
    std::u16string_view ItemText(int item, int column) const override {
        return column == 0 ? std::u16string_view(m_items.at(static_cast<std::size_t>(item)))
                           : std::u16string_view();
    }

private:
    const std::vector<std::u16string>& m_headings;
    const std::vector<std::u16string>& m_items;
};

// The date of a report's second line, so that the window's Save can be given the same time.
std::tm ReportDate(const std::string& report) {
    const std::string marker = "Creation Date\\Time   :";
    const std::size_t at = report.find(marker);
    std::tm date{};
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return date;
    const char* end = strptime(report.c_str() + at + marker.size(), "%d/%m/%Y %H:%M:%S", &date);
    EXPECT_NE(end, nullptr);
    return date;
}

// Every kind of mailbox the lists tell apart.
const std::vector<LabMailbox> kEveryKind = {
    {"ann", Box::Ost, ""},           {"bob", Box::NonOst, ""},
    {"cid", Box::TopLater, ""},      {"dee", Box::NoTop, ""},
    {"eve", Box::CasedTop, ""},      {"fay", Box::NoAdminRight, ""},
    {"gus", Box::RootFails, ""},     {"hal", Box::HierarchyFails, ""},
    {"ivy", Box::NoSuchMailbox, ""}, {"joe", Box::Ost, "/o=Velmoran/cn=Recipients/cn=Joe, \"Jr\""},
    {"kim", Box::BlankTop, ""},
};

class CliScanTest : public ScanLabTest {
protected:
    FakeDns m_dns;
    TempDir m_dir;
};

class CliReachTest : public CliScanTest, public ::testing::WithParamInterface<Reach> {};

// The three reports are the bytes the window's Save writes for the lists the worker routine
// fills from the same organisation, date line included when Save is given the command's time;
// the summary and the JSON lines tell the same lists.
TEST_P(CliReachTest, ReportsAreTheBytesTheWindowsSaveWrites) {
    Lab lab(kEveryKind, {}, GetParam());
    PublishDomainController(m_dns, lab.Server());
    const fs::path out = m_dir / "reports";
    const CliRun run =
        RunCli({"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser),
                "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(), "--output",
                out.string(), "--format", "jsonl", "--verbose"});
    // Every mailbox examined, some of them on Errors.
    ASSERT_EQ(run.status, 4) << run.output;
    EXPECT_EQ(ProfileNames(), std::vector<std::string>{});
    // The trace: every step, and over EWS every request with its status and time; never the
    // password or a header that carries it.
    for (const char* step : {"step: Checking the credentials", "step: Logging on to Exchange",
                             "step: Examining mailboxes (the step before took ", "step: Finished"})
        EXPECT_NE(run.output.find(step), std::string::npos) << step << "\n" << run.output;
    if (GetParam() == Reach::Ews) {
        EXPECT_TRUE(std::regex_search(
            run.output,
            std::regex(R"(velmoran-scan: POST https://\S+/EWS/Exchange\.asmx 200 \(\d+ ms\))")))
            << run.output;
    }
    for (const char* secret : {kAdminPassword, "Authorization", "Basic "})
        EXPECT_EQ(run.output.find(secret), std::string::npos) << secret << "\n" << run.output;

    SavingWindow window;
    window.server = lab.Server();
    window.user = kAdminUser;
    window.password = kAdminPasswordW;
    ScanThreadProc(&window);
    ASSERT_EQ(m_boxes.Messages().size(), 0u);
    const std::tm date = ReportDate(ReadFileBytes(out / kReports[0]));
    ScriptedSaveDialog dialog;
    CReportSaveCommand save;
    std::size_t entries = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kReports[i]);
        const fs::path saved = m_dir / ("saved-" + std::string(kReports[i]));
        dialog.SetNextFileName(AnsiToWide(saved.string()));
        save.Run(WindowList(window.headings[i], window.items[i]), u"List",
                 [date] { return std::optional<std::tm>(date); });
        EXPECT_EQ(ReadFileBytes(out / kReports[i]), ReadFileBytes(saved));
        entries += window.items[i].size();
    }
    EXPECT_EQ(window.items[0].size(), 3u);  // ann, cid and joe, whose name holds a comma and quotes
    EXPECT_EQ(window.items[2].size(), 4u);  // fay, gus, hal, ivy

    const nlohmann::json summary = ReadJson(out / "summary.json");
    EXPECT_EQ(summary["outcome"], "completed") << summary;
    EXPECT_EQ(summary["exitStatus"], 4) << summary;
    EXPECT_EQ(summary["ostUsers"], 3) << summary;
    EXPECT_EQ(summary["errors"], 4) << summary;
    EXPECT_TRUE(summary["reason"].is_null()) << summary;
    EXPECT_EQ(summary["reports"]["ofThisRun"], true) << summary;
    // One line a mailbox, each with its row as the lists hold it.
    const std::vector<nlohmann::json> lines = ReadJsonLines(out / "mailboxes.jsonl");
    ASSERT_EQ(lines.size(), entries);
    std::map<std::string, nlohmann::json> byName;
    for (const nlohmann::json& line : lines) byName[line["legacyExchangeDN"]] = line;
    const nlohmann::json& fay = byName[LabDn("fay")];
    EXPECT_EQ(fay["list"], "errors");
    EXPECT_EQ(fay["row"], LabDn("fay") + "  -Login failed.");
    EXPECT_EQ(fay["reason"], "Login failed.");
    // The server's refusal, in its words or the platform's code.
    EXPECT_TRUE(fay["cause"].is_object()) << fay;
    EXPECT_NE(fay["cause"]["code"].get<std::string>().find("0x80070005"), std::string::npos) << fay;
    EXPECT_EQ(fay["transport"], GetParam() == Reach::Local ? "emulated" : "ews") << fay;
    const nlohmann::json& ann = byName[LabDn("ann")];
    EXPECT_EQ(ann["list"], "ost");
    EXPECT_EQ(ann["row"], LabDn("ann"));
    EXPECT_TRUE(ann["cause"].is_null()) << ann;
    EXPECT_EQ(ann["access"], GetParam() == Reach::Local ? "admin right" : "impersonation") << ann;
    EXPECT_EQ(byName[LabDn("dee")]["row"], LabDn("dee") + "  -Failed to open folder.");
    EXPECT_TRUE(byName[LabDn("dee")]["cause"].is_object());
    // Nothing of the run's own is left beside the reports; the folder and the new reports are
    // for their owner alone.
    EXPECT_EQ(FolderContent(out).size(), 6u);
    EXPECT_EQ(ModeOf(out), 0700u);
    for (const auto& entry : fs::directory_iterator(out)) {
        EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
    }
}

// What a run leaves in memory of the typed password: velmoran-scan as built with a probe that,
// once the run is over, reads its own writable mappings (/proc/self/maps, /proc/self/mem) for the
// password as read (UTF-8), as the window's fields hold it (UTF-16) and as Basic would carry it.
TEST_P(CliReachTest, NoPasswordIsLeftInMemoryAfterARun) {
    if (!velmoran::testing::kProbeApplies)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks";
    Lab lab(kEveryKind, {}, GetParam());
    PublishDomainController(m_dns, lab.Server());
    const std::string password = kAdminPassword;
    const std::string user = WideToAnsi(kAdminUser);
    const fs::path needles = m_dir / "needles";
    WriteProbeNeedles(needles, {{"password", password},
                                {"password-utf16", Utf16Le(password)},
                                {"basic", Base64UrlPrefix(user + ":" + password).substr(0, 16)}});
    velmoran::process::ChildSetup setup;
    setup.log = m_dir / "probe.log";
    setup.dieWithParent = true;
    setup.environment =
        velmoran::process::EnvironmentWith({"VELMORAN_MEMORY_PROBE=" + needles.string()});
    const int status = velmoran::process::WaitForExit(velmoran::process::Spawn(
        {std::string(std::getenv("VELMORAN_BINARY_DIR")) + "/bin/velmoran-scan-memory-probe",
         "--server", WideToAnsi(lab.Server()), "--user", user, "--password-file",
         PasswordFile(m_dir.Path(), password).string(), "--output", (m_dir / "out").string()},
        setup));
    const std::string log = ReadFileBytes(m_dir / "probe.log");
    ASSERT_EQ(status, 4) << log;  // every kind of mailbox: some on Errors
    const ProbeResult probe = ReadProbeOutput(log);
    ASSERT_TRUE(probe.probed) << log;
    EXPECT_EQ(probe.found, std::vector<std::string>{}) << log;
}

// A hybrid whose typed server hands a mailbox to Exchange Online, without the Microsoft 365
// settings: the row is "Login failed." in the reports as ever, and standard error and the
// summary say what the first such row lacked (the settings file to create).
TEST_F(CliScanTest, TheFirstLoginFailureCauseIsToldAndSummarised) {
    ExchangeOptions exchange;
    exchange.redirectAddrFor = {{LabDn("moved"), "moved@velmorantest.mail.onmicrosoft.com"}};
    Lab lab({{"ann", Box::Ost, ""}, {"moved", Box::NoSuchMailbox, ""}}, {}, Reach::Ews, exchange);
    PublishDomainController(m_dns, lab.Server());
    M365ConfigHome config;  // none written
    const fs::path out = m_dir / "reports";
    const CliRun run = RunCli(
        {"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser), "--password-file",
         PasswordFile(m_dir.Path(), kAdminPassword).string(), "--output", out.string()});
    ASSERT_EQ(run.status, 4) << run.output;
    const std::string told = "velmoran-scan: first mailbox filed \"Login failed.\": ";
    std::vector<std::string> lines;
    for (const std::string& line : run.Lines()) {
        if (line.rfind(told, 0) == 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << run.output;
    EXPECT_NE(lines[0].find("microsoft365.conf"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("moved@velmorantest.mail.onmicrosoft.com"), std::string::npos);

    const std::string summary = ReadFileBytes(out / "summary.json");
    const std::size_t field = summary.find("\"firstLoginFailure\": \"");
    ASSERT_NE(field, std::string::npos) << summary;
    EXPECT_NE(summary.find("microsoft365.conf", field), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"outcome\": \"completed\""), std::string::npos) << summary;
    const std::string errors = ReadFileBytes(out / "errors.csv");
    EXPECT_NE(errors.find(LabDn("moved") + "  -Login failed."), std::string::npos) << errors;
    EXPECT_EQ(errors.find("microsoft365"), std::string::npos) << errors;
}

// The Exchange server goes after two mailboxes: the run is incomplete, and summary.json counts
// the two examined and names the three that were not, in the directory's order.
TEST_F(CliScanTest, AServerGoneIsSummarisedWithWhatWasNotExamined) {
    setenv("VELMORAN_EWS_IN_FLIGHT", "1", 1);  // so that the server goes at a known mailbox
    ExchangeOptions exchange;
    exchange.vanishAfter = 4;  // the logon's two requests, then two mailboxes
    Lab lab({{"m0", Box::Ost, ""},
             {"m1", Box::Ost, ""},
             {"m2", Box::Ost, ""},
             {"m3", Box::Ost, ""},
             {"m4", Box::Ost, ""}},
            {}, Reach::Ews, exchange);
    PublishDomainController(m_dns, lab.Server());
    const fs::path out = m_dir / "reports";
    const CliRun run =
        RunCli({"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser),
                "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(), "--output",
                out.string(), "--keep-partial"});
    unsetenv("VELMORAN_EWS_IN_FLIGHT");
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("3 of 5 mailboxes were not examined (the first: " + LabDn("m2")),
              std::string::npos)
        << run.output;
    const nlohmann::json summary = ReadJson(out / "summary.json");
    EXPECT_EQ(summary["outcome"], "incomplete") << summary;
    EXPECT_EQ(summary["mailboxesExamined"], 2) << summary;
    EXPECT_EQ(summary["mailboxesNotExamined"], 3) << summary;
    EXPECT_EQ(summary["notExamined"],
              nlohmann::json::array({LabDn("m2"), LabDn("m3"), LabDn("m4")}))
        << summary;
    EXPECT_EQ(summary["ostUsers"], 2) << summary;
}

INSTANTIATE_TEST_SUITE_P(BothTransports, CliReachTest, ::testing::Values(Reach::Local, Reach::Ews),
                         [](const ::testing::TestParamInfo<Reach>& reach) {
                             return reach.param == Reach::Local ? "Local" : "Ews";
                         });

// Each bad input ends with one line that says what is wrong and the status for it, and the
// reports of an earlier run stay as they were, with nothing added beside them.
TEST_F(CliScanTest, BadInputSaysWhatIsWrongInOneLineAndLeavesTheEarlierReports) {
    Lab lab({{"ann", Box::Ost, ""}});
    PublishDomainController(m_dns, lab.Server());
    const fs::path out = m_dir / "reports";
    fs::create_directories(out);
    for (const char* name : kReports) WriteFileBytes(out / name, std::string("earlier ") + name);
    WriteFileBytes(out / "summary.json", "{}\n");
    const std::map<std::string, std::string> earlier = FolderContent(out);
    WriteFileBytes(m_dir / "a-file", "");

    const std::string server = WideToAnsi(lab.Server());
    const std::string user = WideToAnsi(kAdminUser);
    const std::string good = PasswordFile(m_dir.Path(), kAdminPassword).string();
    const std::string open = PasswordFile(m_dir.Path(), kAdminPassword, 0644).string();
    const fs::path wrongDir = m_dir / "wrong";
    const std::string wrong = PasswordFile(wrongDir, "not-the-password").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"unknown option",
         {"--server", server, "--user", user, "--password-file", good, "--output", out.string(),
          "--frobnicate"},
         2,
         "unknown option '--frobnicate'"},
        {"an option with a line break, which must not split the one-line error",
         {"--server", server, "--user", user, "--password-file", good, "--output", out.string(),
          "--frob\nnicate"},
         2,
         "unknown option '--frob\\x0anicate'"},
        {"password as an argument",
         {"--server", server, "--user", user, "--password", "Secret-1", "--output", out.string()},
         2,
         "never taken on the command line"},
        {"an option where the user goes",
         {"--server", server, "--user", "--password=Secret-1", "--output", out.string()},
         2,
         "option --user needs a value, not the option '--password'"},
        {"missing server",
         {"--user", user, "--password-file", good, "--output", out.string()},
         2,
         "no server given"},
        {"password file open to others",
         {"--server", server, "--user", user, "--password-file", open, "--output", out.string()},
         2,
         "is open to other users (mode 0644)"},
        {"output folder that cannot be written",
         {"--server", server, "--user", user, "--password-file", good, "--output",
          (m_dir / "a-file" / "reports").string()},
         2,
         "cannot make the output folder"},
        {"unknown domain",
         {"--server", server, "--user", "NOWHERE\\administrator", "--password-file", good,
          "--output", out.string()},
         1,
         "velmoran-scan: Invalid domain name. ("},
        {"no password, on a directory that is not Active Directory",
         {"--server", server, "--user", user, "--output", out.string()},
         1,
         ": no password given, and the directory is not Active Directory"},
        {"wrong password",
         {"--server", server, "--user", user, "--password-file", wrong, "--output", out.string()},
         1,
         "velmoran-scan: Invalid credentials. ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        const std::vector<std::string> lines = run.Lines();
        ASSERT_EQ(lines.size(), 1u) << run.output;
        // Written to a log, not a terminal: the line says when.
        EXPECT_TRUE(std::regex_search(run.output, kStamp)) << run.output;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        std::map<std::string, std::string> now = FolderContent(out);
        if (c.status == 1) {
            // A run that failed says so in its own summary, beside the lists it left alone.
            const nlohmann::json summary = ReadJson(out / "summary.json");
            EXPECT_EQ(summary["outcome"], "failed") << summary;
            EXPECT_EQ(summary["exitStatus"], 1) << summary;
            ASSERT_TRUE(summary["reason"].is_string()) << summary;
            EXPECT_NE(lines[0].find(summary["reason"].get<std::string>()), std::string::npos)
                << summary;
            EXPECT_EQ(summary["reports"]["ofThisRun"], false) << summary;
            EXPECT_FALSE(summary.contains("ostUsers")) << summary;
            EXPECT_TRUE(now.erase("summary.html"));
            now["summary.json"] = earlier.at("summary.json");
        }
        EXPECT_EQ(now, earlier);
    }
    EXPECT_EQ(ProfileNames(), std::vector<std::string>{});
}

// A profile of the default name left behind (a run that was killed): the command takes a name
// of its own for this run, where the window would ask, completes, and deletes only its own.
TEST_F(CliScanTest, ATakenProfileNameIsAnsweredWithTheRunsOwn) {
    Lab lab({{"ann", Box::Ost, ""}});
    PublishDomainController(m_dns, lab.Server());
    MakeProfile("TempAdmin1");
    const CliRun run =
        RunCli({"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser),
                "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(), "--output",
                (m_dir / "reports").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("the temporary profile name TempAdmin1 is taken; using TempAdmin1-"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(ProfileNames(), std::vector<std::string>{"TempAdmin1"});
    EXPECT_NE(ReadFileBytes(m_dir / "reports" / "ost-users.csv").find(LabDn("ann")),
              std::string::npos);
}

// --help and --version (and -h, -V) answer on standard output with status 0, before anything
// needs a display; the version is the product's. (The window takes no options at all: started
// with arguments it behaves as without them, which the window's own entry test holds.)
TEST_F(CliScanTest, HelpAndVersion) {
    const std::string binaries = std::string(std::getenv("VELMORAN_BINARY_DIR")) + "/bin/";
    for (const char* program : {"velmoran-scan"}) {
        for (const char* option : {"--version", "-V"}) {
            const TempDir dir;
            velmoran::process::ChildSetup setup;
            setup.log = dir / "stdout";
            setup.dieWithParent = true;
            const int status = velmoran::process::WaitForExit(
                velmoran::process::Spawn({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                          "QT_QPA_PLATFORM=xcb", binaries + program, option},
                                         setup));
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ReadFileBytes(dir / "stdout"), std::string(program) + " 9.9.0.1\n");
        }
    }
    for (const char* option : {"--help", "-h"}) {
        const CliRun help = RunCli({option});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.output.find("--password-file FILE"), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("velmoran-scan(1)"), std::string::npos) << help.output;
        // Every exit status a scheduled run can end with is told.
        for (const char* status :
             {"  0  completed", "  1  failed", "  2  usage error", "  3  stopped",
              "  4  completed, but some mailboxes are on Errors"})
            EXPECT_NE(help.output.find(status), std::string::npos) << status;
    }
}

// The program reaches no widget: the scan runs where no display exists.
TEST_F(CliScanTest, LinksNoQtWidgets) {
    const TempDir dir;
    const int status =
        std::system(("ldd " + CliProgram() + " > " + (dir / "ldd").string()).c_str());
    ASSERT_EQ(status, 0);
    const std::string libraries = ReadFileBytes(dir / "ldd");
    EXPECT_EQ(libraries.find("Qt6Widgets"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("Qt6Gui"), std::string::npos) << libraries;
}

// SIGTERM while thousands of mailboxes are examined (the emulator answering slowly over EWS):
// the program ends within seconds with status 3, deletes its temporary profile and leaves the
// earlier reports as they were; --keep-partial writes the lists of the stopped run instead.
TEST_F(CliScanTest, SigtermStopsTheScanWithinSeconds) {
    std::vector<LabMailbox> boxes;
    std::vector<velmoran::dirserver::Recipient> recipients;
    for (int i = 0; i < 3000; ++i) {
        boxes.push_back({"user" + std::to_string(i), i % 3 == 0 ? Box::NonOst : Box::Ost, ""});
        recipients.push_back(Mailbox(boxes.back().account));
    }
    MessagingHome home;
    TestDirectory directory(recipients);
    PublishDomainController(m_dns, directory.HostPort());
    const fs::path database = home.Path() / "exchange" / "server.sqlite";
    fs::create_directories(database.parent_path());
    WriteLabServer(database, boxes);
    ExchangeOptions options;
    options.database = database;
    options.basicPasswords = {{kAdminAccount, kAdminPassword}};
    options.delayMs = 20;
    TestExchange exchange(options);
    const ExchangeEnvironment environment(exchange);

    for (const bool keepPartial : {false, true}) {
        SCOPED_TRACE(keepPartial ? "--keep-partial" : "without --keep-partial");
        const fs::path out = m_dir / (keepPartial ? "partial" : "kept");
        fs::create_directories(out);
        WriteFileBytes(out / "ost-users.csv", "earlier\n");
        const std::map<std::string, std::string> earlier = FolderContent(out);
        const fs::path log = m_dir / (keepPartial ? "partial.log" : "kept.log");
        std::vector<std::string> args = {
            "--server",        WideToAnsi(directory.HostPort()),
            "--user",          WideToAnsi(kAdminUser),
            "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string(),
            "--output",        out.string()};
        if (keepPartial) args.push_back("--keep-partial");
        const pid_t pid = StartCli(args, log);
        ASSERT_GT(pid, 0);
        // The line that opens the mailbox step.
        const auto began = std::chrono::steady_clock::now();
        while ((!fs::exists(log) ||
                ReadFileBytes(log).find("Examining mailboxes") == std::string::npos) &&
               std::chrono::steady_clock::now() - began < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(ReadFileBytes(log).find("Examining mailboxes"), std::string::npos)
            << ReadFileBytes(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        const auto signalled = std::chrono::steady_clock::now();
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - signalled < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "still running 20 s after SIGTERM\n" << ReadFileBytes(log);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
        ASSERT_TRUE(WIFEXITED(status)) << ReadFileBytes(log);
        EXPECT_EQ(WEXITSTATUS(status), 3) << ReadFileBytes(log);
        EXPECT_EQ(ProfileNames(), std::vector<std::string>{});
        if (!keepPartial) {
            // The lists as they were, and a summary of this run that says it wrote none.
            std::map<std::string, std::string> now = FolderContent(out);
            const nlohmann::json summary = ReadJson(out / "summary.json");
            EXPECT_EQ(summary["outcome"], "stopped") << summary;
            EXPECT_EQ(summary["reports"]["ofThisRun"], false) << summary;
            now.erase("summary.json");
            now.erase("summary.html");
            EXPECT_EQ(now, earlier);
            continue;
        }
        const std::string summary = ReadFileBytes(out / "summary.json");
        EXPECT_NE(summary.find("\"outcome\": \"stopped\""), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"reason\": \"stopped by SIGTERM\""), std::string::npos) << summary;
        const std::string ost = ReadFileBytes(out / "ost-users.csv");
        const auto rows = std::count(ost.begin(), ost.end(), '\n');
        EXPECT_GT(rows, 3);     // the header lines and some entries
        EXPECT_LT(rows, 2003);  // not all of them
    }
}

}  // namespace
