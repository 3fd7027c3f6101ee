// A scan through the main window and the progress dialog, with the worker held, paused and
// stopped at chosen points. Every wait of the interface must keep serving the worker, so each
// of these ends instead of deadlocking.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "scan/ScanProgress.h"
#include "tests/support/slapd/TestDirectory.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ModalWatcher.h"

namespace velmoran::testing {
namespace {

using controls::GetDlgItem;

QPushButton* PauseButton(CProgDlg* dialog) {
    return GetDlgItem<QPushButton>(dialog, IDC_PAUSE);
}
QPushButton* StopButton(CProgDlg* dialog) {
    return GetDlgItem<QPushButton>(dialog, IDC_STOP);
}

std::vector<std::u16string> ManyRows(int count) {
    std::vector<std::u16string> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        rows.push_back(u"/o=Org/ou=Site/cn=Recipients/cn=user" +
                       QString::number(i).toStdU16String());
    }
    return rows;
}

// A wait cursor that, when it goes up, lets `release` happen from inside the wait that follows.
class ReleasingWaitCursor : public WaitCursorService {
public:
    explicit ReleasingWaitCursor(std::atomic<bool>* release)
        : m_release(release), m_previous(InstallWaitCursorService(this)) {}
    ~ReleasingWaitCursor() override { InstallWaitCursorService(m_previous); }
    void Begin() override {
        ++begins;
        ++depth;
        QTimer::singleShot(0, [release = m_release] { *release = true; });
    }
    void End() override { --depth; }
    int begins = 0;
    int depth = 0;

private:
    std::atomic<bool>* m_release;
    WaitCursorService* m_previous;
};

// Starts `steps` when the progress dialog comes up.
class OnProgressShown {
public:
    explicit OnProgressShown(UserSteps& steps)
        : m_watcher([&steps](CProgDlg*) { steps.Start(); }) {}
    int Shown() const { return m_watcher.Shown(); }

private:
    ModalWatcher<CProgDlg> m_watcher;
};

TEST_F(MainWindowTest, PauseResumePauseThenStopWhilePaused) {
    ScanScript script;
    script.waitForRelease = true;
    std::vector<QString> texts;
    QString label;
    CProgDlg* dialog = &m_window.ProgressDialog();
    long tests = 0;
    UserSteps steps;
    steps
        .Then([&] {
            label = GetDlgItem<QLabel>(dialog, IDC_WORKING)->text();
            texts.push_back(PauseButton(dialog)->text());
            QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
            texts.push_back(PauseButton(dialog)->text());
        })
        .Then([] { return WorkerHeldByPause(); },
              [&] {
                  QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
                  texts.push_back(PauseButton(dialog)->text());
                  tests = script.stopTests.load();
              })
        .Then([&] { return script.stopTests.load() > tests + 1; },  // running again
              [&] {
                  QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
                  texts.push_back(PauseButton(dialog)->text());
              })
        .Then([] { return WorkerHeldByPause(); },
              [&] {
                  EXPECT_TRUE(dialog->m_bPaused);
                  QTest::mouseClick(StopButton(dialog), Qt::LeftButton);
              });
    {
        OnProgressShown user(steps);
        Generate(script);
        EXPECT_EQ(user.Shown(), 1);
    }
    EXPECT_TRUE(steps.Done());
    EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("Pause"), QStringLiteral("Resume"),
                                           QStringLiteral("Pause"), QStringLiteral("Resume")}));
    EXPECT_EQ(label, QString(32, QLatin1Char(' ')) + QStringLiteral("Working..."));
    // "Stop" returned only after the worker had ended; it ended by the stop.
    EXPECT_TRUE(script.ended);
    EXPECT_TRUE(script.stopped);
    EXPECT_FALSE(m_window.HasWorker());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_FALSE(PauseRequested());
    EXPECT_FALSE(m_window.ColumnsAdded());
    EXPECT_EQ(List(IDC_LIST_OST)->GetHeaderItemCount(), 0);

    // The next showing starts running, with "Pause".
    ScanScript next;
    QString firstText;
    bool firstPaused = true;
    ModalWatcher<CProgDlg> again([&](CProgDlg* shown) {
        firstText = PauseButton(shown)->text();
        firstPaused = shown->m_bPaused;
    });
    Generate(next);
    EXPECT_EQ(firstText, QStringLiteral("Pause"));
    EXPECT_FALSE(firstPaused);
}

TEST_F(MainWindowTest, AStoppedScanKeepsTheListsOfTheLastCompletedOne) {
    Fill({u"kept-ost"}, {u"kept-non"}, {u"kept-err"});
    ScanScript script;
    script.waitForRelease = true;
    script.ost = {u"new"};
    CProgDlg* dialog = &m_window.ProgressDialog();
    bool upAfterKeys = false;
    UserSteps steps;
    steps.Then([&] { return script.stopTests.load() > 0; },
               [&] {
                   // Enter and Escape on the dialog and on either button do nothing.
                   for (QWidget* target :
                        {static_cast<QWidget*>(dialog), static_cast<QWidget*>(PauseButton(dialog)),
                         static_cast<QWidget*>(StopButton(dialog))}) {
                       target->setFocus();
                       for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
                           QTest::keyClick(target, key);
                       }
                   }
                   upAfterKeys = dialog->isVisible() && !PauseRequested() && !script.ended &&
                                 PauseButton(dialog)->text() == QStringLiteral("Pause");
                   QTest::mouseClick(StopButton(dialog), Qt::LeftButton);
               });
    OnProgressShown user(steps);
    Generate(script);
    EXPECT_TRUE(steps.Done());
    EXPECT_TRUE(upAfterKeys);
    EXPECT_TRUE(script.stopped);
    EXPECT_TRUE(script.ended);
    EXPECT_EQ(Rows(List(IDC_LIST_OST)), std::vector<QString>{QStringLiteral("kept-ost")});
    EXPECT_EQ(Rows(List(IDC_LIST_NONOST)), std::vector<QString>{QStringLiteral("kept-non")});
    EXPECT_EQ(Rows(List(IDC_LIST_ERRORS)), std::vector<QString>{QStringLiteral("kept-err")});
    EXPECT_EQ(g_nStop.load(), 0);
}

TEST_F(MainWindowTest, StopDuringTheFillingOfManyRowsEndsOnceTheFillingIsDone) {
    ScanScript script;
    script.holdBeforeFill = true;
    script.ost = ManyRows(100000);
    script.errors = {u"e  -Login failed."};
    UserSteps steps;
    steps.Then([&] { return script.atFill.load(); },
               [&] {
                   // The worker is past its last test and now needs this thread for every list.
                   script.releaseFill = true;
                   QTest::mouseClick(StopButton(&m_window.ProgressDialog()), Qt::LeftButton);
               });
    OnProgressShown user(steps);
    Generate(script);
    EXPECT_TRUE(steps.Done());
    EXPECT_TRUE(script.ended);
    EXPECT_FALSE(script.stopped);
    EXPECT_EQ(List(IDC_LIST_OST)->GetItemCount(), 100000);
    EXPECT_EQ(List(IDC_LIST_ERRORS)->GetItemCount(), 1);
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_FALSE(m_window.ProgressDialog().isVisible());
}

TEST_F(MainWindowTest, ALatePauseDoesNotHoldTheNextScan) {
    // The worker has ended and its close request is on its way when "Pause" is clicked.
    ScanScript script;
    script.holdBeforeClose = true;
    std::vector<QString> texts;
    CProgDlg* dialog = &m_window.ProgressDialog();
    UserSteps steps;
    steps.Then([&] { return script.atClose.load(); },
               [&] {
                   script.releaseClose = true;
                   SpinUntil([&] { return script.ended.load(); });
                   QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
                   texts.push_back(PauseButton(dialog)->text());
               });
    OnProgressShown user(steps);
    Generate(script);
    EXPECT_TRUE(steps.Done());
    EXPECT_EQ(texts, std::vector<QString>{QStringLiteral("Resume")});
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(PauseRequested());
    EXPECT_FALSE(dialog->m_bPaused);
}

TEST_F(MainWindowTest, ACloseRequestBeforeTheDialogIsUpStillEndsIt) {
    CProgDlg& progress = m_window.ProgressDialog();
    progress.BeginScan(41);
    progress.RequestClose(41);
    {
        ModalWatcher<CProgDlg> user([](CProgDlg* dialog) { dialog->done(-1); });
        EXPECT_EQ(progress.DoModal(), IDCANCEL);
        EXPECT_EQ(user.Shown(), 0);
    }
    // Used once: the next showing stays up until its own close request; an earlier scan's
    // request does nothing.
    bool stayedUp = false;
    ModalWatcher<CProgDlg> user([&](CProgDlg* dialog) {
        progress.RequestClose(40);
        stayedUp = dialog->isVisible();
        progress.RequestClose(41);
    });
    EXPECT_EQ(progress.DoModal(), IDCANCEL);
    EXPECT_EQ(user.Shown(), 1);
    EXPECT_TRUE(stayedUp);
}

TEST_F(MainWindowTest, TheCloseRequestOfAStoppedScanDoesNotEndTheNextOne) {
    // The worker has posted its close request and ended before "Stop" waits for it.
    ScanScript first;
    first.holdBeforeClose = true;
    {
        UserSteps steps;
        steps.Then([&] { return first.atClose.load(); },
                   [&] {
                       first.releaseClose = true;
                       SpinUntil([&] { return first.ended.load(); });
                       QTest::mouseClick(StopButton(&m_window.ProgressDialog()), Qt::LeftButton);
                   });
        OnProgressShown user(steps);
        Generate(first);
        EXPECT_TRUE(steps.Done());
    }
    ScanScript second;
    second.holdBeforeFill = true;
    second.ost = {u"second"};
    bool visibleUntilFilled = false;
    UserSteps steps;
    steps.Then([&] { return second.atFill.load(); },
               [&] {
                   visibleUntilFilled = m_window.ProgressDialog().isVisible();
                   second.releaseFill = true;
               });
    OnProgressShown user(steps);
    Generate(second);
    EXPECT_TRUE(steps.Done());
    EXPECT_TRUE(visibleUntilFilled);
    EXPECT_EQ(Rows(List(IDC_LIST_OST)), std::vector<QString>{QStringLiteral("second")});
}

TEST_F(MainWindowTest, ASecondGenerateStartsOnlyAfterThePreviousWorkerHasEnded) {
    ScanScript first;
    first.holdAfterClose = true;  // still releasing its scan after the dialog has closed
    first.ost = {u"first"};
    Generate(first);
    EXPECT_FALSE(m_window.ProgressDialog().isVisible());
    EXPECT_FALSE(first.ended);
    EXPECT_TRUE(m_window.HasWorker());

    ReleasingWaitCursor cursor(&first.releaseAfterClose);
    ScanScript second;
    second.previous = &first;
    second.ost = {u"second"};
    Generate(second);
    SpinUntil([&] { return second.ended.load(); });
    EXPECT_TRUE(second.previousEndedAtStart);
    EXPECT_EQ(cursor.begins, 1);
    EXPECT_EQ(cursor.depth, 0);
    EXPECT_EQ(Rows(List(IDC_LIST_OST)), std::vector<QString>{QStringLiteral("second")});
}

TEST_F(MainWindowTest, ClosingTheWindowWaitsForAWorkerStillEnding) {
    ScanScript script;
    script.holdAfterClose = true;
    Generate(script);
    ASSERT_FALSE(script.ended);
    QTimer::singleShot(0, [&] { script.releaseAfterClose = true; });
    Click(IDCANCEL);
    EXPECT_TRUE(script.ended);
    EXPECT_FALSE(m_window.isVisible());
    EXPECT_FALSE(m_window.HasWorker());
}

QString StepLine(CProgDlg* dialog) {
    return dialog->findChild<QLabel*>(QStringLiteral("scanStep"))->text();
}

TEST_F(MainWindowTest, TheProgressDialogTellsTheStepAndHowManyMailboxesAreDone) {
    // The worker steps through the scan's figures and waits at each step for the test to have
    // seen it; the dialog reads them on its own timer, so the test only watches the line.
    std::atomic<int> seen{0};
    ScanScript script;
    script.atStart = [&seen] {
        ScanProgressEnter(ScanStep::DirectorySearch);
        SpinUntil([&] { return seen.load() >= 1; });
        ScanProgressEnter(ScanStep::Logon);
        SpinUntil([&] { return seen.load() >= 2; });
        ScanProgressBeginMailboxes(400);  // under 1000: no group separator in any locale
        for (int i = 0; i < 3; ++i) ScanProgressMailboxDone();
        SpinUntil([&] { return seen.load() >= 4; });
        for (int i = 0; i < 197; ++i) ScanProgressMailboxDone();
        SpinUntil([&] { return seen.load() >= 5; });
    };
    CProgDlg* dialog = &m_window.ProgressDialog();
    auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("scanProgress"));
    auto* working = GetDlgItem<QLabel>(dialog, IDC_WORKING);
    ASSERT_NE(bar, nullptr);
    std::vector<QString> lines;
    auto shows = [&](const QString& line) {
        return [&, line] { return StepLine(dialog) == line; };
    };
    UserSteps steps;
    steps
        .Then(shows(QStringLiteral("Searching the directory for mailboxes")),
              [&] {
                  EXPECT_EQ(bar->maximum(), 0);  // length unknown yet
                  seen = 1;
              })
        .Then(shows(QStringLiteral("Logging on to the Exchange server")),
              [&] {
                  // Placed over the window whose scan it shows, not in the screen's corner.
                  const QPoint offset =
                      dialog->frameGeometry().center() - m_window.frameGeometry().center();
                  EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
                  seen = 2;
              })
        .Then(shows(QStringLiteral("Examining mailboxes: 3 of 400")),
              [&] {
                  EXPECT_EQ(bar->maximum(), 1000);
                  EXPECT_EQ(bar->value(), 7);
                  QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
                  lines.push_back(StepLine(dialog));
                  seen = 3;
              })
        .Then([&] {
            QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
            seen = 4;
        })
        .Then(shows(QStringLiteral("Examining mailboxes: 200 of 400")), [&] {
            EXPECT_EQ(bar->value(), 500);
            // "Working..." and both buttons stay as they were, in their places.
            EXPECT_EQ(working->text(),
                      QString(32, QLatin1Char(' ')) + QStringLiteral("Working..."));
            EXPECT_TRUE(PauseButton(dialog)->isVisible());
            EXPECT_TRUE(StopButton(dialog)->isVisible());
            for (QWidget* added :
                 {static_cast<QWidget*>(bar),
                  static_cast<QWidget*>(dialog->findChild<QLabel*>(QStringLiteral("scanStep")))}) {
                EXPECT_TRUE(dialog->rect().contains(added->geometry()));
                for (QWidget* kept :
                     {static_cast<QWidget*>(working), static_cast<QWidget*>(PauseButton(dialog)),
                      static_cast<QWidget*>(StopButton(dialog))}) {
                    EXPECT_FALSE(added->geometry().intersects(kept->geometry()))
                        << added->objectName().toStdString();
                }
            }
            seen = 5;
        });
    {
        OnProgressShown user(steps);
        Generate(script);
    }
    EXPECT_TRUE(steps.Done());
    // Paused, with the count where the scan stands.
    EXPECT_EQ(lines, (std::vector<QString>{QStringLiteral("Paused: 3 of 400 mailboxes examined")}));
    EXPECT_TRUE(script.ended || !script.stopped);
}

TEST_F(MainWindowTest, CloseRequestsDuringAScanStopItAsStopDoes) {
    struct Case {
        const char* name;
        bool mainWindow;  // else the progress dialog (Alt+F4, the close box)
        bool paused;
    };
    const Case cases[] = {{"Alt+F4 on the progress dialog", false, false},
                          {"Alt+F4 on the paused progress dialog", false, true},
                          {"close on the main window", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!m_window.isVisible()) m_window.show();
        Fill({u"earlier"}, {}, {});
        ScanScript script;
        script.waitForRelease = true;
        CProgDlg* dialog = &m_window.ProgressDialog();
        UserSteps steps;
        if (c.paused) {
            steps.Then([&] { QTest::mouseClick(PauseButton(dialog), Qt::LeftButton); });
            steps.Then([] { return WorkerHeldByPause(); }, [] {});
        }
        steps.Then([&] { return script.stopTests.load() > 0; },
                   [&] {
                       if (c.mainWindow) {
                           m_window.close();
                       } else {
                           dialog->close();
                       }
                   });
        {
            OnProgressShown user(steps);
            Generate(script);
        }
        EXPECT_TRUE(steps.Done());
        EXPECT_TRUE(script.ended);
        EXPECT_TRUE(script.stopped);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_FALSE(m_window.HasWorker());
        EXPECT_EQ(g_nStop.load(), 0);
        EXPECT_FALSE(PauseRequested());
        EXPECT_EQ(m_window.isVisible(), !c.mainWindow);
        // A stopped scan keeps the earlier rows.
        EXPECT_EQ(List(IDC_LIST_OST)->GetItemText(0, 0), QStringLiteral("earlier"));
    }
}

// The scan's own worker against a real directory server.
class RealWorkerTest : public MainWindowTest {
protected:
    RealWorkerTest() { m_realWorker = true; }
    void Type(const std::u16string& server, const std::u16string& user,
              const std::u16string& password) {
        for (auto [id, text] : {std::pair{IDC_EDIT_SERVER, server}, std::pair{IDC_EDIT_USER, user},
                                std::pair{IDC_EDIT_PASSWORD, password}}) {
            Item<QLineEdit>(id)->setText(QString::fromStdU16String(text));
        }
    }
    void TearDown() override { SetStopTestHook({}); }
};

TEST_F(RealWorkerTest, AFailedScanEmptiesTheLists) {
    TestDirectory directory({Mailbox("alice"), Mailbox("bob")});
    m_realWorker = false;
    Fill({u"old-ost"}, {u"old-non"}, {u"old-err"});
    m_realWorker = true;
    Type(directory.HostPort(), kAdminUser, u"wrong password");
    Click(IDC_GENERATE);
    // The worker's message box was answered; its close request ended the dialog.
    EXPECT_EQ(m_messages.Messages(),
              (std::vector<ShownMessage>{{u"Login failed.", MessageIcon::Error}}));
    EXPECT_FALSE(m_window.ProgressDialog().isVisible());
    for (int id : {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS}) {
        EXPECT_EQ(List(id)->GetItemCount(), 0) << id;
        EXPECT_EQ(List(id)->GetHeaderItemCount(), 1) << id;
    }
}

TEST_F(RealWorkerTest, PausedAtItsFirstTestThenStoppedTheScanLeavesNoTrace) {
    TestDirectory directory({Mailbox("alice")});
    Type(directory.HostPort(), kAdminUser, kAdminPasswordW);
    // The worker waits at its first test of the flag until the dialog has been paused.
    std::atomic<bool> paused{false};
    SetStopTestHook([&](long test) {
        if (test == 1) SpinUntil([&] { return paused.load(); });
    });
    CProgDlg* dialog = &m_window.ProgressDialog();
    UserSteps steps;
    steps
        .Then([&] {
            QTest::mouseClick(PauseButton(dialog), Qt::LeftButton);
            paused = true;
        })
        .Then([] { return WorkerHeldByPause(); },
              [&] { QTest::mouseClick(StopButton(dialog), Qt::LeftButton); });
    OnProgressShown user(steps);
    Click(IDC_GENERATE);
    EXPECT_TRUE(steps.Done());
    EXPECT_EQ(user.Shown(), 1);
    EXPECT_FALSE(m_window.HasWorker());
    EXPECT_FALSE(m_window.ColumnsAdded());
    EXPECT_EQ(List(IDC_LIST_OST)->GetHeaderItemCount(), 0);
    EXPECT_TRUE(m_messages.Messages().empty());
    EXPECT_EQ(g_nStop.load(), 0);
}

}  // namespace
}  // namespace velmoran::testing
