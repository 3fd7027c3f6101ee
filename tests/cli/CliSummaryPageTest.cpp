// velmoran-scan's summary.html in a real browser: Debian's chromium, headless, loads the file
// from disk and the test reads what it rendered (the DOM after parsing), the chart's bars, a
// screenshot in the light and in the dark theme, and a printout.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "tests/cli/CliRun.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/resolver/FakeDns.h"

namespace {

using namespace velmoran::testing;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kScriptName = "<script>alert(1)</script>";

// Runs chromium headless on `page` with `extra` flags, standard output to `out`; a fresh
// profile each time, nothing fetched, no sandbox only where the sandbox cannot run (as root).
int Chromium(const fs::path& page, const std::vector<std::string>& extra, const fs::path& out,
             const fs::path& work) {
    const fs::path profile = work / ("profile-" + std::to_string(std::rand()));
    std::string command = std::string(kChromium) +
                          " --headless --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update"
                          " --disable-sync --user-data-dir='" +
                          profile.string() + "'";
    if (::geteuid() == 0) command += " --no-sandbox";
    for (const std::string& flag : extra) command += " '" + flag + "'";
    command += " 'file://" + page.string() + "' >'" + out.string() + "' 2>'" +
               (work / "chromium.log").string() + "'";
    return std::system(command.c_str());
}

// The colour of one pixel of a PNG, as ImageMagick names it ("srgb(255,255,255)").
std::string Pixel(const fs::path& png, int x, int y) {
    const fs::path out = png.string() + ".pixel";
    const std::string command = "convert '" + png.string() + "' -format '%[pixel:p{" +
                                std::to_string(x) + "," + std::to_string(y) + "}]' info: >'" +
                                out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "";
    return ReadFileBytes(out);
}

// The sum of the three channels of an ImageMagick colour.
int Brightness(const std::string& colour) {
    std::smatch m;
    static const std::regex rgb(R"(\((\d+),(\d+),(\d+))");
    if (!std::regex_search(colour, m, rgb)) {
        if (colour == "white") return 765;
        if (colour == "black") return 0;
        return -1;
    }
    return std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]);
}

class CliSummaryPageTest : public ScanLabTest {
protected:
    void SetUp() override {
        ScanLabTest::SetUp();
        if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (scripts/setup)";
    }
    TempDir m_dir;
};

// The page shows the summary's totals and a bar per location whose parts are the location's
// counts, a mailbox named as markup as text, and stays readable in the dark theme and on paper.
TEST_F(CliSummaryPageTest, TheBrowserShowsTheSummarysFiguresAndNamesAsText) {
    Lab lab({{"ann", Box::Ost, ""},
             {"bob", Box::NonOst, ""},
             {"cid", Box::Ost, ""},
             {"fay", Box::NoAdminRight, ""},
             {"evil", Box::NoAdminRight, "/o=Velmoran/cn=Recipients/cn=" + kScriptName}});
    FakeDns dns;
    PublishDomainController(dns, lab.Server());
    const fs::path out = m_dir / "reports";
    const CliRun run = RunCli(
        {"--server", WideToAnsi(lab.Server()), "--user", WideToAnsi(kAdminUser), "--password-file",
         PasswordFile(m_dir.Path(), kAdminPassword).string(), "--output", out.string()});
    ASSERT_EQ(run.status, 4) << run.output;
    const nlohmann::json summary = ReadJson(out / "summary.json");
    const fs::path page = out / "summary.html";
    const std::string source = ReadFileBytes(page);
    // Nothing from elsewhere, nothing that runs.
    for (const char* absent : {"<script", "src=", "href=", "@import", "url("})
        EXPECT_EQ(source.find(absent), std::string::npos) << absent;

    const fs::path dom = m_dir / "dom.html";
    ASSERT_EQ(Chromium(page, {"--dump-dom"}, dom, m_dir.Path()), 0)
        << ReadFileBytes(m_dir / "chromium.log");
    const std::string rendered = ReadFileBytes(dom);
    ASSERT_NE(rendered.find("<body>"), std::string::npos) << rendered;
    // The name is text in the page, never an element.
    EXPECT_EQ(rendered.find("<script"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("cn=&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

    for (const char* field : {"ostUsers", "nonOstUsers", "errors", "mailboxesListed"}) {
        SCOPED_TRACE(field);
        const std::string cell = "id=\"total-" + std::string(field) + "\">" +
                                 std::to_string(summary[field].get<int>()) + "</td>";
        EXPECT_NE(rendered.find(cell), std::string::npos) << rendered;
    }
    // One bar per location, its parts the location's counts and their widths in proportion.
    ASSERT_EQ(summary["locations"].size(), 1u) << summary["locations"];
    const nlohmann::json& where = summary["locations"][0];
    std::map<std::string, int> counts, widths;
    static const std::regex bar(
        R"re(<rect class="(ost|nonost|errors)" data-count="(\d+)" x="\d+" y="\d+" width="(\d+)")re");
    for (auto it = std::sregex_iterator(rendered.begin(), rendered.end(), bar);
         it != std::sregex_iterator(); ++it) {
        counts[(*it)[1]] += std::stoi((*it)[2]);
        widths[(*it)[1]] += std::stoi((*it)[3]);
    }
    EXPECT_EQ(counts["ost"], where["ostUsers"].get<int>());
    EXPECT_EQ(counts["nonost"], where["nonOstUsers"].get<int>());
    EXPECT_EQ(counts["errors"], where["errors"].get<int>());
    EXPECT_GT(widths["ost"], 0);
    EXPECT_EQ(widths["ost"] * where["errors"].get<int>(),
              widths["errors"] * where["ostUsers"].get<int>());
    // The top cause, with what to do (a text without markup characters).
    EXPECT_NE(rendered.find(summary["causes"][0]["fix"].get<std::string>()), std::string::npos)
        << rendered;

    // Light by default, dark in a dark desktop theme; the screenshots are kept with the build.
    const fs::path shots = fs::path(std::getenv("VELMORAN_BINARY_DIR")) / "test-output";
    fs::create_directories(shots);
    const fs::path light = shots / "summary-light.png", dark = shots / "summary-dark.png";
    ASSERT_EQ(Chromium(page, {"--window-size=1000,900", "--screenshot=" + light.string()},
                       m_dir / "light.out", m_dir.Path()),
              0);
    ASSERT_EQ(
        Chromium(page,
                 {"--window-size=1000,900", "--force-dark-mode", "--screenshot=" + dark.string()},
                 m_dir / "dark.out", m_dir.Path()),
        0);
    EXPECT_GT(Brightness(Pixel(light, 3, 3)), 600) << Pixel(light, 3, 3);
    const int darkBackground = Brightness(Pixel(dark, 3, 3));
    EXPECT_GE(darkBackground, 0);
    EXPECT_LT(darkBackground, 200) << Pixel(dark, 3, 3);
    // And on paper.
    const fs::path pdf = shots / "summary.pdf";
    ASSERT_EQ(Chromium(page, {"--print-to-pdf=" + pdf.string(), "--no-pdf-header-footer"},
                       m_dir / "pdf.out", m_dir.Path()),
              0);
    EXPECT_EQ(ReadFileBytes(pdf).rfind("%PDF", 0), 0u);
}

// With --compare, the page shows the counts of each kind of change and names the changed
// mailboxes, as summary.json counts them.
TEST_F(CliSummaryPageTest, TheBrowserShowsTheChangesSinceTheEarlierRun) {
    Lab lab({{"ann", Box::Ost, ""}, {"bob", Box::NonOst, ""}, {"cid", Box::Ost, ""}});
    FakeDns dns;
    PublishDomainController(dns, lab.Server());
    const std::vector<std::string> args = {
        "--server",        WideToAnsi(lab.Server()),
        "--user",          WideToAnsi(kAdminUser),
        "--password-file", PasswordFile(m_dir.Path(), kAdminPassword).string()};
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--output", (m_dir / "first").string()});
    ASSERT_EQ(RunCli(first).status, 0);
    lab.RewriteServer({{"ann", Box::NonOst, ""}, {"bob", Box::Ost, ""}, {"cid", Box::Ost, ""}}, {});
    std::vector<std::string> second = args;
    second.insert(second.end(), {"--output", (m_dir / "second").string(), "--compare",
                                 (m_dir / "first").string()});
    ASSERT_EQ(RunCli(second).status, 0);
    const nlohmann::json changes = ReadJson(m_dir / "second" / "summary.json")["changes"];

    const fs::path dom = m_dir / "dom.html";
    ASSERT_EQ(Chromium(m_dir / "second" / "summary.html", {"--dump-dom"}, dom, m_dir.Path()), 0)
        << ReadFileBytes(m_dir / "chromium.log");
    const std::string rendered = ReadFileBytes(dom);
    for (const char* kind : {"became-ost", "stopped-ost", "new", "gone", "newly-fails"}) {
        SCOPED_TRACE(kind);
        EXPECT_NE(rendered.find("id=\"change-" + std::string(kind) + "\">" +
                                std::to_string(changes[kind].get<int>()) + "</td>"),
                  std::string::npos)
            << rendered;
    }
    EXPECT_EQ(changes["became-ost"], 1);
    EXPECT_EQ(changes["stopped-ost"], 1);
    EXPECT_NE(rendered.find("<td>stopped-ost</td>"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find(LabDn("ann")), std::string::npos) << rendered;
}

}  // namespace
