// What velmoran-scan makes of the per-mailbox records, apart from a scan: the changes between
// two runs' records (two entries of one name among them), and the one line for a cause that
// filed every mailbox of one kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CauseSummary.h"
#include "cli/MailboxRecords.h"
#include "tests/support/TempDir.h"

namespace {

using namespace velmoran::cli;
using velmoran::testing::WriteFileBytes;

// Builds a record the way a scan would file it: only an "errors" row carries a suffix, so
// Record("e", "errors") has the row "e  -Login failed.", while on the other lists the row is the
// bare name. The address is derived from the name, which lets a cause text quote the mailbox's own
// address.
MailboxRecord Record(const std::string& dn, const std::string& list, const std::string& cause = {},
                     bool cloud = false) {
    MailboxRecord r;
    r.legacyDn = dn;
    r.list = list;
    r.row = list == "errors" ? dn + "  -Login failed." : dn;
    r.smtpAddress = dn + "@corp.test";
    r.cause = cause;
    r.exchangeOnline = cloud;
    r.transport = cloud ? "graph" : "ews";
    return r;
}

// Flattens each change to "change name before>after" in the order given, so a comparison of the
// vectors checks order as well as content. A new mailbox has nothing before the ">", a gone one
// nothing after it.
std::vector<std::string> Texts(const std::vector<MailboxChange>& changes) {
    std::vector<std::string> out;
    for (const MailboxChange& c : changes)
        out.push_back(c.change + " " + c.legacyDn + " " + c.before + ">" + c.after);
    return out;
}

TEST(MailboxChanges, EachStateChangeOnceAndEntriesOfOneNamePairInOrder) {
    // "twin" stands here twice and once in the later run: the first entry pairs with the survivor,
    // and the second has no partner and is gone.
    const std::vector<MailboxRecord> earlier = {
        Record("a", "ost"),    Record("b", "non-ost"), Record("c", "non-ost"), Record("d", "ost"),
        Record("e", "errors"), Record("twin", "ost"),  Record("twin", "ost"),  Record("f", "ost")};
    const std::vector<MailboxRecord> now = {
        Record("a", "non-ost"), Record("b", "ost"), Record("c", "errors"), Record("e", "non-ost"),
        Record("twin", "ost"),  Record("g", "ost"), Record("f", "errors")};
    // Changes come in the later run's order, then the gone ones in the earlier run's order. "e"
    // went from errors to non-ost and is expected to give no change.
    EXPECT_EQ(
        Texts(CompareRecords(earlier, now)),
        (std::vector<std::string>{"stopped-ost a ost>non-ost", "became-ost b non-ost>ost",
                                  "newly-fails c non-ost>errors", "new g >ost",
                                  "newly-fails f ost>errors", "gone d ost>", "gone twin ost>"}));
    EXPECT_TRUE(CompareRecords(now, now).empty());
    // The counts add up to the seven changes listed above: 1 + 1 + 1 + 2 + 2.
    EXPECT_EQ(ChangeCountsText(CompareRecords(earlier, now)),
              "1 became OST users, 1 stopped being one, 1 new, 2 gone, 2 newly failing");
}

// An earlier release's mailboxes.jsonl ({"name", "list", "reason"}) compares as this one's; a
// line of either kind with its list missing or unknown is not a mailbox line.
TEST(MailboxChanges, AnEarlierReleasesLinesCompareAsThisOnes) {
    const velmoran::testing::TempDir dir;
    WriteFileBytes(dir / "old.jsonl",
                   "{\"name\":\"a\",\"list\":\"ost\",\"reason\":null}\n"
                   "{\"name\":\"e\",\"list\":\"errors\",\"reason\":\"Login failed.\"}\n");
    std::vector<MailboxRecord> earlier;
    std::string error;
    ASSERT_TRUE(ReadEarlierRecords(dir / "old.jsonl", earlier, error)) << error;
    ASSERT_EQ(earlier.size(), 2u);
    // The older line has no row, so the reader rebuilds it from the name and reason, in the form
    // this release writes.
    EXPECT_EQ(earlier[1].row, "e  -Login failed.");
    EXPECT_EQ(Texts(CompareRecords(earlier, {Record("a", "non-ost"), Record("e", "errors")})),
              std::vector<std::string>{"stopped-ost a ost>non-ost"});
    // In turn: the list missing, a list name that does not exist, a list that is a number in this
    // release's kind of line, and JSON that is not an object.
    for (const char* line :
         {"{\"name\":\"a\",\"reason\":null}", "{\"name\":\"a\",\"list\":\"lost\",\"reason\":null}",
          "{\"legacyExchangeDN\":\"a\",\"row\":\"a\",\"list\":1}", "[]"}) {
        SCOPED_TRACE(line);
        WriteFileBytes(dir / "bad.jsonl", std::string(line) + "\n");
        EXPECT_FALSE(ReadEarlierRecords(dir / "bad.jsonl", earlier, error));
        EXPECT_NE(error.find("line 1: not a mailbox line"), std::string::npos) << error;
        // On the first pass the vector still holds the two records read above, so this also proves
        // that a failed read clears it.
        EXPECT_TRUE(earlier.empty());
    }
}

TEST(WholeKindFailures, OneLineForAKindWhoseEveryMailboxFailedForOneCause) {
    // An empty `lines` means that no summary line may be given for those records.
    struct Case {
        const char* what;
        std::vector<MailboxRecord> records;
        std::vector<std::string> lines;
    };
    // In the first case the leading address is dropped and the quoted one becomes <mailbox>, which
    // makes the two causes equal. The examined "a" is not a cloud mailbox, so it does not stop the
    // cloud line.
    const Case cases[] = {
        {"every cloud mailbox, its own address before and inside the words",
         {Record("a", "ost"), Record("b", "errors", "b@corp.test: refused ('b@corp.test')", true),
          Record("c", "errors", "c@corp.test: refused ('c@corp.test')", true)},
         {"2 cloud mailboxes could not be examined: refused ('<mailbox>') (see the cause; "
          "mailboxes.jsonl gives it for every mailbox)"}},
        {"one cloud mailbox examined",
         {Record("b", "errors", "x", true), Record("c", "ost", "", true)},
         {}},
        {"two causes", {Record("b", "errors", "x", true), Record("c", "errors", "y", true)}, {}},
        {"every mailbox of the typed server",
         {Record("a", "errors", "https://exch/EWS: not XML"),
          Record("b", "errors", "https://exch/EWS: not XML")},
         {"2 mailboxes of server EXCH01 could not be examined: https://exch/EWS: not XML (the "
          "server's address answers with something other than Exchange Web Services (a sign-in "
          "page or a proxy): give the Exchange server itself, or its EWS address)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server name passed here appears only in the line for mailboxes outside the cloud.
        EXPECT_EQ(WholeKindFailures(c.records, "EXCH01"), c.lines);
    }
}

}  // namespace
