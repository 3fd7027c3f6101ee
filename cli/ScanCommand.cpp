#include "cli/ScanCommand.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "cli/CommandWindow.h"
#include "cli/ConsoleServices.h"
#include "cli/PasswordSource.h"
#include "cli/Progress.h"
#include "cli/Reports.h"
#include "cli/StopSignals.h"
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

int ExitStatusOf(ScanEnd end) {
    switch (end) {
        case ScanEnd::Completed:
            return kExitCompleted;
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

int RunScanCommand(const ScanOptions& options, Console& console) {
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

    if (scan) {
        summary.listed = scan->m_arrMailboxes.size();
        for (const std::u16string& name : scan->m_arrNotExamined)
            summary.notExamined.push_back(WideToAnsi(name));
        summary.firstLoginFailure = WideToAnsi(scan->m_strFirstLoginFailureCause);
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

    const bool partial = end == ScanEnd::Stopped || end == ScanEnd::Incomplete;
    if (end == ScanEnd::Completed || (partial && options.keepPartial)) {
        const std::string jsonl = options.jsonl ? MailboxesJsonl(window) : std::string();
        if (!WriteReports(folder, window, SummaryJson(summary), options.jsonl ? &jsonl : nullptr,
                          FixedClock())) {
            return kExitFailed;
        }
    } else if (partial) {
        console.Line("velmoran-scan: the scan was " + std::string(ScanEndName(end)) +
                     "; the reports in " + folder.string() +
                     " were left as they were (--keep-partial writes them)");
    }
    return ExitStatusOf(end);
}

}  // namespace velmoran::cli
