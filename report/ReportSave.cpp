#include "report/ReportSave.h"

#include "platform/com/WideString.h"

namespace {

std::size_t FileNameStart(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u'/');
    return slash == std::u16string_view::npos ? 0 : slash + 1;
}

}  // namespace

velmoran::SaveFileRequest MakeReportSaveRequest(std::u16string_view tabTitle,
                                                const std::u16string& directory) {
    velmoran::SaveFileRequest request;
    request.title = u"Save as";
    request.filterLabel = u"csv Files (*.csv)";
    request.filterPattern = u"*.csv";
    request.defaultSuffix = u"csv";
    request.confirmOverwrite = true;
    request.proposedName = std::u16string(tabTitle) + u".csv";
    request.directory = directory;
    return request;
}

std::u16string FileExtension(std::u16string_view path) {
    const std::size_t nameStart = FileNameStart(path);
    const std::size_t period = path.find_last_of(u'.');
    if (period == std::u16string_view::npos || period < nameStart) return {};
    return std::u16string(path.substr(period + 1));
}

std::optional<std::u16string> ReportPathForChosenName(const std::u16string& chosen) {
    const std::u16string extension = FileExtension(chosen);
    if (EqualsIgnoreCase(extension, u"csv")) return chosen;
    if (!extension.empty()) return std::nullopt;
    // "report." has an empty extension too: it gets the rest of one, not a second period.
    const bool endsInPeriod =
        !chosen.empty() && chosen.back() == u'.' && chosen.size() > FileNameStart(chosen);
    return chosen + (endsInPeriod ? u"csv" : u".csv");
}

void CReportSaveCommand::Run(const ListSource& list, std::u16string_view tabTitle,
                             const LocalTimeSource& clock) {
    const std::optional<std::u16string> chosen =
        velmoran::AskSaveFileName(MakeReportSaveRequest(tabTitle, m_strLastDirectory));
    if (!chosen) return;
    const std::optional<std::u16string> path = ReportPathForChosenName(*chosen);
    if (!path) {
        AfxMessageBox(u"Reports are saved as .csv files.", MB_OK,
                      u"Nothing was written to " + *chosen + u".");
        return;
    }
    if (!WriteListReport(list, *path, clock)) return;
    const std::size_t slash = path->find_last_of(u'/');
    if (slash != std::u16string::npos)
        m_strLastDirectory = slash == 0 ? u"/" : path->substr(0, slash);
}
