#include "cli/Reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/services/Services.h"
#include "report/ReportFile.h"
#include "scan/ControlIds.h"

namespace velmoran::cli {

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

void AppendField(std::string& out, const char* name, const std::string& value, bool quoted) {
    out += out.size() > 1 ? ",\n  \"" : "\n  \"";
    out += name;
    out += "\": ";
    if (quoted) {
        AppendJsonString(out, value);
    } else {
        out += value;
    }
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

std::string SummaryJson(const RunSummary& s) {
    std::string out = "{";
    AppendField(out, "program", "velmoran-scan", true);
    AppendField(out, "version", s.version, true);
    AppendField(out, "server", s.server, true);
    AppendField(out, "user", s.user, true);
    AppendField(out, "started", IsoTime(s.started), true);
    AppendField(out, "ended", IsoTime(s.ended), true);
    AppendField(out, "outcome", ScanEndName(s.end), true);
    if (s.reason.empty()) {
        AppendField(out, "reason", "null", false);
    } else {
        AppendField(out, "reason", s.reason, true);
    }
    if (s.firstLoginFailure.empty()) {
        AppendField(out, "firstLoginFailure", "null", false);
    } else {
        AppendField(out, "firstLoginFailure", s.firstLoginFailure, true);
    }
    AppendField(out, "mailboxesListed", std::to_string(s.listed), false);
    AppendField(out, "mailboxesExamined", std::to_string(s.examined), false);
    AppendField(out, "mailboxesNotExamined", std::to_string(s.notExamined.size()), false);
    std::string names = "[";
    for (const std::string& name : s.notExamined) {
        if (names.size() > 1) names += ", ";
        AppendJsonString(names, name);
    }
    AppendField(out, "notExamined", names + "]", false);
    AppendField(out, "ostUsers", std::to_string(s.ost), false);
    AppendField(out, "nonOstUsers", std::to_string(s.nonOst), false);
    AppendField(out, "errors", std::to_string(s.errors), false);
    out += "\n}\n";
    return out;
}

std::string MailboxesJsonl(const CommandWindow& window) {
    static constexpr std::pair<int, const char*> kLists[] = {
        {IDC_LIST_OST, "ost"}, {IDC_LIST_NONOST, "non-ost"}, {IDC_LIST_ERRORS, "errors"}};
    std::string out;
    for (const auto& [listId, listName] : kLists) {
        for (const std::u16string& entry : window.List(listId).items) {
            // A failure's entry is the name followed by two blanks, a hyphen and the reason.
            const std::size_t mark = entry.rfind(u"  -");
            out += "{\"name\":";
            out += JsonString(std::u16string_view(entry).substr(0, mark));
            out += ",\"list\":\"";
            out += listName;
            out += "\",\"reason\":";
            out += mark == std::u16string::npos
                       ? std::string("null")
                       : JsonString(std::u16string_view(entry).substr(mark + 3));
            out += "}\n";
        }
    }
    return out;
}

bool PrepareOutputFolder(const std::filesystem::path& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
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

bool WriteReports(const std::filesystem::path& folder, const CommandWindow& window,
                  const std::string& summaryJson, const std::string* mailboxesJsonl,
                  const LocalTimeSource& clock) {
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
    for (const auto& [listId, name] : kCsv) {
        const ResultListSource list(window.List(listId));
        if (!WriteListReport(list, AnsiToWide((staging.Path() / name).string()), clock))
            return false;
        names.push_back(name);
    }
    if (mailboxesJsonl) {
        if (!WriteTextFile(staging.Path() / kMailboxesReport, *mailboxesJsonl)) return false;
        names.push_back(kMailboxesReport);
    }
    // Last, so that a summary always describes reports already in place.
    if (!WriteTextFile(staging.Path() / kSummaryReport, summaryJson)) return false;
    names.push_back(kSummaryReport);
    SyncFolder(staging.Path());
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
