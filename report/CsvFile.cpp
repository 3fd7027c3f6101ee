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

BOOL CMakeCsvFile::CreateCsv(std::u16string path) {
    if (path.find(u".csv") == std::u16string::npos) path += u".csv";
    if (!m_file.Create(WideToAnsi(path))) {
        SetError(kCreateError);
        return 0;
    }
    return 1;
}

BOOL CMakeCsvFile::WriteInfo(const std::u16string& software, const std::u16string& date) {
    std::u16string text = u"SOFTWARE    :";
    text += software;
    text += u"\nCreation Date\\Time   :";
    text += date;
    text += u"\n";
    if (!m_file.WriteString(text)) {
        SetError(kWriteError);
        return 0;
    }
    return 1;
}

template <class Text>
BOOL CMakeCsvFile::WriteCells(const std::vector<Text>& cells, std::size_t count) {
    if (!m_file.SeekToEnd()) {
        SetError(kWriteError);
        return 0;
    }
    if (count == 1) {
        // The usual line: one cell. Written with its line feed in one piece, so a line that
        // cannot be written leaves nothing of itself in the file.
        m_line.assign(cells.empty() ? std::u16string_view() : std::u16string_view(cells[0]));
    } else {
        m_line.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (i < cells.size()) m_line += cells[i];
            if (i + 1 < count) m_line += u',';
        }
    }
    m_line += u'\n';
    if (!m_file.WriteString(m_line)) {
        SetError(kWriteError);
        return 0;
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
    if (!m_file.Close()) {
        SetError(kCloseError);
        return 0;
    }
    return 1;
}
