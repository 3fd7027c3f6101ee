#include "report/CsvFile.h"

#include "platform/com/WideString.h"

CMakeCsvFile::~CMakeCsvFile() {
    m_file.Abort();
}

void CMakeCsvFile::SetError(int code) {
    switch (code) {
        case kCreateError:
            m_strError = u"Unable to create .csv file";
            break;
        case kWriteError:
            m_strError = u"Unable to write to .csv file";
            break;
        case kCloseError:
            m_strError = u"Unable to close .csv file";
            break;
        default:
            break;
    }
}

namespace {

bool NeedsQuotes(std::u16string_view cell) {
    for (const char16_t c : cell) {
        if (c == u',' || c == u'"' || c == u'\r' || c == u'\n') return true;
    }
    return false;
}

void AppendQuoted(std::u16string& line, std::u16string_view cell) {
    line += u'"';
    for (const char16_t c : cell) {
        if (c == u'"') line += u'"';
        line += c;
    }
    line += u'"';
}

bool ContainsCsvSuffix(std::u16string_view path) {
    for (std::size_t i = 0; i + 4 <= path.size(); ++i) {
        if (EqualsIgnoreCase(path.substr(i, 4), u".csv")) return true;
    }
    return false;
}

}  // namespace

BOOL CMakeCsvFile::Failed(int code) {
    SetError(code);
    const std::u16string reason = AnsiToWide(m_file.FailureReason());
    m_strErrorDetail = m_strPath;
    if (!m_strErrorDetail.empty() && !reason.empty()) m_strErrorDetail += u": ";
    m_strErrorDetail += reason;
    return 0;
}

BOOL CMakeCsvFile::CreateCsv(std::u16string path) {
    // The suffix is found whatever its case: "report.CSV" is the name the user gave.
    if (!ContainsCsvSuffix(path)) path += u".csv";
    m_strPath = path;
    if (!m_file.Create(WideToAnsi(path))) return Failed(kCreateError);
    return 1;
}

BOOL CMakeCsvFile::WriteInfo(const std::u16string& software, const std::u16string& date) {
    std::u16string text = u"SOFTWARE    :";
    text += software;
    text += u"\nCreation Date\\Time   :";
    text += date;
    text += u"\n";
    if (!m_file.WriteString(text)) return Failed(kWriteError);
    return 1;
}

template <class Text>
BOOL CMakeCsvFile::WriteCells(const std::vector<Text>& cells, std::size_t count) {
    if (!m_file.SeekToEnd()) return Failed(kWriteError);
    for (std::size_t i = 0; i < count; ++i) {
        const std::u16string_view cell = i < cells.size() ? std::u16string_view(cells[i]) : u"";
        // A cell is written as it is: a line feed inside a quoted cell is part of the value and
        // stays one byte; only the line's end takes the text mode's CR LF.
        bool written;
        if (NeedsQuotes(cell)) {
            m_line.clear();
            AppendQuoted(m_line, cell);
            written = m_file.WriteVerbatim(m_line);
        } else {
            written = m_file.WriteVerbatim(cell);
        }
        if (!written || !m_file.WriteString(i + 1 < count ? u"," : u"\n")) {
            return Failed(kWriteError);
        }
    }
    return 1;
}

BOOL CMakeCsvFile::WriteColumnNames(const std::vector<std::u16string>& names) {
    if (names.empty()) return 1;
    return WriteCells(names, names.size());
}

BOOL CMakeCsvFile::WriteRow(const std::vector<std::u16string_view>& cells) {
    m_nColumns = 1;
    // An item read from a list without columns has no cell 0; its line is empty rather than
    // a read past the end of the cells.
    return WriteCells(cells, static_cast<std::size_t>(m_nColumns));
}

BOOL CMakeCsvFile::CloseCsv() {
    if (!m_file.Close()) return Failed(kCloseError);
    return 1;
}
