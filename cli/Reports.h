#pragma once
// What one run leaves in the output folder: the three lists as the Save command writes them,
// mailboxes.jsonl, summary.json, summary.html and, with --compare, changes.jsonl. The set is
// written all or nothing: every file goes to a folder of its own inside the output folder
// first, and takes its place beside the earlier reports only once all of them are complete. A
// run that writes no lists (it failed, or stopped) still writes its summary, which names the
// run the lists in the folder come from.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vector>

#include "cli/CommandWindow.h"
#include "cli/MailboxRecords.h"
#include "report/ListReport.h"

namespace velmoran::cli {

inline constexpr const char* kOstReport = "ost-users.csv";
inline constexpr const char* kNonOstReport = "non-ost-users.csv";
inline constexpr const char* kErrorsReport = "errors.csv";
inline constexpr const char* kSummaryReport = "summary.json";
inline constexpr const char* kMailboxesReport = "mailboxes.jsonl";
inline constexpr const char* kChangesReport = "changes.jsonl";
inline constexpr const char* kSummaryPage = "summary.html";

enum class ScanEnd { Completed, Stopped, Incomplete, Failed };
const char* ScanEndName(ScanEnd end);

struct RunSummary {
    std::string version;
    std::string server;
    std::string user;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    ScanEnd end = ScanEnd::Failed;
    int exitStatus = 1;
    std::string reason;  // why it did not complete; empty when it did
    // Why the first mailbox filed "Login failed." did, in the transport's words; empty: none.
    std::string firstLoginFailure;
    std::size_t listed = 0;    // mailboxes the directory gave
    std::size_t examined = 0;  // mailboxes examined (filed in a list)
    // The mailboxes the server's end left unexamined, in directory order.
    std::vector<std::string> notExamined;
    std::size_t ost = 0;  // entries of the three lists
    std::size_t nonOst = 0;
    std::size_t errors = 0;
    // This run writes the reports; else they are an earlier run's (earlierReports), or none.
    bool reportsOfThisRun = false;
    // {"started", "ended", "outcome"} of the run the reports in the folder come from, or null.
    nlohmann::ordered_json earlierReports;
    const std::vector<MailboxRecord>* records = nullptr;  // this run's, when it has them
    std::vector<std::string> wholeKindFailures;
    // With --compare: the folder compared with, its run (as earlierReports), the changes.
    std::string comparedWith;
    nlohmann::ordered_json comparedRun;
    const std::vector<MailboxChange>* changes = nullptr;
};

nlohmann::ordered_json SummaryValue(const RunSummary& summary);
std::string SummaryJson(const RunSummary& summary);
// A JSON string literal of the text.
std::string JsonString(std::u16string_view text);

// The run the reports in `folder` come from, by its summary.json: that run when it wrote them,
// the run it names when it did not; null when there is none or it cannot be read.
nlohmann::ordered_json ReportsRun(const std::filesystem::path& folder);

// Makes the folder when it is missing (its parent must exist), for its owner alone, and proves
// that a file can be made in it. False with the reason otherwise.
bool PrepareOutputFolder(const std::filesystem::path& folder, std::string& error);

// A file of the set besides the three lists.
struct ReportText {
    std::string name;
    std::string text;
};

// Writes the set into `folder`: the three lists of `window` (none when null) and `files`, in
// that order, so the last of `files` (the summary) is never in place before the rest. Every
// list carries the same report date. A new file is for its owner alone; one that replaces an
// earlier file keeps that file's permissions. False when any file could not be written (the
// writer has said why), and then the folder is as it was.
bool WriteReports(const std::filesystem::path& folder, const CommandWindow* window,
                  const std::vector<ReportText>& files, const LocalTimeSource& clock);

}  // namespace velmoran::cli
