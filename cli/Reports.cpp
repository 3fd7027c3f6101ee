#include "cli/Reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "cli/CauseSummary.h"
#include "platform/com/WideString.h"
#include "platform/services/Services.h"
#include "report/ReportFile.h"
#include "scan/ControlIds.h"

namespace velmoran::cli {

using Json = nlohmann::ordered_json;

namespace {

std::string IsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    char text[32] = "";
    if (gmtime_r(&t, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void AppendJsonString(std::string& out, std::string_view utf8) {
    out += '"';
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// A JSON file through the report file, so that it is replaced as the reports are.
bool WriteTextFile(const std::filesystem::path& path, const std::string& text) {
    CReportFile file;
    const bool written = file.Create(path.string()) && file.WriteVerbatim(AnsiToWide(text));
    if (!written || !file.Close()) {
        AfxMessageBox(u"Unable to write " + AnsiToWide(path.filename().string()), MB_ICONERROR,
                      AnsiToWide(path.string() + ": " + file.FailureReason()));
        file.Abort();
        return false;
    }
    return true;
}

class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path& folder) {
        std::string pattern = (folder / ".velmoran-scan-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~StagingFolder() {
        if (m_path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

const char* ScanEndName(ScanEnd end) {
    switch (end) {
        case ScanEnd::Completed:
            return "completed";
        case ScanEnd::Stopped:
            return "stopped";
        case ScanEnd::Incomplete:
            return "incomplete";
        default:
            return "failed";
    }
}

std::string JsonString(std::u16string_view text) {
    std::string out;
    AppendJsonString(out, WideToAnsi(text));
    return out;
}

namespace {

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json CausesValue(const std::vector<MailboxRecord>& records) {
    // The most common causes; mailboxes.jsonl gives every mailbox's.
    constexpr std::size_t kTopCauses = 10;
    Json causes = Json::array();
    for (const CauseCount& c : CountCauses(records)) {
        if (causes.size() == kTopCauses) break;
        causes.push_back({{"cause", c.cause},
                          {"code", TextOrNull(c.code)},
                          {"mailboxes", c.mailboxes},
                          {"fix", c.fix}});
    }
    return causes;
}

Json LocationsValue(const std::vector<MailboxRecord>& records, const std::string& server) {
    Json locations = Json::array();
    for (const LocationCount& l : CountLocations(records, server)) {
        locations.push_back({{"location", l.location},
                             {"ostUsers", l.ost},
                             {"nonOstUsers", l.nonOst},
                             {"errors", l.errors}});
    }
    return locations;
}

Json TransportsValue(const std::vector<MailboxRecord>& records) {
    Json transports = Json::array();
    for (const TransportCount& t : CountTransports(records)) {
        transports.push_back({{"transport", TextOrNull(t.transport)},
                              {"access", TextOrNull(t.access)},
                              {"mailboxes", t.mailboxes}});
    }
    return transports;
}

// A new report is for its owner alone; one that replaces another keeps that one's mode.
bool SetReportMode(const std::filesystem::path& staged, const std::filesystem::path& target) {
    struct stat earlier {};
    const mode_t mode = ::stat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)
                            ? earlier.st_mode & 07777
                            : 0600;
    return ::chmod(staged.c_str(), mode) == 0;
}

}  // namespace

Json SummaryValue(const RunSummary& s) {
    Json out;
    out["program"] = "velmoran-scan";
    out["version"] = s.version;
    out["server"] = s.server;
    out["user"] = s.user;
    out["started"] = IsoTime(s.started);
    out["ended"] = IsoTime(s.ended);
    out["outcome"] = ScanEndName(s.end);
    out["exitStatus"] = s.exitStatus;
    out["reason"] = TextOrNull(s.reason);
    out["firstLoginFailure"] = TextOrNull(s.firstLoginFailure);
    out["wholeKindFailures"] = s.wholeKindFailures;
    if (s.reportsOfThisRun) {
        out["reports"] = {{"ofThisRun", true}, {"run", nullptr}};
    } else {
        out["reports"] = {{"ofThisRun", false}, {"run", s.earlierReports}};
    }
    out["mailboxesListed"] = s.listed;
    out["mailboxesExamined"] = s.examined;
    out["mailboxesNotExamined"] = s.notExamined.size();
    out["notExamined"] = s.notExamined;
    // The lists' figures only when this run wrote the lists: a summary never counts another
    // run's.
    if (!s.reportsOfThisRun) return out;
    out["ostUsers"] = s.ost;
    out["nonOstUsers"] = s.nonOst;
    out["errors"] = s.errors;
    if (s.records) {
        out["causes"] = CausesValue(*s.records);
        out["locations"] = LocationsValue(*s.records, s.server);
        out["transports"] = TransportsValue(*s.records);
    }
    if (s.changes) {
        Json changes;
        changes["comparedWith"] = s.comparedWith;
        changes["run"] = s.comparedRun;
        for (const char* kind : kChangeKinds) changes[kind] = CountChanges(*s.changes, kind);
        out["changes"] = std::move(changes);
    }
    return out;
}

std::string SummaryJson(const RunSummary& s) {
    return SummaryValue(s).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json ReportsRun(const std::filesystem::path& folder) {
    std::ifstream in(folder / kSummaryReport, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    const Json summary = Json::parse(text.str(), nullptr, false);
    if (!summary.is_object() || !summary.contains("outcome")) return nullptr;
    const auto field = [&summary](const char* name) -> Json {
        return summary.contains(name) && summary[name].is_string() ? summary[name] : Json(nullptr);
    };
    // A summary written before "reports" was described the lists of its own run.
    const bool own = !summary.contains("reports") || (summary["reports"].is_object() &&
                                                      summary["reports"].value("ofThisRun", false));
    if (!own) {
        const Json& reports = summary["reports"];
        return reports.is_object() && reports.contains("run") && reports["run"].is_object()
                   ? reports["run"]
                   : Json(nullptr);
    }
    if (field("started").is_null()) return nullptr;
    return {
        {"started", field("started")}, {"ended", field("ended")}, {"outcome", field("outcome")}};
}

bool PrepareOutputFolder(const std::filesystem::path& folder, std::string& error) {
    // The reports name every mailbox and why it failed: for the owner alone.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make the output folder " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the output folder " + folder.string() + " is not a folder";
        return false;
    }
    // Asked of the system rather than read from the permissions: a read-only mount, a full
    // disk's reserve and an administrator's override all show here, before a long scan.
    const StagingFolder probe(folder);
    if (probe.Path().empty()) {
        error =
            "cannot write to the output folder " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteReports(const std::filesystem::path& folder, const CommandWindow* window,
                  const std::vector<ReportText>& files, const LocalTimeSource& clock) {
    const StagingFolder staging(folder);
    if (staging.Path().empty()) {
        AfxMessageBox(u"Unable to create .csv file", MB_ICONERROR,
                      AnsiToWide(folder.string() + ": " + std::strerror(errno)));
        return false;
    }
    static constexpr std::pair<int, const char*> kCsv[] = {{IDC_LIST_OST, kOstReport},
                                                           {IDC_LIST_NONOST, kNonOstReport},
                                                           {IDC_LIST_ERRORS, kErrorsReport}};
    std::vector<std::string> names;
    if (window) {
        for (const auto& [listId, name] : kCsv) {
            const ResultListSource list(window->List(listId));
            if (!WriteListReport(list, AnsiToWide((staging.Path() / name).string()), clock))
                return false;
            names.push_back(name);
        }
    }
    for (const ReportText& file : files) {
        if (!WriteTextFile(staging.Path() / file.name, file.text)) return false;
        names.push_back(file.name);
    }
    for (const std::string& name : names) {
        if (!SetReportMode(staging.Path() / name, folder / name)) {
            AfxMessageBox(u"Unable to write " + AnsiToWide(name), MB_ICONERROR,
                          AnsiToWide((folder / name).string() + ": " + std::strerror(errno)));
            return false;
        }
    }
    SyncFolder(staging.Path());
    // In the order written: the summary, last, takes its place after the rest.
    for (const std::string& name : names) {
        if (::rename((staging.Path() / name).c_str(), (folder / name).c_str()) != 0) {
            AfxMessageBox(u"Unable to write " + AnsiToWide(name), MB_ICONERROR,
                          AnsiToWide((folder / name).string() + ": " + std::strerror(errno)));
            return false;
        }
    }
    SyncFolder(folder);
    return true;
}

}  // namespace velmoran::cli
