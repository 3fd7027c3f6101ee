#pragma once
// The "Save" command apart from the window: what the save dialog is asked, which chosen names
// are written, and where the next dialog opens.

#include <optional>
#include <string>
#include <string_view>

#include "platform/services/Services.h"
#include "report/ListReport.h"

// The question for the save dialog: the report's file type, a name made from the tab's title
// ("OST Users.csv") and the folder to open in.
velmoran::SaveFileRequest MakeReportSaveRequest(std::u16string_view tabTitle,
                                                const std::u16string& directory);

// The extension of a chosen path: the text after the last period of the file name (a period
// in a folder's name does not count), without the period; empty when there is none.
std::u16string FileExtension(std::u16string_view path);

// The path a report is written to for the name the user chose: the name itself when its
// extension is "csv" in any case, the name with ".csv" added when it has no extension, and
// nothing when it has another.
std::optional<std::u16string> ReportPathForChosenName(const std::u16string& chosen);

// One "Save" after another within a run: each dialog opens where the last report was written.
class CReportSaveCommand {
public:
    // Asks for a name and writes the list there. A name with another extension is refused with
    // a message; every failure of the writing is shown by the writer.
    void Run(const ListSource& list, std::u16string_view tabTitle,
             const LocalTimeSource& clock = SystemLocalTime);
    // The folder of the last report written; empty before the first.
    const std::u16string& LastDirectory() const { return m_strLastDirectory; }

private:
    std::u16string m_strLastDirectory;
};
