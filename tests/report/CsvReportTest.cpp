#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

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

// What a save may leave beside its report: a hidden or temporary file.
std::vector<std::string> StrayFiles(const fs::path& folder) {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.' || name.find(".tmp") != std::string::npos) stray.push_back(name);
    }
    return stray;
}

TableSource LargeList() {
    TableSource large;
    large.headings = {u"ExchangeDN"};
    for (int i = 0; i < 20000; ++i)
        large.rows.push_back({u"/o=Example/ou=Site1/cn=Recipients/cn=user"});
    return large;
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
        {"comma and quote: quoted, the inner quotes doubled", commaEntry,
         kHeader + "ExchangeDN\r\n\"/o=A,B/cn=x \"\"q\"\"\"\r\n"},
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

TEST_F(CsvReport, Latin1IsWrittenAsUtf8) {
    TableSource list;
    list.headings = {u"ExchangeDN"};
    list.rows = {{u"/cn=J\u00F6rg\u00FF\u00A0"}};
    EXPECT_EQ(Save(list), kHeader + "ExchangeDN\r\n/cn=J\xC3\xB6rg\xC3\xBF\xC2\xA0\r\n");
}

TEST_F(CsvReport, NamesInSeveralScriptsReadBackByteForByteAsUtf8) {
    TableSource list;
    list.headings = {u"ExchangeDN"};
    list.rows = {{u"/cn=first"},
                 {u"/cn=\u0141ukasz \u017B\u00F3\u0142w"},
                 {u"/o=\u041F\u0440\u0438\u043C\u0435\u0440/cn=\u0418\u0432\u0430\u043D"},
                 {u"/cn=\u0393\u03B9\u03CE\u03C1\u03B3\u03BF\u03C2"},
                 {u"/cn=\u5C71\u7530\u592A\u90CE"},
                 {u"/cn=\U0001F600 \U00020BB7"},
                 // ASCII runs long enough to be taken in groups, a pair across a group's end
                 {u"/o=Example/cn=abcdefghi\U0001F600jklmnopq\u00E9rstuvwxyz0123456789"}};
    // The expected bytes are spelled out, not made by the program's own converter.
    const std::string expected = kHeader +
                                 "ExchangeDN\r\n"
                                 "/cn=first\r\n"
                                 "/cn=\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82w\r\n"
                                 "/o=\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80"
                                 "/cn=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\r\n"
                                 "/cn=\xCE\x93\xCE\xB9\xCF\x8E\xCF\x81\xCE\xB3\xCE\xBF\xCF\x82\r\n"
                                 "/cn=\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E\r\n"
                                 "/cn=\xF0\x9F\x98\x80 \xF0\xA0\xAE\xB7\r\n"
                                 "/o=Example/cn=abcdefghi\xF0\x9F\x98\x80jklmnopq\xC3\xA9"
                                 "rstuvwxyz0123456789\r\n";
    const std::string bytes = Save(list);
    EXPECT_EQ(bytes, expected);
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
    // And back: every name reads as the text that was in the list.
    const std::u16string text = AnsiToWide(bytes);
    for (const auto& row : list.rows) {
        EXPECT_NE(text.find(u"\r\n" + row[0] + u"\r\n"), std::u16string::npos);
    }
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST_F(CsvReport, TextThatCannotBeEncodedFailsAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::u16string entry;
    };
    const Case cases[] = {
        {"lone high surrogate", std::u16string(u"/cn=a") + char16_t(0xD800) + u"b"},
        {"lone low surrogate", std::u16string(u"/cn=") + char16_t(0xDC00)},
        {"high surrogate at the end", std::u16string(u"/cn=a") + char16_t(0xDBFF)},
        {"two high surrogates", std::u16string(u"/cn=") + char16_t(0xD800) + char16_t(0xD800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.Clear();
        TableSource list;
        list.headings = {u"ExchangeDN"};
        list.rows = {{u"/cn=first"}, {c.entry}, {u"/cn=third"}};
        EXPECT_FALSE(WriteListReport(list, Wide(dir / "report.csv"), FixedTime));
        const auto messages = boxes.Messages();
        EXPECT_EQ(
            messages,
            (std::vector<ShownMessage>{{u"Unable to write to .csv file", MessageIcon::None}}));
        if (!messages.empty()) {
            EXPECT_EQ(messages[0].detail,
                      Wide(dir / "report.csv") +
                          u": text that cannot be encoded as UTF-8 (a lone surrogate)");
        }
        EXPECT_TRUE(fs::is_empty(dir.Path()));
    }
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
        {"plain", "plain.csv"},     {"report.csv", "report.csv"}, {"report.CSV", "report.CSV"},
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

TEST_F(CsvReport, CreateFailuresAreReportedWithThePathAndTheReason) {
    WriteFileBytes(dir / "file", "x");
    fs::create_directory(dir / "folder.csv");
    ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
    fs::create_symlink("loop2.csv", dir / "loop1.csv");
    fs::create_symlink("loop1.csv", dir / "loop2.csv");
    struct Case {
        fs::path path;
        std::u16string reason;
    };
    const Case cases[] = {
        {dir / "missing" / "r.csv", u"No such file or directory"},
        {dir / "file" / "r.csv", u"Not a directory"},
        {dir / "folder.csv", u"Is a directory"},
        {dir / "pipe.csv", u"a pipe or socket, not a file"},
        {dir / "loop1.csv", u"Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        boxes.Clear();
        WriteListReport(TableSource{}, Wide(c.path), FixedTime);
        const auto messages = boxes.Messages();
        EXPECT_EQ(messages,
                  (std::vector<ShownMessage>{{u"Unable to create .csv file", MessageIcon::None}}));
        if (!messages.empty()) {
            EXPECT_EQ(messages[0].detail, Wide(c.path) + u": " + c.reason);
        }
    }
    EXPECT_EQ(StrayFiles(dir.Path()), std::vector<std::string>{});
}

// While it lives, the process acts as an ordinary user, for whom permissions count.
class AsUnprivilegedUser {
public:
    AsUnprivilegedUser() : m_root(::geteuid() == 0) {
        if (m_root && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) std::abort();
    }
    ~AsUnprivilegedUser() {
        if (m_root && (::seteuid(0) != 0 || ::setegid(0) != 0)) std::abort();
    }

private:
    bool m_root;
};

TEST_F(CsvReport, MissingRightsAreReportedAndTheFileIsKept) {
    fs::permissions(dir.Path(), fs::perms::all);
    fs::create_directory(dir / "locked");
    WriteFileBytes(dir / "locked" / "old.csv", "kept");
    // Writable itself, but its folder is not: it cannot be replaced, and is not written in place
    // either, where a failure would lose it.
    WriteFileBytes(dir / "locked" / "shared.csv", "kept");
    fs::permissions(dir / "locked" / "shared.csv", fs::perms::all);
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    WriteFileBytes(dir / "open" / "readonly.csv", "kept");
    fs::permissions(dir / "open" / "readonly.csv",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path cases[] = {dir / "locked" / "new.csv", dir / "locked" / "old.csv",
                              dir / "locked" / "shared.csv", dir / "open" / "readonly.csv"};
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        boxes.Clear();
        {
            AsUnprivilegedUser user;
            EXPECT_FALSE(WriteListReport(TableSource{}, Wide(path), FixedTime));
        }
        const auto messages = boxes.Messages();
        EXPECT_EQ(messages,
                  (std::vector<ShownMessage>{{u"Unable to create .csv file", MessageIcon::None}}));
        if (!messages.empty()) {
            EXPECT_EQ(messages[0].detail, Wide(path) + u": Permission denied");
        }
    }
    EXPECT_FALSE(fs::exists(dir / "locked" / "new.csv"));
    EXPECT_EQ(ReadFileBytes(dir / "locked" / "old.csv"), "kept");
    EXPECT_EQ(ReadFileBytes(dir / "locked" / "shared.csv"), "kept");
    EXPECT_EQ(ReadFileBytes(dir / "open" / "readonly.csv"), "kept");
    EXPECT_EQ(StrayFiles(dir / "open"), std::vector<std::string>{});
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
    ASSERT_EQ(boxes.Messages().size(), 1U);
    EXPECT_EQ(boxes.Messages()[0].detail, Wide(path) + u": the file is in use by another writer");
    EXPECT_EQ(ReadFileBytes(path), "kept");
    EXPECT_EQ(StrayFiles(dir.Path()), std::vector<std::string>{});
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
    ASSERT_EQ(boxes.Messages().size(), 1U);
    EXPECT_EQ(boxes.Messages()[0].detail, Wide(dir / "full.csv") + u": No space left on device");
    // The device is written in place: nothing was made beside it, nor beside the link.
    EXPECT_TRUE(fs::is_symlink(dir / "full.csv"));
    EXPECT_EQ(StrayFiles(dir.Path()), std::vector<std::string>{});
}

TEST_F(CsvReport, CellsHoldingSeparatorsQuotesOrLineBreaksAreQuoted) {
    struct Case {
        const char* name;
        std::u16string cell;
        std::string written;
    };
    const Case cases[] = {
        {"plain", u"/o=Org/cn=a b", "/o=Org/cn=a b"},
        {"blanks at both ends stay unquoted", u" a ", " a "},
        {"semicolon and tab stay unquoted", u"a;b\tc", "a;b\tc"},
        {"comma", u"/o=A,B", "\"/o=A,B\""},
        {"double quote doubled", u"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"only a quote", u"\"", "\"\"\"\""},
        {"line feed kept as one byte", u"a\nb", "\"a\nb\""},
        {"carriage return", u"a\rb", "\"a\rb\""},
        {"CR LF", u"a\r\nb", "\"a\r\nb\""},
        {"comma in a non-Latin name", u"/cn=\u0418\u0432\u0430\u043D, \u041F.",
         "\"/cn=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD, \xD0\x9F.\""},
        {"empty", u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableSource list;
        list.headings = {u"ExchangeDN"};
        list.rows = {{c.cell}, {u"next"}};
        EXPECT_EQ(Save(list), kHeader + "ExchangeDN\r\n" + c.written + "\r\nnext\r\n");
    }
    // Headings follow the same rule; the separator between them is never quoted.
    TableSource headings;
    headings.headings = {u"Name, full", u"DN"};
    EXPECT_EQ(Save(headings), kHeader + "\"Name, full\",DN\r\n");
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST_F(CsvReport, ReplacedFileKeepsItsPermissionsAndNewFilesHonourTheUmask) {
    WriteFileBytes(dir / "private.csv", "old");
    fs::permissions(dir / "private.csv", fs::perms::owner_read | fs::perms::owner_write);
    WriteFileBytes(dir / "shared.csv", "old");
    fs::permissions(dir / "shared.csv", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::group_write |
                                            fs::perms::others_read);
    const mode_t previous = ::umask(027);
    const bool written = WriteListReport(TableSource{}, Wide(dir / "private.csv"), FixedTime) &&
                         WriteListReport(TableSource{}, Wide(dir / "shared.csv"), FixedTime) &&
                         WriteListReport(TableSource{}, Wide(dir / "new.csv"), FixedTime);
    ::umask(previous);
    ASSERT_TRUE(written);
    const auto mode = [&](const char* name) {
        struct stat info {};
        ::stat((dir / name).c_str(), &info);
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode("private.csv"), 0600U);
    EXPECT_EQ(mode("shared.csv"), 0664U);
    EXPECT_EQ(mode("new.csv"), 0640U);
    EXPECT_EQ(ReadFileBytes(dir / "private.csv"), kHeader);
    EXPECT_EQ(StrayFiles(dir.Path()), std::vector<std::string>{});
}

TEST_F(CsvReport, SymbolicLinkStaysAndTheFileItNamesIsReplaced) {
    fs::create_directory(dir / "real");
    WriteFileBytes(dir / "real" / "target.csv", "old");
    fs::create_symlink("real/target.csv", dir / "relative.csv");
    fs::create_symlink(dir / "relative.csv", dir / "chain.csv");
    fs::create_symlink("real/later.csv", dir / "dangling.csv");
    struct Case {
        const char* link;
        const char* file;
    };
    const Case cases[] = {
        {"relative.csv", "real/target.csv"},
        {"chain.csv", "real/target.csv"},
        {"dangling.csv", "real/later.csv"},
    };
    TableSource list;
    list.headings = {u"ExchangeDN"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        list.rows.push_back({AnsiToWide(c.link)});
        ASSERT_TRUE(WriteListReport(list, Wide(dir / c.link), FixedTime));
        EXPECT_TRUE(fs::is_symlink(dir / c.link));
        EXPECT_EQ(ReadFileBytes(dir / c.file), ReadFileBytes(dir / c.link));
        EXPECT_NE(ReadFileBytes(dir / c.file).find(c.link), std::string::npos);
    }
    EXPECT_EQ(fs::read_symlink(dir / "relative.csv"), "real/target.csv");
    EXPECT_EQ(StrayFiles(dir.Path()), std::vector<std::string>{});
    EXPECT_EQ(StrayFiles(dir / "real"), std::vector<std::string>{});
    EXPECT_TRUE(boxes.Messages().empty());
}

// An earlier report, a save of `list` that fails on the way, and then: the earlier report as it
// was and nothing else in its folder.
void ExpectFailedSaveKeepsTheEarlierReport(const fs::path& folder, const TableSource& list,
                                           const ShownMessage& message,
                                           const std::u16string& reason,
                                           const std::function<void()>& afterEarlierReport = {}) {
    RecordingMessageBoxes boxes;
    const fs::path path = folder / "report.csv";
    TableSource earlier;
    earlier.headings = {u"ExchangeDN"};
    earlier.rows = {{u"/cn=earlier"}};
    ASSERT_TRUE(WriteListReport(earlier, Wide(path), FixedTime));
    const std::string before = ReadFileBytes(path);
    if (afterEarlierReport) afterEarlierReport();
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> filesBefore = listing();

    EXPECT_FALSE(WriteListReport(list, Wide(path), FixedTime));
    EXPECT_EQ(boxes.Messages(), std::vector<ShownMessage>{message});
    if (!boxes.Messages().empty()) {
        EXPECT_EQ(boxes.Messages()[0].detail, Wide(path) + u": " + reason);
    }
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_EQ(listing(), filesBefore);
}

TEST(FailedSave, FileSizeLimitHalfwayKeepsTheEarlierReport) {
    TempDir dir;
    // Past the limit a write fails with EFBIG instead of ending the process.
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previousLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    ExpectFailedSaveKeepsTheEarlierReport(dir.Path(), LargeList(),
                                          {u"Unable to write to .csv file", MessageIcon::None},
                                          u"File too large", [&] {
                                              rlimit limit = previousLimit;
                                              limit.rlim_cur = 100 * 1024;
                                              ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
                                          });
    ::setrlimit(RLIMIT_FSIZE, &previousLimit);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
}

// A small file system of its own, in a mount namespace of this test's process, so that nothing
// of it outlives the test.
class SmallFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
        }
        m_folder = m_dir / "small";
        fs::create_directory(m_folder);
        if (::mount("velmoran-test", m_folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        m_mounted = true;
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    // Takes all the space that is left.
    void Fill() {
        const int fd = ::open((m_folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    TempDir m_dir;
    fs::path m_folder;
    bool m_mounted = false;
};

TEST_F(SmallFileSystem, FullFileSystemKeepsTheEarlierReport) {
    ExpectFailedSaveKeepsTheEarlierReport(m_folder, LargeList(),
                                          {u"Unable to write to .csv file", MessageIcon::None},
                                          u"No space left on device");
}

TEST_F(SmallFileSystem, NoRoomForTheLastBufferKeepsTheEarlierReport) {
    TableSource small;
    small.headings = {u"ExchangeDN"};
    small.rows = {{u"/cn=new"}};
    ExpectFailedSaveKeepsTheEarlierReport(m_folder, small,
                                          {u"Unable to close .csv file", MessageIcon::None},
                                          u"No space left on device", [&] { Fill(); });
}

TEST(CsvFile, OperationsRecordTheirErrorTexts) {
    CMakeCsvFile csv;
    EXPECT_EQ(csv.GetError(), u"");
    EXPECT_FALSE(csv.CreateCsv(u"/nonexistent-dir/x.csv"));
    EXPECT_EQ(csv.GetError(), u"Unable to create .csv file");
    EXPECT_EQ(csv.GetErrorDetail(), u"/nonexistent-dir/x.csv: No such file or directory");
    EXPECT_FALSE(csv.WriteRow({u"a"}));
    EXPECT_EQ(csv.GetError(), u"Unable to write to .csv file");
    EXPECT_EQ(csv.GetErrorDetail(), u"/nonexistent-dir/x.csv: Bad file descriptor");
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
