// The cause of a scan's first "-Login failed." mailbox on the status line: where it is said (a
// scan that listed its rows) and where not, and a real hybrid scan without the Microsoft 365
// settings whose line names the settings file while keeping to two lines that fit.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>

#include "platform/graph/GraphRemote.h"
#include "platform/graph/M365Config.h"
#include "platform/messaging/Transport.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/graph/TestGraph.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/StatusLine.h"

namespace velmoran::testing {
namespace {

using ui::StatusFacts;
using Outcome = StatusFacts::Outcome;

// Tests the cause of a login failure at two levels: the wording functions, fed hand-built facts,
// and a real main window whose scan runs against a Lab. The window tests share one path: build the
// Lab, type its server and admin credentials into the edits, click Generate, then read the lists,
// the status line or the tooltips. They read these straight after the click, so they rely on the
// rows being in place when it returns. The registration of remote mailboxes is shared beyond one
// test, so the fixture sets and clears it around each.
const QString kCause =
    QStringLiteral("moved@tenant.mail.onmicrosoft.com: create microsoft365.conf");

// Builds the wordings twice from the same facts, with and without the cause, and compares the
// pairs. Only the added sentence is pinned, so the rest of the wording can change without touching
// this test.
TEST(LoginFailureWordings, TheCauseFollowsTheEndOfTheScanThatListedTheRows) {
    struct Case {
        const char* what;
        Outcome outcome;
        bool scanning;
        bool emptyAndEdited;  // the lists cleared since
        bool said;
    };
    const Case cases[] = {
        {"completed", Outcome::Completed, false, false, true},
        {"failed after listing", Outcome::Failed, false, false, true},
        {"stopped: the rows are an earlier scan's", Outcome::Stopped, false, false, false},
        {"scanning", Outcome::Completed, true, false, false},
        {"lists cleared", Outcome::Completed, false, true, false},
        {"no scan yet", Outcome::None, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusFacts facts;
        facts.outcome = c.outcome;
        facts.scanning = c.scanning;
        facts.failedStep = QStringLiteral("at the mailboxes");
        // Index 2 is the Errors list. Shown equals total, so no filter is in play; the cleared
        // case has 0 rows and is marked as edited as well.
        facts.lists[2].shown = facts.lists[2].total = c.emptyAndEdited ? 0 : 1;
        facts.edited = c.emptyAndEdited;
        facts.loginFailureCause = kCause;
        const QStringList with = ui::StateWordings(facts);
        facts.loginFailureCause.clear();
        const QStringList without = ui::StateWordings(facts);
        // Must stop the test on a mismatch, because the loop indexes both lists with one counter.
        ASSERT_EQ(with.size(), without.size());
        for (int i = 0; i < with.size(); ++i) {
            if (c.said) {
                EXPECT_EQ(with[i], without[i] + QStringLiteral(" First login failure: ") +
                                       ui::ReasonFirst(kCause));
            } else {
                EXPECT_EQ(with[i], without[i]);
            }
        }
    }
}

TEST(LoginFailureWordings, TheReasonComesBeforeTheAddressItCameFrom) {
    // The address ends at the first colon followed by a space, so ":443" stays inside it and
    // "FindFolder: " stays inside the reason. A prefix with spaces in it, or an address with
    // nothing after it, is left alone.
    const struct {
        const char* cause;
        const char* told;
    } cases[] = {
        {"https://exch01.corp.test:443/EWS/Exchange.asmx: FindFolder: ErrorAccessDenied (Access "
         "is denied.)",
         "FindFolder: ErrorAccessDenied (Access is denied.) "
         "(https://exch01.corp.test:443/EWS/Exchange.asmx)"},
        {"http://exch01/EWS/Exchange.asmx: refused", "refused (http://exch01/EWS/Exchange.asmx)"},
        {"moved@tenant.mail.onmicrosoft.com: create microsoft365.conf",
         "create microsoft365.conf (moved@tenant.mail.onmicrosoft.com)"},
        // Not an address first: as it stands.
        {"FindFolder: ErrorAccessDenied", "FindFolder: ErrorAccessDenied"},
        {"https://exch01 is down: no answer", "https://exch01 is down: no answer"},
        {"https://exch01/EWS/Exchange.asmx:", "https://exch01/EWS/Exchange.asmx:"},
        {"https://exch01/EWS/Exchange.asmx", "https://exch01/EWS/Exchange.asmx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        EXPECT_EQ(ui::ReasonFirst(QString::fromUtf8(c.cause)).toStdString(), c.told);
    }
}

class LoginFailureStatusTest : public MainWindowTest {
protected:
    // The window's worker callback reads this flag only when a scan starts, so setting it after
    // the base constructor has built the window is early enough.
    LoginFailureStatusTest() { m_realWorker = true; }
    void SetUp() override { graph::RegisterGraphRemoteMailboxes(); }
    // Registers an empty value so that later tests in the same process do not inherit the Graph
    // mailboxes.
    void TearDown() override { messaging::RegisterRemoteMailboxes({}); }
};

// The typed server hands "moved" to Exchange Online, and there are no Microsoft 365 settings:
// the row says "-Login failed." as ever, and the status line says what to create.
TEST_F(LoginFailureStatusTest, AHybridScanWithoutSettingsNamesTheFileToCreate) {
    ExchangeOptions exchange;
    // Keyed by the mailbox's DN. The Lab itself answers that "moved" does not exist, so the
    // redirect address is what leads the scan on to Exchange Online.
    exchange.redirectAddrFor = {{LabDn("moved"), "moved@velmorantest.mail.onmicrosoft.com"}};
    Lab lab({{"alpha", Box::Ost, ""}, {"moved", Box::NoSuchMailbox, ""}}, {}, Reach::Ews, exchange);
    // Stays in scope past the scan, to cover the DefaultM365ConfigPath() call below, whose result
    // must appear in the status text.
    M365ConfigHome config;
    Item<QLineEdit>(IDC_EDIT_SERVER)->setText(QString::fromStdU16String(lab.Server()));
    Item<QLineEdit>(IDC_EDIT_USER)->setText(QString::fromStdU16String(kAdminUser));
    Item<QLineEdit>(IDC_EDIT_PASSWORD)->setText(QString::fromStdU16String(kAdminPasswordW));
    // The fixture's credential check passes by default, so the click goes on to the real scan
    // routine.
    Click(IDC_GENERATE);

    EXPECT_EQ(Rows(List(IDC_LIST_ERRORS)),
              std::vector<QString>{QString::fromStdU16String(LabDnW("moved")) +
                                   QStringLiteral("  -Login failed.")});
    EXPECT_TRUE(m_messages.Messages().empty());
    // The fullest wording, not the label's text, which may be a shorter one without the whole
    // path.
    const QString full = m_window.StatusText();
    const QString file = QString::fromStdString(graph::DefaultM365ConfigPath().string());
    EXPECT_TRUE(full.contains(QStringLiteral("First login failure: ")) && full.contains(file))
        << full.toStdString();

    // Two lines that fit; the whole text as the tooltip whenever a shorter one stands in.
    auto* status = m_window.findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(status, nullptr);
    const QStringList lines = status->text().split(u'\n');
    // Stops here on any other count, since lines[1] is read below.
    ASSERT_EQ(lines.size(), 2) << status->text().toStdString();
    const QFontMetrics metrics(status->font());
    for (const QString& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), status->contentsRect().width());
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Scan completed at ")))
        << lines[1].toStdString();
    // Whether the full text fits depends on the font and the length of the path, so the tooltip is
    // checked only when the label shows something else.
    if (status->text() != full) {
        EXPECT_EQ(status->toolTip(), full);
    }
}

// Each Errors row, and each Non-OST row with a suffix, tells its own cause in its tooltip, on a
// line after the row's text; the rows themselves, and the bare ones' tooltips, are as ever.
TEST_F(LoginFailureStatusTest, AFailedRowsTooltipTellsItsOwnCause) {
    ExchangeOptions exchange;
    exchange.redirectAddrFor = {{LabDn("moved"), "moved@velmorantest.mail.onmicrosoft.com"}};
    // One mailbox for each outcome: "alpha" is listed as OST, "dee" as Non-OST with a suffix, and
    // "fay" and "moved" fail to log in for different reasons.
    Lab lab({{"alpha", Box::Ost, ""},
             {"fay", Box::NoAdminRight, ""},
             {"dee", Box::NoTop, ""},
             {"moved", Box::NoSuchMailbox, ""}},
            {}, Reach::Ews, exchange);
    M365ConfigHome config;
    Item<QLineEdit>(IDC_EDIT_SERVER)->setText(QString::fromStdU16String(lab.Server()));
    Item<QLineEdit>(IDC_EDIT_USER)->setText(QString::fromStdU16String(kAdminUser));
    Item<QLineEdit>(IDC_EDIT_PASSWORD)->setText(QString::fromStdU16String(kAdminPasswordW));
    Click(IDC_GENERATE);

    const QString fay =
        QString::fromStdU16String(LabDnW("fay")) + QStringLiteral("  -Login failed.");
    const QString moved =
        QString::fromStdU16String(LabDnW("moved")) + QStringLiteral("  -Login failed.");
    const QString dee =
        QString::fromStdU16String(LabDnW("dee")) + QStringLiteral("  -Failed to open folder.");
    // Fixes the row numbers used in the table below. The outer parentheses keep the macro from
    // splitting its argument at the comma inside the braces.
    ASSERT_EQ(Rows(List(IDC_LIST_ERRORS)), (std::vector<QString>{fay, moved}));
    ASSERT_EQ(Rows(List(IDC_LIST_NONOST)), std::vector<QString>{dee});
    // Asks the model for the tooltip directly, so no hovering is needed.
    const auto tip = [](controls::ListView* list, int row) {
        return list->model()->data(list->model()->index(row, 0), Qt::ToolTipRole).toString();
    };
    const struct {
        int list;
        int row;
        QString text;
        const char* says;
    } cases[] = {
        {IDC_LIST_ERRORS, 0, fay, "ErrorAccessDenied"},
        {IDC_LIST_ERRORS, 1, moved, "microsoft365.conf"},
        {IDC_LIST_NONOST, 0, dee, "Top of Information Store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString told = tip(List(c.list), c.row);
        // The newline is part of the check: a tooltip holding just the row's text would fail.
        EXPECT_TRUE(told.startsWith(c.text + u'\n')) << told.toStdString();
        EXPECT_TRUE(told.contains(QString::fromUtf8(c.says))) << told.toStdString();
        // The cause must stay out of the cell's own text.
        EXPECT_EQ(List(c.list)->GetItemText(c.row, 0), c.text);
    }
    // A mailbox that opened has no cause, so its tooltip is exactly its DN with no second line.
    EXPECT_EQ(tip(List(IDC_LIST_OST), 0), QString::fromStdU16String(LabDnW("alpha")));
}

}  // namespace
}  // namespace velmoran::testing
