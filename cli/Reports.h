#pragma once
// What one run leaves in the output folder: the three lists as the Save command writes them,
// summary.json and, when asked for, mailboxes.jsonl. The set is written all or nothing: every
// file goes to a folder of its own inside the output folder first, and takes its place beside
// the earlier reports only once all of them are complete.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CommandWindow.h"
#include "report/ListReport.h"

namespace velmoran::cli {

inline constexpr const char* kOstReport = "ost-users.csv";
inline constexpr const char* kNonOstReport = "non-ost-users.csv";
inline constexpr const char* kErrorsReport = "errors.csv";
inline constexpr const char* kSummaryReport = "summary.json";
inline constexpr const char* kMailboxesReport = "mailboxes.jsonl";

enum class ScanEnd { Completed, Stopped, Incomplete, Failed };
const char* ScanEndName(ScanEnd end);

struct RunSummary {
    std::string version;
    std::string server;
    std::string user;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    ScanEnd end = ScanEnd::Failed;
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
};

std::string SummaryJson(const RunSummary& summary);
// One object per entry of the three lists: {"name", "list", "reason"}, the reason being the
// text after an entry's "  -" (null for a bare name).
std::string MailboxesJsonl(const CommandWindow& window);
// A JSON string literal of the text.
std::string JsonString(std::u16string_view text);

// Makes the folder when it is missing (its parent must exist) and proves that a file can be
// made in it. False with the reason otherwise.
bool PrepareOutputFolder(const std::filesystem::path& folder, std::string& error);

// Writes the set into `folder`; every file of it carries the same report date. False when any
// file could not be written (the writer has said why), and then the folder is as it was.
bool WriteReports(const std::filesystem::path& folder, const CommandWindow& window,
                  const std::string& summaryJson, const std::string* mailboxesJsonl,
                  const LocalTimeSource& clock);

}  // namespace velmoran::cli
