// velmoran-scan's command line read in the process: the conventions of Linux tools (short
// forms, values that look like options, quiet, times on a log's lines), Microsoft 365's
// optional user, and the trace's view of an address, which must never show a credential.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Options.h"
#include "cli/Trace.h"

namespace {

using velmoran::cli::ParseCommandLine;
using velmoran::cli::ParsedCommand;

const std::vector<std::string> kScan = {
    "--server", "exch01.corp.example", "--user", "CORP\\scanadmin", "--output", "/tmp/reports"};

std::vector<std::string> Scan(std::vector<std::string> more) {
    std::vector<std::string> args = kScan;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(OptionsTest, ShortFormsStandForTheLongOnes) {
    EXPECT_EQ(ParseCommandLine({"-h"}).action, ParsedCommand::Action::Help);
    EXPECT_EQ(ParseCommandLine({"-V"}).action, ParsedCommand::Action::Version);
    const ParsedCommand verbose = ParseCommandLine(Scan({"-v"}));
    EXPECT_TRUE(verbose.error.empty()) << verbose.error;
    EXPECT_TRUE(verbose.options.verbose);
    const ParsedCommand quiet = ParseCommandLine(Scan({"--quiet"}));
    EXPECT_TRUE(quiet.error.empty()) << quiet.error;
    EXPECT_TRUE(quiet.options.quiet);
    const ParsedCommand config = ParseCommandLine(Scan({"--config", "/etc/velmoran/m.conf"}));
    EXPECT_EQ(config.options.configFile, "/etc/velmoran/m.conf");
}

// Each usage error names its cause; a value that is really the next option is never taken,
// and what follows the option's "=" (perhaps a password) is not repeated.
TEST(OptionsTest, UsageErrorsNameTheirCause) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"an option as the user", Scan({}), ""},
        {"--user --password=X",
         {"--server", "exch01", "--user", "--password=Secret-7", "--output", "/tmp/r"},
         "option --user needs a value, not the option '--password'"},
        {"--user=--password=X",
         {"--server", "exch01", "--user=--password=Secret-7", "--output", "/tmp/r"},
         "option --user needs a value, not the option '--password'"},
        {"an option as the output folder", Scan({"--format", "--keep-partial"}),
         "option --format needs a value, not the option '--keep-partial'"},
        {"verbose and quiet", Scan({"-v", "-q"}), "--verbose and --quiet exclude each other"},
        {"a short form given twice", Scan({"-v", "--verbose"}), "option --verbose is given twice"},
        {"a short form not known", Scan({"-x"}), "unexpected argument '-x'"},
        {"no user for an Exchange server",
         {"--server", "exch01", "--output", "/tmp/r"},
         "no user given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedCommand parsed = ParseCommandLine(c.args);
        if (c.says.empty()) {
            EXPECT_TRUE(parsed.error.empty()) << parsed.error;
            continue;
        }
        EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
        EXPECT_EQ(parsed.error.find("Secret-7"), std::string::npos) << parsed.error;
    }
}

// A tenant's application may come from microsoft365.conf: no --user needed there.
TEST(OptionsTest, TheUserMayBeLeftOutForATenant) {
    for (const char* tenant : {"contoso.onmicrosoft.com", "5d1f8a3c-2b7e-4f60-9c14-8a2e6b0d3f71"}) {
        SCOPED_TRACE(tenant);
        const ParsedCommand parsed = ParseCommandLine({"--server", tenant, "--output", "/tmp/r"});
        EXPECT_TRUE(parsed.error.empty()) << parsed.error;
        EXPECT_TRUE(parsed.options.user.empty());
    }
}

TEST(TraceUrlTest, NoCredentialIsShown) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://graph.example/v1.0/users?$select=mail&$top=999",
         "https://graph.example/v1.0/users?$select=mail&$top=999"},
        {"https://admin:Secret-7@exch01.corp.example:8443/EWS/Exchange.asmx",
         "https://exch01.corp.example:8443/EWS/Exchange.asmx"},
        {"https://login.example/t/oauth2/v2.0/token?client_secret=Secret-7&scope=x",
         "https://login.example/t/oauth2/v2.0/token?client_secret=(hidden)&scope=x"},
        {"https://h.example/p?a=1&Access_Token=Secret-7#Secret-7",
         "https://h.example/p?a=1&Access_Token=(hidden)"},
        {"https://h.example/p@q?x=y", "https://h.example/p@q?x=y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(velmoran::cli::TraceUrl(c.url), c.shown);
    }
}

// Standard error as a log (a pipe, not a terminal): every line starts with its local time in
// ISO 8601 to the millisecond; quiet drops the progress lines and keeps the others.
TEST(ConsoleTest, LinesToALogCarryTheirTimeAndQuietDropsProgress) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        velmoran::cli::Console console(fds[1]);
        EXPECT_FALSE(console.IsTerminal());
        console.Status("progress one");
        console.Line("a message\nover two lines");
        console.SetQuiet(true);
        console.Status("progress two");
        console.Trace("a trace line");
        console.Line("another message");
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fds[0]);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} )";
    EXPECT_TRUE(std::regex_match(
        text, std::regex(stamp + "progress one\n" + stamp + "a message over two lines\n" + stamp +
                         "a trace line\n" + stamp + "another message\n")))
        << text;
}

}  // namespace

namespace {

// --check takes a scan's options and needs no output folder, which it would not write to.
TEST(OptionsTest, CheckTakesTheScansOptionsWithoutAnOutputFolder) {
    const ParsedCommand check = ParseCommandLine(
        {"--check", "--server", "exch01.corp.example", "--user", "scanadmin@corp.example"});
    EXPECT_TRUE(check.error.empty()) << check.error;
    EXPECT_EQ(check.action, ParsedCommand::Action::Check);
    EXPECT_EQ(check.options.user, "scanadmin@corp.example");
    EXPECT_EQ(ParseCommandLine(Scan({"--check"})).action, ParsedCommand::Action::Check);
    EXPECT_EQ(ParseCommandLine({"--check", "--help"}).action, ParsedCommand::Action::Help);
    EXPECT_EQ(ParseCommandLine({"--check", "--user", "CORP\\scanadmin"}).error,
              "no server given (--server HOST[:PORT])");
    EXPECT_EQ(ParseCommandLine(Scan({"--check", "--check"})).error,
              "option --check is given twice");
    // Without --check the folder is still needed.
    EXPECT_EQ(ParseCommandLine({"--server", "exch01", "--user", "CORP\\scanadmin"}).error,
              "no output folder given (--output DIR)");
}

}  // namespace
