#pragma once
// Writes one list as a comma-separated report: two header lines, the column headings and one
// line per item. A cell holding a comma, a double quote, CR or LF is quoted as RFC 4180 says;
// every other cell is written as it is. Failures are kept as text for the caller to show, with
// their cause (the path and the system's reason).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Com.h"
#include "report/ReportFile.h"

class CMakeCsvFile {
public:
    enum ErrorCode { kCreateError = 0, kWriteError = 1, kCloseError = 2 };

    CMakeCsvFile() = default;
    virtual ~CMakeCsvFile();
    CMakeCsvFile(const CMakeCsvFile&) = delete;
    CMakeCsvFile& operator=(const CMakeCsvFile&) = delete;

    BOOL CreateCsv(std::u16string path);
    BOOL WriteInfo(const std::u16string& software, const std::u16string& date);
    BOOL WriteColumnNames(const std::vector<std::u16string>& names);
    BOOL WriteRow(const std::vector<std::u16string_view>& cells);
    BOOL CloseCsv();

    void SetError(int code);
    std::u16string GetError() const { return m_strError; }
    // The cause of the last failure: the path and the system's reason; empty when none.
    std::u16string GetErrorDetail() const { return m_strErrorDetail; }

private:
    template <class Text>
    BOOL WriteCells(const std::vector<Text>& cells, std::size_t count);
    BOOL Failed(int code);

    CReportFile m_file;
    std::int32_t m_nColumns = 0;
    std::u16string m_strError;
    std::u16string m_strErrorDetail;
    std::u16string m_strPath;  // as given, with the suffix added
    std::u16string m_line;     // reused for every quoted cell, so rows cost no allocation each
};
