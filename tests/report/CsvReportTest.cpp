#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/com/WideString.h"
#include "report/CsvFile.h"
#include "report/ListReport.h"
#include "tests/report/TableSource.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using velmoran::MessageIcon;
using velmoran::testing::ReadFileBytes;
using velmoran::testing::RecordingMessageBoxes;
using velmoran::testing::ShownMessage;
using velmoran::testing::TableSource;
using velmoran::testing::TempDir;
using velmoran::testing::WriteFileBytes;

std::optional<std::tm> FixedTime() {
    std::tm t{};
    t.tm_mday = 14;
    t.tm_mon = 2;
    t.tm_year = 110;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    return t;
}

const std::string kHeader =
    "SOFTWARE    :Draskell\r\nCreation Date\\Time   :14/03/2010 09:05:07\r\n";

std::u16string Wide(const fs::path& p) {
    return AnsiToWide(p.string());
}

class CsvReport : public ::testing::Test {
protected:
    std::string Save(const TableSource& list, const std::string& name = "report.csv") {
        WriteListReport(list, Wide(dir / name), FixedTime);
        return ReadFileBytes(dir / name);
    }
    TempDir dir;
    RecordingMessageBoxes boxes;
};

TEST_F(CsvReport, WorkedExampleMatchesTheGoldenFileByteForByte) {
    TableSource errors;
    errors.headings = {u"ExchangeDN -Error"};
    errors.rows = {
        {u"/o=Example/ou=Site1/cn=Recipients/cn=asmith  -Login failed."},
        {u"/o=Example/ou=Site1/cn=Recipients/cn=bjones  -Failed to get Hierarchy Table"}};
    const std::string golden =
        ReadFileBytes(fs::path(VELMORAN_TEST_GOLDEN_DIR) / "errors_report.csv");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Save(errors), golden);
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST_F(CsvReport, ListShapesGiveTheirLines) {
    struct Case {
        const char* name;
        TableSource list;
        std::string expected;
    };
    TableSource noColumns;
    TableSource headingOnly;
    headingOnly.headings = {u"ExchangeDN"};
    TableSource commaEntry;
    commaEntry.headings = {u"ExchangeDN"};
    commaEntry.rows = {{u"/o=A,B/cn=x \"q\""}};
    TableSource twoColumns;
    twoColumns.headings = {u"A", u"B"};
    twoColumns.rows = {{u"a1", u"b1"}};
    TableSource unreadable;
    unreadable.headings = {u"A", u"B", u"C"};
    unreadable.unreadableHeadings = {1};
    TableSource longHeading;
    longHeading.headings = {std::u16string(300, u'h')};
    TableSource itemsWithoutColumns;
    itemsWithoutColumns.rows = {{}, {}};

    const Case cases[] = {
        {"no columns, no items: header lines only", noColumns, kHeader},
        {"a column and no items: heading row", headingOnly, kHeader + "ExchangeDN\r\n"},
        {"comma and quote written as they are", commaEntry,
         kHeader + "ExchangeDN\r\n/o=A,B/cn=x \"q\"\r\n"},
        {"only the first cell of a row", twoColumns, kHeader + "A,B\r\na1\r\n"},
        {"an unreadable heading is left out", unreadable, kHeader + "A,C\r\n"},
        {"a heading keeps 255 characters", longHeading, kHeader + std::string(255, 'h') + "\r\n"},
        {"items of a list without columns are empty lines", itemsWithoutColumns,
         kHeader + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Save(c.list), c.expected);
    }
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST_F(CsvReport, Latin1IsOneBytePerCodeUnit) {
    TableSource list;
    list.headings = {u"ExchangeDN"};
    list.rows = {{u"/cn=J\u00F6rg\u00FF\u00A0"}};
    EXPECT_EQ(Save(list), kHeader + "ExchangeDN\r\n/cn=J\xF6rg\xFF\xA0\r\n");
}

TEST_F(CsvReport, EntryAboveLatin1FailsAndKeepsTheLinesBefore) {
    TableSource list;
    list.headings = {u"ExchangeDN"};
    list.rows = {{u"/cn=first"}, {u"/cn=\u0141ukasz"}, {u"/cn=third"}};
    EXPECT_EQ(Save(list), kHeader + "ExchangeDN\r\n/cn=first\r\n");
    EXPECT_EQ(boxes.Messages(),
              (std::vector<ShownMessage>{{u"Unable to write to .csv file", MessageIcon::None}}));
}

TEST_F(CsvReport, ExistingFileIsReplacedNotAppended) {
    WriteFileBytes(dir / "report.csv", std::string(10000, 'x'));
    TableSource list;
    EXPECT_EQ(Save(list), kHeader);
}

TEST_F(CsvReport, SuffixIsAddedOnlyWhenThePathHoldsNoCsv) {
    struct Case {
        std::string given;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "plain.csv"},     {"report.csv", "report.csv"}, {"report.CSV", "report.CSV.csv"},
        {"a.csv.bak", "a.csv.bak"}, {"x.csvy", "x.csvy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        WriteListReport(TableSource{}, Wide(dir / c.given), FixedTime);
        EXPECT_EQ(ReadFileBytes(dir / c.written), kHeader);
    }
    fs::create_directory(dir / "d.csv");
    WriteListReport(TableSource{}, Wide(dir / "d.csv" / "inner"), FixedTime);
    EXPECT_EQ(ReadFileBytes(dir / "d.csv" / "inner"), kHeader);
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST_F(CsvReport, CreateFailuresAreReported) {
    WriteFileBytes(dir / "file", "x");
    fs::create_directory(dir / "folder.csv");
    ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
    const fs::path cases[] = {dir / "missing" / "r.csv", dir / "file" / "r.csv", dir / "folder.csv",
                              dir / "pipe.csv"};
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        boxes.Clear();
        WriteListReport(TableSource{}, Wide(path), FixedTime);
        EXPECT_EQ(boxes.Messages(),
                  (std::vector<ShownMessage>{{u"Unable to create .csv file", MessageIcon::None}}));
    }
}

TEST_F(CsvReport, FileHeldByAnotherWriterCannotBeCreated) {
    const fs::path path = dir / "held.csv";
    WriteFileBytes(path, "kept");
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    WriteListReport(TableSource{}, Wide(path), FixedTime);
    ::close(fd);
    EXPECT_EQ(boxes.Messages(),
              (std::vector<ShownMessage>{{u"Unable to create .csv file", MessageIcon::None}}));
    EXPECT_EQ(ReadFileBytes(path), "kept");
}

TEST_F(CsvReport, FullDeviceFailsAtCloseForSmallDataAndAtWriteForLargeData) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", dir / "full.csv");

    TableSource small;
    small.headings = {u"ExchangeDN"};
    small.rows = {{u"/cn=a"}};
    WriteListReport(small, Wide(dir / "full.csv"), FixedTime);
    EXPECT_EQ(boxes.Messages(),
              (std::vector<ShownMessage>{{u"Unable to close .csv file", MessageIcon::None}}));

    boxes.Clear();
    TableSource large;
    large.headings = {u"ExchangeDN"};
    for (int i = 0; i < 20000; ++i)
        large.rows.push_back({u"/o=Example/ou=Site1/cn=Recipients/cn=user"});
    WriteListReport(large, Wide(dir / "full.csv"), FixedTime);
    EXPECT_EQ(boxes.Messages(),
              (std::vector<ShownMessage>{{u"Unable to write to .csv file", MessageIcon::None}}));
}

TEST(CsvFile, OperationsRecordTheirErrorTexts) {
    CMakeCsvFile csv;
    EXPECT_EQ(csv.GetError(), u"");
    EXPECT_FALSE(csv.CreateCsv(u"/nonexistent-dir/x.csv"));
    EXPECT_EQ(csv.GetError(), u"Unable to create .csv file");
    EXPECT_FALSE(csv.WriteRow({u"a"}));
    EXPECT_EQ(csv.GetError(), u"Unable to write to .csv file");
    EXPECT_FALSE(csv.CloseCsv());
    EXPECT_EQ(csv.GetError(), u"Unable to close .csv file");
    EXPECT_TRUE(csv.WriteColumnNames({}));  // nothing to write is no failure
}

TEST(CsvFile, DestructionClosesAndKeepsWhatWasWritten) {
    TempDir dir;
    {
        CMakeCsvFile csv;
        ASSERT_TRUE(csv.CreateCsv(Wide(dir / "r")));
        ASSERT_TRUE(csv.WriteInfo(u"Draskell", u""));
    }
    EXPECT_EQ(ReadFileBytes(dir / "r.csv"), "SOFTWARE    :Draskell\r\nCreation Date\\Time   :\r\n");
}

TEST(ReportDate, FormatsZeroPaddedDayMonthYearAndTime) {
    EXPECT_EQ(FormatReportDate(FixedTime()), u"14/03/2010 09:05:07");
    std::tm t{};
    t.tm_mday = 1;
    t.tm_mon = 0;
    t.tm_year = 100;
    t.tm_hour = 23;
    EXPECT_EQ(FormatReportDate(t), u"01/01/2000 23:00:00");
    EXPECT_EQ(FormatReportDate(std::nullopt), u"");
}

TEST(ReportDate, MissingTimeLeavesTheDateLineEmptyAfterTheColon) {
    TempDir dir;
    WriteListReport(TableSource{}, Wide(dir / "r.csv"), [] { return std::optional<std::tm>(); });
    EXPECT_EQ(ReadFileBytes(dir / "r.csv"), "SOFTWARE    :Draskell\r\nCreation Date\\Time   :\r\n");
}

}  // namespace
