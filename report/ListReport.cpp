#include "report/ListReport.h"

#include <vector>

#include "platform/services/Services.h"
#include "report/CsvFile.h"

std::optional<std::tm> SystemLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}

std::u16string FormatReportDate(const std::optional<std::tm>& time) {
    if (!time) return {};
    char buffer[128];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M:%S", &*time);
    return std::u16string(buffer, buffer + n);
}

namespace {

std::vector<std::u16string> ReadHeadings(const ListSource& list) {
    std::vector<std::u16string> headings;
    const int columns = list.ColumnCount();
    for (int c = 0; c < columns; ++c) {
        if (auto heading = list.ColumnHeading(c)) {
            if (heading->size() > kMaxHeadingLength) heading->resize(kMaxHeadingLength);
            headings.push_back(std::move(*heading));
        }
    }
    return headings;
}

bool WriteBody(CMakeCsvFile& csv, const ListSource& list, const LocalTimeSource& clock) {
    if (!csv.WriteInfo(u"Draskell", FormatReportDate(clock ? clock() : std::nullopt))) return false;
    const std::vector<std::u16string> headings = ReadHeadings(list);
    const int items = list.ItemCount();
    if (!csv.WriteColumnNames(headings)) return false;
    std::vector<std::u16string_view> cells;
    for (int item = 0; item < items; ++item) {
        for (int c = 0; c < list.ColumnCount(); ++c) cells.push_back(list.ItemText(item, c));
        if (!csv.WriteRow(cells)) return false;
        cells.clear();
    }
    return true;
}

}  // namespace

bool WriteListReport(const ListSource& list, const std::u16string& path,
                     const LocalTimeSource& clock) {
    CMakeCsvFile csv;
    if (!csv.CreateCsv(path)) {
        AfxMessageBox(csv.GetError(), MB_OK, csv.GetErrorDetail());
        return false;
    }
    const bool written = WriteBody(csv, list, clock);
    if (!written) AfxMessageBox(csv.GetError(), MB_OK, csv.GetErrorDetail());
    if (!csv.CloseCsv()) {
        AfxMessageBox(csv.GetError(), MB_OK, csv.GetErrorDetail());
        return false;
    }
    return written;
}
