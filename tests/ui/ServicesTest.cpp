// The Qt side of the seams: message boxes, the save dialog, the wait cursor and the profile
// name question, called from the user-interface thread and from a worker thread.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

#include "platform/controls/DialogBuilder.h"
#include "res/Resource.h"
#include "tests/support/TempDir.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/CNewProf.h"
#include "ui/QtServices.h"
#include "ui/UiThread.h"

namespace {

using velmoran::testing::ModalWatcher;

// Runs `work` on a worker thread while this thread keeps its event loop going; returns once
// the worker has finished.
void RunOnWorker(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
        // Wakes the loop below after `done` is set, so the last check cannot be missed.
        velmoran::ui::PostToUiThread(nullptr, [] {});
    });
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker.join();
}

class QtServicesTest : public ::testing::Test {
protected:
    QtServicesTest() { velmoran::ui::QtServices::SetMainWindow(&m_main); }
    ~QtServicesTest() override { velmoran::ui::QtServices::SetMainWindow(nullptr); }
    QWidget m_main;
    velmoran::ui::QtServices m_services;
};

struct ShownBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool onUiThread = false;
    int buttons = 0;
};

ModalWatcher<QMessageBox> AnswerBoxes(std::vector<ShownBox>* shown) {
    return ModalWatcher<QMessageBox>([shown](QMessageBox* box) {
        shown->push_back({box->windowTitle(), box->text(), box->icon(),
                          QThread::currentThread() == qApp->thread(),
                          static_cast<int>(box->buttons().size())});
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
}

TEST_F(QtServicesTest, MessageBoxesCarryCaptionTextAndIcon) {
    struct Case {
        UINT type;
        QMessageBox::Icon icon;
    };
    const Case cases[] = {{MB_OK, QMessageBox::NoIcon},
                          {MB_ICONERROR, QMessageBox::Critical},
                          {MB_ICONINFORMATION, QMessageBox::Information},
                          {MB_ICONEXCLAMATION, QMessageBox::Warning}};
    std::vector<ShownBox> shown;
    auto user = AnswerBoxes(&shown);
    for (const Case& c : cases) {
        EXPECT_EQ(AfxMessageBox(u"<b>No mailboxes found.</b>", c.type), IDOK);
    }
    ASSERT_EQ(shown.size(), std::size(cases));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].title, QStringLiteral("Velmoran"));
        EXPECT_EQ(shown[i].text, QStringLiteral("<b>No mailboxes found.</b>"));
        EXPECT_EQ(shown[i].icon, cases[i].icon);
        EXPECT_EQ(shown[i].buttons, 1);
    }
}

TEST_F(QtServicesTest, AMessageBoxShowsItsCauseUnderTheTextAsPlainText) {
    // A path or a server's diagnostic can hold anything; it must read as it is.
    QString informative;
    Qt::TextFormat format = Qt::AutoText;
    QString shownLabelText;
    bool labelVisible = false;
    ModalWatcher<QMessageBox> user([&](QMessageBox* box) {
        informative = box->informativeText();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            format = label->textFormat();
            shownLabelText = label->text();
            labelVisible = label->isVisible();
        }
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    EXPECT_EQ(AfxMessageBox(u"Login failed.", MB_ICONERROR, u"<b>x</b> & <i>y</i>"), IDOK);
    EXPECT_EQ(user.Shown(), 1);
    EXPECT_EQ(informative, QStringLiteral("<b>x</b> & <i>y</i>"));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shownLabelText, QStringLiteral("<b>x</b> & <i>y</i>"));
    EXPECT_TRUE(labelVisible);
}

TEST_F(QtServicesTest, ACauseKeepsItsLineUnlessItIsLong) {
    // A host, a port and the server's answer read as one line, not broken at each colon; a
    // cause far longer than a line wraps within a box of sensible width instead of growing it.
    struct Case {
        std::u16string cause;
        bool oneLine;
    };
    std::u16string longCause = u"The server answered:";
    for (int i = 0; i < 12; ++i) longCause += u" the mailbox database is being moved";
    const Case cases[] = {{u"dc1.velmoran.test:48447: bind: Invalid credentials", true},
                          {u"exch01.velmoran.test:443: connection refused", true},
                          {longCause, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(c.cause).toStdString());
        int lines = 0;
        int labelWidth = 0;
        int averageChar = 0;
        ModalWatcher<QMessageBox> user([&](QMessageBox* box) {
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
            if (label != nullptr) {
                const QFontMetrics metrics(label->font());
                averageChar = metrics.averageCharWidth();
                labelWidth = label->width();
                lines = metrics.boundingRect(label->contentsRect(), Qt::TextWordWrap, label->text())
                            .height() /
                        metrics.lineSpacing();
            }
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        AfxMessageBox(u"Login failed.", MB_ICONERROR, c.cause);
        ASSERT_EQ(user.Shown(), 1);
        if (c.oneLine) {
            EXPECT_EQ(lines, 1);
        } else {
            EXPECT_GT(lines, 1);
            EXPECT_LE(labelWidth, averageChar * 61);
        }
    }
}

TEST_F(QtServicesTest, AWorkersMessageBoxIsShownOnTheUiThreadAndTheWorkerWaits) {
    std::vector<ShownBox> shown;
    std::atomic<bool> returned{false};
    bool workerWaitedWhileShown = false;
    ModalWatcher<QMessageBox> user([&](QMessageBox* box) {
        shown.push_back({box->windowTitle(), box->text(), box->icon(),
                         QThread::currentThread() == qApp->thread(), 1});
        workerWaitedWhileShown = !returned;
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    int result = 0;
    RunOnWorker([&] {
        result = AfxMessageBox(u"Login failed.", MB_ICONERROR);
        returned = true;
    });
    EXPECT_EQ(result, IDOK);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].onUiThread);
    EXPECT_TRUE(workerWaitedWhileShown);
    EXPECT_EQ(shown[0].text, QStringLiteral("Login failed."));
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
}

TEST_F(QtServicesTest, ProfileNameIsAskedOverTheMainWindowAndAnswered) {
    struct Case {
        const char* name;
        std::function<void(CNewProf*)> user;
        std::optional<std::u16string> expected;
    };
    const Case cases[] = {
        {"OK with a new name",
         [](CNewProf* d) {
             auto* edit = velmoran::controls::GetDlgItem<QLineEdit>(d, IDC_PROFILE_NAME);
             edit->selectAll();
             QTest::keyClicks(edit, QStringLiteral("TempAdmin2"));
             QTest::mouseClick(velmoran::controls::GetDlgItem<QPushButton>(d, IDOK),
                               Qt::LeftButton);
         },
         u"TempAdmin2"},
        {"Cancel",
         [](CNewProf* d) {
             QTest::mouseClick(velmoran::controls::GetDlgItem<QPushButton>(d, IDCANCEL),
                               Qt::LeftButton);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString preset;
        QWidget* owner = nullptr;
        ModalWatcher<CNewProf> user([&](CNewProf* d) {
            preset = velmoran::controls::GetDlgItem<QLineEdit>(d, IDC_PROFILE_NAME)->text();
            owner = d->parentWidget();
            c.user(d);
        });
        std::optional<std::u16string> answer;
        RunOnWorker([&] { answer = velmoran::AskProfileName(u"TempAdmin1"); });
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(preset, QStringLiteral("TempAdmin1"));
        EXPECT_EQ(owner, &m_main);
    }
}

TEST_F(QtServicesTest, WaitCursorNestsFromEitherThread) {
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        CWaitCursor outer;
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        RunOnWorker([] { CWaitCursor inner; });
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(QtServicesTest, SaveDialogAsksForACsvFile) {
    velmoran::testing::TempDir dir;
    velmoran::SaveFileRequest request;
    request.title = u"Save as";
    request.filterLabel = u"csv Files (*.csv)";
    request.filterPattern = u"*.csv";
    request.defaultSuffix = u"csv";
    request.confirmOverwrite = true;
    request.proposedName = u"OST Users.csv";
    request.directory = dir.Path().u16string();

    struct Seen {
        QString title;
        QStringList filters;
        QString suffix;
        bool confirms = false;
        bool save = false;
        QString directory;
        QString proposed;
    } seen;
    const QString typed = QString::fromStdString((dir.Path() / "report").string());
    bool cancel = false;
    ModalWatcher<QFileDialog> user([&](QFileDialog* d) {
        auto* nameEdit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameEdit, nullptr);
        seen = {d->windowTitle(),
                d->nameFilters(),
                d->defaultSuffix(),
                !d->testOption(QFileDialog::DontConfirmOverwrite),
                d->acceptMode() == QFileDialog::AcceptSave,
                d->directory().absolutePath(),
                nameEdit->text()};
        if (cancel) {
            d->reject();
            return;
        }
        nameEdit->setText(typed);
        QTest::keyClick(nameEdit, Qt::Key_Return);
    });
    const auto chosen = velmoran::AskSaveFileName(request);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QString::fromStdU16String(*chosen), typed + QStringLiteral(".csv"));
    EXPECT_EQ(seen.title, QStringLiteral("Save as"));
    EXPECT_EQ(seen.filters, QStringList{QStringLiteral("csv Files (*.csv)")});
    EXPECT_EQ(seen.suffix, QStringLiteral("csv"));
    EXPECT_TRUE(seen.confirms);
    EXPECT_TRUE(seen.save);
    EXPECT_EQ(seen.directory, QString::fromStdString(dir.Path().string()));
    EXPECT_EQ(seen.proposed, QStringLiteral("OST Users.csv"));

    cancel = true;
    EXPECT_FALSE(velmoran::AskSaveFileName(request).has_value());
}

}  // namespace
