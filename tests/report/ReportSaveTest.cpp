// The "Save" command without a window: the dialog's question, the names that are written and
// the folder the next dialog opens in, on real files.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/com/WideString.h"
#include "report/ReportSave.h"
#include "tests/report/TableSource.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using velmoran::MessageIcon;
using velmoran::SaveFileRequest;
using velmoran::testing::ReadFileBytes;
using velmoran::testing::RecordingMessageBoxes;
using velmoran::testing::ScriptedSaveDialog;
using velmoran::testing::ShownMessage;
using velmoran::testing::TableSource;
using velmoran::testing::TempDir;

// Gives the save a clock reading whose fields are all zero, so that a run does not depend on the
// current time. The optional holds a value, so the command sees a reading and not a missing one.
std::optional<std::tm> FixedTime() {
    return std::tm{};
}

// Goes through the narrow form of the path, so characters outside ASCII depend on the narrow
// encoding. The names that these tests append are plain ASCII.
std::u16string Wide(const fs::path& p) {
    return AnsiToWide(p.string());
}

// The smallest list with something to find: one heading and one row, whose Cyrillic name lets a
// test check the encoding of the saved file by its bytes.
TableSource OneEntry() {
    TableSource list;
    list.headings = {u"ExchangeDN"};
    list.rows = {{u"/o=Org/cn=\u0418\u0432\u0430\u043D"}};
    return list;
}

// Names are relative to the folder and sorted, because directory iteration has no fixed order.
// Empty folders do not show up, so a test may create them without changing the expected list.
std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReportSave, ChosenNameDecidesWhatIsWritten) {
    struct Case {
        const char* chosen;
        const char* written;  // nothing: refused with a message
    };
    // The last extension decides, in any letter case, and the chosen spelling is kept:
    // "report.CSV" stays as it is, while "report.csv.txt" counts as txt and is refused. A name
    // with no extension gets .csv, and "report." gains no second dot. The dot in "sub.d/plain"
    // belongs to the folder, so that name is completed too.
    const Case cases[] = {
        {"report.csv", "report.csv"}, {"report.CSV", "report.CSV"},
        {"report.Csv", "report.Csv"}, {"report.txt", nullptr},
        {"report.csv.txt", nullptr},  {"report", "report.csv"},
        {"report.", "report.csv"},    {"sub.d/plain", "sub.d/plain.csv"},
    };
    const TableSource list = OneEntry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        // A new folder for each case, so the file list holds what this case wrote and nothing from
        // an earlier one.
        TempDir dir;
        fs::create_directory(dir / "sub.d");
        // Neither the message boxes nor the dialog is passed to Run, so both have to exist before
        // it is called.
        RecordingMessageBoxes boxes;
        ScriptedSaveDialog dialog;
        CReportSaveCommand save;
        dialog.SetNextFileName(Wide(dir / c.chosen));
        save.Run(list, u"OST Users", FixedTime);
        if (c.written != nullptr) {
            EXPECT_EQ(Files(dir.Path()), std::vector<std::string>{c.written});
            // These bytes are the UTF-8 form of the Cyrillic name in the row, two bytes for each
            // of its four letters.
            EXPECT_NE(ReadFileBytes(dir / c.written).find("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"),
                      std::string::npos);
            EXPECT_TRUE(boxes.Messages().empty());
        } else {
            EXPECT_EQ(Files(dir.Path()), std::vector<std::string>{});
            EXPECT_EQ(boxes.Messages(),
                      (std::vector<ShownMessage>{
                          {u"Reports are saved as .csv files.", MessageIcon::None}}));
            // EXPECT_EQ carries on after a failure, so the index needs its own guard against an
            // empty list. The detail is checked here because the expected message above gives just
            // text and icon.
            if (!boxes.Messages().empty()) {
                EXPECT_EQ(boxes.Messages()[0].detail,
                          u"Nothing was written to " + Wide(dir / c.chosen) + u".");
            }
        }
    }
}

// A dot counts only after the last slash, and only the last such dot counts. A trailing dot gives
// the same empty result as no dot at all.
TEST(ReportSave, ExtensionIsTakenFromTheFileNameOnly) {
    EXPECT_EQ(FileExtension(u"/a/b.csv"), u"csv");
    EXPECT_EQ(FileExtension(u"/a.csv/b"), u"");
    EXPECT_EQ(FileExtension(u"b.tar.gz"), u"gz");
    EXPECT_EQ(FileExtension(u"b."), u"");
}

// One command object lives through seven runs, because the remembered folder is its state. The
// order of the runs matters: each request shows what the runs before it left behind.
TEST(ReportSave, DialogProposesTheTabsNameAndOpensWhereTheLastReportWent) {
    TempDir dir;
    fs::create_directory(dir / "first");
    fs::create_directory(dir / "second");
    RecordingMessageBoxes boxes;
    ScriptedSaveDialog dialog;
    CReportSaveCommand save;
    const TableSource list = OneEntry();

    // Cancelled: nothing written, nothing shown, nothing remembered.
    save.Run(list, u"OST Users", FixedTime);
    dialog.SetNextFileName(Wide(dir / "first" / "mine.csv"));
    save.Run(list, u"Non-OST Users", FixedTime);
    // Just Enter: the proposed name in the folder of the last report.
    dialog.AcceptProposedName();
    save.Run(list, u"Errors", FixedTime);
    // A refused name and a failed save move nothing.
    dialog.SetNextFileName(Wide(dir / "second" / "x.txt"));
    save.Run(list, u"Errors", FixedTime);
    // The folder "missing" is never created, so the name passes the extension check and the save
    // then fails when the file cannot be created.
    dialog.SetNextFileName(Wide(dir / "missing" / "x.csv"));
    save.Run(list, u"Errors", FixedTime);
    dialog.SetNextFileName(Wide(dir / "second" / "y.csv"));
    save.Run(list, u"OST Users", FixedTime);
    dialog.AcceptProposedName();
    save.Run(list, u"OST Users", FixedTime);

    const std::vector<SaveFileRequest> asked = dialog.Requests();
    // Stops the test on a wrong count, since the loop below indexes the seven expected entries by
    // the number of requests.
    ASSERT_EQ(asked.size(), 7U);
    const std::u16string first = Wide(dir / "first");
    const std::u16string second = Wide(dir / "second");
    // Each directory is the one remembered before that run saved anything. Request 1 still has
    // none, although it then writes first/mine.csv. Request 5 still opens in "first", although its
    // report goes to "second", and request 6 is the one that shows the move.
    const std::pair<std::u16string, std::u16string> expected[] = {
        {u"OST Users.csv", u""},    {u"Non-OST Users.csv", u""}, {u"Errors.csv", first},
        {u"Errors.csv", first},     {u"Errors.csv", first},      {u"OST Users.csv", first},
        {u"OST Users.csv", second},
    };
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked[i].proposedName, expected[i].first);
        EXPECT_EQ(asked[i].directory, expected[i].second);
        EXPECT_EQ(asked[i].title, u"Save as");
        EXPECT_EQ(asked[i].filterLabel, u"csv Files (*.csv)");
        EXPECT_EQ(asked[i].filterPattern, u"*.csv");
        EXPECT_EQ(asked[i].defaultSuffix, u"csv");
        EXPECT_TRUE(asked[i].confirmOverwrite);
    }
    // Seven runs leave four files: the cancelled, the refused and the failed run add nothing.
    EXPECT_EQ(Files(dir.Path()),
              (std::vector<std::string>{"first/Errors.csv", "first/mine.csv",
                                        "second/OST Users.csv", "second/y.csv"}));
    EXPECT_EQ(boxes.Messages(),
              (std::vector<ShownMessage>{{u"Reports are saved as .csv files.", MessageIcon::None},
                                         {u"Unable to create .csv file", MessageIcon::None}}));
    EXPECT_EQ(save.LastDirectory(), second);
}

}  // namespace
