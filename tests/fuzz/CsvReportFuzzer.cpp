// The CSV report: every row written (a mailbox's name, whatever it holds) reads back as itself
// by RFC 4180's rules, the line ends being the text mode's CR LF.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "report/CsvFile.h"
#include "tests/fuzz/FuzzInput.h"

using velmoran::fuzz::Require;

namespace {

// The path is worked out on the first call and kept in a static, so the writer and the reader
// below share one file for the whole run. The process id in the directory's name keeps fuzzers
// running side by side out of each other's report.
std::filesystem::path ReportPath() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("velmoran-fuzz-csv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "report.csv";
    }();
    return path;
}

// The records of `text` from `at` on: cells split at commas, records at CR LF, both only
// outside quotes; "" inside quotes is one quote.
std::vector<std::string> ReadRecords(const std::string& text, std::size_t at) {
    std::vector<std::string> records;
    std::string cell;
    bool quoted = false;
    while (at < text.size()) {
        const char c = text[at];
        if (quoted) {
            // The doubled quote has to be tested before the single one, or the first of the pair
            // would close the cell: "a""b" between quotes reads as a"b.
            if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
                cell += '"';
                at += 2;
                continue;
            }
            if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
            ++at;
            continue;
        }
        if (c == '"') {
            quoted = true;
            // A CR without LF after it, or an LF alone, falls through to the last branch and stays
            // in the cell as text.
            ++at;
        } else if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            records.push_back(cell);
            cell.clear();
            at += 2;
        } else {
            cell += c;
            ++at;
        }
    }
    // A record is pushed only at its CR LF, so text left over here means the last line end is
    // missing, and `quoted` still set means a quote was never closed.
    Require(cell.empty() && !quoted, "the report ends inside a record");
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::u16string> rows;
    // Fields gives at least one field, so an empty input still writes one empty row.
    for (const std::string& field : velmoran::fuzz::Fields(velmoran::fuzz::AsText(data, size))) {
        rows.push_back(AnsiToWide(field));
    }
    CMakeCsvFile csv;
    const std::u16string path = AnsiToWide(ReportPath().string());
    Require(csv.CreateCsv(path) && csv.WriteInfo(u"Velmoran", u"01/04/2027 03:00") &&
                csv.WriteColumnNames({u"OST Users"}),
            "the report's head cannot be written");
    for (const std::u16string& row : rows) {
        Require(csv.WriteRow({std::u16string_view(row)}), "a row cannot be written");
    }
    // The file is read back only once CloseCsv has reported success.
    Require(csv.CloseCsv(), "the report cannot be closed");

    std::ifstream in(ReportPath(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string head = "SOFTWARE    :Velmoran\r\nCreation Date\\Time   :01/04/2027 03:00\r\n";
    Require(text.compare(0, head.size(), head) == 0, "the report's two header lines differ");
    const std::vector<std::string> records = ReadRecords(text, head.size());
    // One record more than the rows, for the column name: the input a NUL b makes two rows and
    // three records. The count is checked first, which keeps front() and records[i + 1] within
    // bounds.
    Require(records.size() == rows.size() + 1 && records.front() == "OST Users",
            "the report holds another number of records than was written");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Compared with the converted row, not the input field, because bytes that are not
        // well-formed UTF-8 are already changed by AnsiToWide.
        Require(records[i + 1] == WideToAnsi(rows[i]), "a row reads back otherwise");
    }
    return 0;
}
