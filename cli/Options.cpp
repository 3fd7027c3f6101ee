#include "cli/Options.h"

#include <optional>
#include <string_view>

#include "platform/graph/TenantSettings.h"

namespace velmoran::cli {

namespace {

enum class Kind { Value, Flag };

struct OptionRule {
    const char* name;
    Kind kind;
};

constexpr OptionRule kOptions[] = {
    {"--server", Kind::Value},        {"--user", Kind::Value},   {"--password-file", Kind::Value},
    {"--password-stdin", Kind::Flag}, {"--output", Kind::Value}, {"--format", Kind::Value},
    {"--keep-partial", Kind::Flag},   {"--help", Kind::Flag},    {"--version", Kind::Flag},
    {"--config", Kind::Value},        {"--verbose", Kind::Flag}, {"--quiet", Kind::Flag},
    {"--compare", Kind::Value},       {"--check", Kind::Flag},
};

// The short forms every Linux tool answers.
std::string LongName(const std::string& arg) {
    if (arg == "-h") return "--help";
    if (arg == "-V") return "--version";
    if (arg == "-v") return "--verbose";
    if (arg == "-q") return "--quiet";
    return arg;
}

const OptionRule* FindOption(const std::string& name) {
    for (const OptionRule& rule : kOptions) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

// Where a value goes; null for a flag.
std::string* ValueSlot(ScanOptions& options, const std::string& name) {
    if (name == "--server") return &options.server;
    if (name == "--user") return &options.user;
    if (name == "--password-file") return &options.passwordFile;
    if (name == "--output") return &options.output;
    if (name == "--compare") return &options.compare;
    if (name == "--config") return &options.configFile;
    return nullptr;
}

// An argument as a usage error quotes it: a control character (a line break would make the
// one-line error two lines in a log) written as \xHH.
std::string Quoted(std::string_view arg) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : arg) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

ParsedCommand ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommand parsed;
    ScanOptions& options = parsed.options;
    std::vector<std::string> seen;
    std::string format;
    const auto fail = [&parsed](std::string error) {
        parsed.error = std::move(error);
        return parsed;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = LongName(args[i]);
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            return fail("unexpected argument " + Quoted(arg));
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name == "--password") {
            // Arguments are visible to every user of the machine (ps, /proc): never a password.
            return fail(
                "a password is never taken on the command line: use --password-file FILE or "
                "--password-stdin");
        }
        const OptionRule* rule = FindOption(name);
        if (!rule) return fail("unknown option " + Quoted(name));
        for (const std::string& earlier : seen) {
            if (earlier == name) return fail("option " + name + " is given twice");
        }
        seen.push_back(name);

        if (rule->kind == Kind::Flag) {
            if (equals != std::string::npos) return fail("option " + name + " takes no value");
            if (name == "--help") parsed.action = ParsedCommand::Action::Help;
            if (name == "--version" && parsed.action != ParsedCommand::Action::Help)
                parsed.action = ParsedCommand::Action::Version;
            if (name == "--password-stdin") options.passwordStdin = true;
            if (name == "--keep-partial") options.keepPartial = true;
            if (name == "--verbose") options.verbose = true;
            if (name == "--quiet") options.quiet = true;
            if (name == "--check" && parsed.action == ParsedCommand::Action::Scan)
                parsed.action = ParsedCommand::Action::Check;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail("option " + name + " needs a value");
        }
        if (value.empty()) return fail("option " + name + " needs a value");
        if (value.rfind("--", 0) == 0) {
            // "--user --password=X" must not make a user of the next option. Only the option's
            // name is repeated: what follows its "=" may be a secret.
            return fail("option " + name + " needs a value, not the option " +
                        Quoted(value.substr(0, value.find('='))));
        }
        if (std::string* slot = ValueSlot(options, name)) {
            *slot = value;
        } else {
            format = value;
        }
    }

    const bool check = parsed.action == ParsedCommand::Action::Check;
    if (parsed.action != ParsedCommand::Action::Scan && !check) return parsed;
    // Both are what every run writes now; the option stays for the scripts that give it.
    if (!format.empty() && format != "jsonl" && format != "csv") {
        return fail("unknown report format " + Quoted(format) + " (csv or jsonl)");
    }
    if (options.server.empty()) return fail("no server given (--server HOST[:PORT])");
    // A tenant's application may come from microsoft365.conf instead.
    if (options.user.empty() && !graph::IsTenantName(options.server))
        return fail("no user given (--user DOMAIN\\account)");
    // The check writes no report: a folder given with it is not used.
    if (options.output.empty() && !check) return fail("no output folder given (--output DIR)");
    if (options.passwordStdin && !options.passwordFile.empty()) {
        return fail("--password-file and --password-stdin exclude each other");
    }
    if (options.verbose && options.quiet) return fail("--verbose and --quiet exclude each other");
    return parsed;
}

std::string UsageText() {
    return R"(Usage: velmoran-scan --server HOST[:PORT] --user DOMAIN\account
                     [--password-file FILE | --password-stdin] --output DIR
                     [--compare EARLIER-DIR] [--keep-partial] [--config FILE] [-v | -q]
       velmoran-scan --check --server HOST[:PORT] --user DOMAIN\account
                     [--password-file FILE | --password-stdin] [--config FILE]
       velmoran-scan -h | --help | -V | --version

Runs the scan of the Velmoran window without a window: checks the credentials, lists the
organisation's mailboxes in the directory, logs on to Exchange and tells, for every mailbox,
whether its owner works with an offline store. Writes DIR/ost-users.csv,
DIR/non-ost-users.csv, DIR/errors.csv (as the window's Save writes them), DIR/mailboxes.jsonl
(one JSON object per mailbox: its list and row, names, where it lives, how it was reached and
why it failed), DIR/summary.json and DIR/summary.html (the counts, a chart per server and
database, the top causes of the errors with what to do). Every run writes summary.json and
summary.html, a failed one too; a run that writes no lists says which run the lists in DIR
come from. The folder is made for its owner alone, and new reports are readable by the owner
only (a replaced report keeps its permissions).

Options:
  --server HOST[:PORT]   the Exchange server's host, as typed in the window; the mailboxes
                         are searched in the account's domain (its controller or global
                         catalog) unless HOST itself is a directory
  --user DOMAIN\account  the administrator's account (also dns.domain\account or
                         account@dns.domain)
  --password-file FILE   read the password from FILE, which must belong to the caller and
                         be readable by nobody else (chmod 600)
  --password-stdin       read the password from the first line of standard input
                         Without either, on Active Directory the caller's Kerberos tickets
                         are used (kinit, or a keytab through KRB5_CLIENT_KTNAME).
  --output DIR           the folder for the reports (made when missing)
  --compare EARLIER-DIR  compare with the mailboxes.jsonl of an earlier run's folder: writes
                         DIR/changes.jsonl (became OST users, stopped being one, new, gone,
                         newly failing), counts them in summary.json and prints one line
  --format jsonl         accepted for earlier scripts; mailboxes.jsonl is always written
  --keep-partial         write the reports of a stopped or incomplete scan too
  --config FILE          the Microsoft 365 settings file, instead of the first
                         microsoft365.conf found in $XDG_CONFIG_HOME/velmoran,
                         $XDG_CONFIG_DIRS (/etc/xdg/velmoran) and /etc/velmoran
  --check                try each piece a scan needs (DNS, the domain controller, the
                         directory, Exchange, Microsoft 365), one line each with "ok" or
                         the cause and the fix; writes no report; exit 0 when all work
  -v, --verbose          a line for every step and request: time, method, address
                         (no secret), status and duration
  -q, --quiet            no progress lines; only what went wrong
  -h, --help             show this text
  -V, --version          show the program's version

For an organisation in Microsoft 365 alone, --server names the tenant (contoso.onmicrosoft.com
or its tenant id) and --user the application (client) id, which may be left out when
microsoft365.conf names it; the password file holds the client secret, or without one the
certificate named in microsoft365.conf signs the application in.

SIGINT and SIGTERM stop the scan. The manual velmoran-scan(1) has the details.

Exit status:
  0  completed: every listed mailbox was examined (OST or non-OST)
  1  failed: the scan ended before the mailboxes were examined
  2  usage error: nothing was scanned or written
  3  stopped, or incomplete (the lists hold less than the organisation)
  4  completed, but some mailboxes are on Errors (summary.json and summary.html say why;
     a cause that filed every mailbox of one kind is told in one line on standard error)
Changes found by --compare do not alter the exit status.
)";
}

}  // namespace velmoran::cli
