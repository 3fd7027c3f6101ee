#include "cli/ScanCommand.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "cli/CauseSummary.h"
#include "cli/CommandWindow.h"
#include "cli/ConsoleServices.h"
#include "cli/PasswordSource.h"
#include "cli/Progress.h"
#include "cli/Reports.h"
#include "cli/StopSignals.h"
#include "cli/SummaryPage.h"
#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "scan/ScanProgress.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"

#ifndef VELMORAN_VERSION
#define VELMORAN_VERSION "0.0.0.0"
#endif

namespace velmoran::cli {

namespace {

constexpr std::chrono::seconds kPlainProgressInterval{5};

// How the run ended, from what the engine left: a stop request, the step it reached, the
// error messages it showed and whether the directory listed any mailbox. A step that fails
// before the mailboxes shows a message and ends the run: failed. A message once the mailboxes
// are under way (a directory search cut short, a server lost in the middle) means lists that
// hold less than the organisation: incomplete. An organisation without a mailbox is a
// complete, empty answer.
ScanEnd JudgeRun(bool stopped, const CMailboxScan* scan, ScanStep reached,
                 const std::vector<ConsoleMessage>& errors) {
    if (stopped) return ScanEnd::Stopped;
    if (!scan) return ScanEnd::Failed;
    if (reached == ScanStep::Finished)
        return errors.empty() ? ScanEnd::Completed : ScanEnd::Incomplete;
    // Left in the middle of the mailboxes, whatever it said.
    if (reached == ScanStep::Mailboxes) return ScanEnd::Incomplete;
    const bool noMailboxes =
        reached == ScanStep::DirectorySearch && scan->m_arrMailboxes.empty() && errors.empty();
    return noMailboxes ? ScanEnd::Completed : ScanEnd::Failed;
}

int ExitStatusOf(ScanEnd end, std::size_t errors) {
    switch (end) {
        case ScanEnd::Completed:
            return errors > 0 ? kExitCompletedWithErrors : kExitCompleted;
        case ScanEnd::Failed:
            return kExitFailed;
        default:
            return kExitStopped;
    }
}

// Fixed once, so that every report of the set carries the same date line.
LocalTimeSource FixedClock() {
    const std::optional<std::tm> now = SystemLocalTime();
    return [now] { return now; };
}

}  // namespace

bool ReadScanPassword(const ScanOptions& options, Console& console, WideSecret& password) {
    if (options.passwordFile.empty() && !options.passwordStdin) {
        // No password stored anywhere: on Active Directory the account proves itself with the
        // caller's own Kerberos tickets or client keytab.
        velmoran::directory::SetCallerKerberosCredentials(true);
        return true;
    }
    PasswordRead read = options.passwordStdin ? ReadPasswordStream(STDIN_FILENO)
                                              : ReadPasswordFile(options.passwordFile);
    if (!read.ok) {
        console.Line("velmoran-scan: " + read.error);
        return false;
    }
    password = std::move(read.password);
    return true;
}

namespace {

// What --compare compares with, read before the scan so that a folder that is not an earlier
// run's is told at once, and nothing is written.
struct Comparison {
    std::string folder;
    std::vector<MailboxRecord> earlier;
    nlohmann::ordered_json run;
};

bool ReadComparison(const ScanOptions& options, Console& console, std::optional<Comparison>& out) {
    if (options.compare.empty()) return true;
    Comparison comparison;
    comparison.folder = options.compare;
    std::string error;
    if (!ReadEarlierRecords(std::filesystem::path(options.compare) / kMailboxesReport,
                            comparison.earlier, error)) {
        console.Line("velmoran-scan: --compare: " + error);
        return false;
    }
    comparison.run = ReportsRun(options.compare);
    out = std::move(comparison);
    return true;
}

// The run's files into the output folder: the lists and what goes with them when the run has
// lists to keep, else its summary alone, which names the run the folder's lists come from.
// The run's exit status, or 1 when a file could not be written.
int WriteRunReports(const ScanOptions& options, Console& console, const CommandWindow& window,
                    const std::vector<MailboxRecord>& records,
                    const std::optional<Comparison>& comparison, RunSummary& summary) {
    const bool partial = summary.end == ScanEnd::Stopped || summary.end == ScanEnd::Incomplete;
    summary.reportsOfThisRun =
        summary.end == ScanEnd::Completed || (partial && options.keepPartial);
    std::vector<ReportText> files;
    std::vector<MailboxChange> changes;
    if (summary.reportsOfThisRun) {
        summary.records = &records;
        files.push_back({kMailboxesReport, RecordsJsonl(records, options.server)});
        // Lists cut short would show every mailbox not reached as gone.
        if (comparison && summary.end == ScanEnd::Completed) {
            changes = CompareRecords(comparison->earlier, records);
            summary.changes = &changes;
            summary.comparedWith = comparison->folder;
            summary.comparedRun = comparison->run;
            files.push_back({kChangesReport, ChangesJsonl(changes)});
        }
    } else {
        summary.earlierReports = ReportsRun(options.output);
        if (partial)
            console.Line("velmoran-scan: the scan was " + std::string(ScanEndName(summary.end)) +
                         "; the lists in " + options.output +
                         " were left as they were (--keep-partial writes them)");
    }
    if (comparison && !summary.changes)
        console.Line("velmoran-scan: --compare: nothing compared, the scan did not complete");
    const nlohmann::ordered_json value = SummaryValue(summary);
    files.push_back({kSummaryPage, SummaryPage(value, summary.records, summary.changes)});
    // Last: a summary is in place only once what it describes is.
    files.push_back({kSummaryReport, SummaryJson(summary)});
    if (!WriteReports(options.output, summary.reportsOfThisRun ? &window : nullptr, files,
                      FixedClock()))
        return kExitFailed;
    if (summary.changes)
        console.Line("velmoran-scan: changes since " + comparison->folder + ": " +
                     ChangeCountsText(changes));
    return summary.exitStatus;
}

}  // namespace

int RunScanCommand(const ScanOptions& options, Console& console) {
    std::optional<Comparison> comparison;
    if (!ReadComparison(options, console, comparison)) return kExitUsage;
    WideSecret password;
    if (!ReadScanPassword(options, console, password)) return kExitUsage;
    const std::filesystem::path folder(options.output);
    std::string folderError;
    if (!PrepareOutputFolder(folder, folderError)) {
        console.Line("velmoran-scan: " + folderError);
        return kExitUsage;
    }

    CommandWindow window(AnsiToWide(options.server), AnsiToWide(options.user), std::move(password));
    ConsoleMessageBoxes messages(console);
    ConsoleProfileNames profileNames(console);
    StopSignalWatcher signals(console);

    RunSummary summary;
    summary.version = VELMORAN_VERSION;
    summary.server = options.server;
    summary.user = options.user;
    summary.started = std::chrono::system_clock::now();

    std::unique_ptr<CMailboxScan> scan;
    ScanEnd end = ScanEnd::Failed;
    {
        ScanProgressReset();
        const ProgressReporter progress(console, kPlainProgressInterval);
        // As Generate does: the check first, and the scan only when it passed.
        if (VerifyCredentials(window)) {
            scan = std::make_unique<CMailboxScan>();
            std::u16string typed = window.GetDlgItemText(IDC_EDIT_PASSWORD);
            scan->SetCredentials(window.GetDlgItemText(IDC_EDIT_SERVER),
                                 window.GetDlgItemText(IDC_EDIT_USER), typed);
            WipeString(typed);
            scan->Run();
        }
        window.ForgetPassword();
        const ScanProgressFigures reached = ScanProgressRead();
        end = JudgeRun(g_nStop.load() > 0, scan.get(), reached.step, messages.Errors());
        summary.examined = reached.done;
    }

    std::vector<MailboxRecord> records;
    if (scan) {
        summary.listed = scan->m_arrMailboxes.size();
        for (const std::u16string& name : scan->m_arrNotExamined)
            summary.notExamined.push_back(WideToAnsi(name));
        summary.firstLoginFailure = WideToAnsi(scan->m_strFirstLoginFailureCause);
        records = BuildRecords(*scan);
        // Often a setting to make (a cloud mailbox without the Microsoft 365 settings): said
        // where the run's end is told, not only in the report.
        if (!summary.firstLoginFailure.empty())
            console.Line("velmoran-scan: first mailbox filed \"Login failed.\": " +
                         summary.firstLoginFailure);
        // The lists as the worker routine fills the window's, also for a run that ended early
        // when its partial lists are to be kept.
        PrepareResultLists(&window);
        FillResultLists(&window, scan->m_arrOst, scan->m_arrNonOst, scan->m_arrErrors);
        // Logs off and deletes the temporary profile before anything is written.
        scan.reset();
    }
    summary.ended = std::chrono::system_clock::now();
    summary.end = end;
    if (end == ScanEnd::Stopped) {
        summary.reason = signals.Received() == SIGINT    ? "stopped by SIGINT"
                         : signals.Received() == SIGTERM ? "stopped by SIGTERM"
                                                         : "stopped";
    } else if (end != ScanEnd::Completed) {
        const std::vector<ConsoleMessage> errors = messages.Errors();
        summary.reason = !errors.empty() ? errors.back().Line()
                         : end == ScanEnd::Incomplete
                             ? "the scan ended before every mailbox was examined"
                             : "the scan ended before the mailboxes were examined";
        if (errors.empty()) console.Line("velmoran-scan: " + summary.reason);
    }
    summary.ost = window.List(IDC_LIST_OST).items.size();
    summary.nonOst = window.List(IDC_LIST_NONOST).items.size();
    summary.errors = window.List(IDC_LIST_ERRORS).items.size();
    summary.exitStatus = ExitStatusOf(end, summary.errors);
    if (end == ScanEnd::Completed) {
        summary.wholeKindFailures = WholeKindFailures(records, options.server);
        for (const std::string& line : summary.wholeKindFailures)
            console.Line("velmoran-scan: " + line);
    }

    return WriteRunReports(options, console, window, records, comparison, summary);
}

}  // namespace velmoran::cli
