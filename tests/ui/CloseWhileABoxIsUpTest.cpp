// A close request for the main window that arrives while a box or dialog of another thread is
// up: the credential check's message box, the scan worker's message box, the worker's New
// Profile dialog. The thread waits for the box's answer, so the window must not wait for the
// thread from inside the box: the program keeps answering, the box can still be dismissed, and
// then the thread ends, is joined, and the window closes. A hang aborts the test (watchdog).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>

#include "platform/controls/DialogBuilder.h"
#include "platform/services/Services.h"
#include "res/Resource.h"
#include "scan/StopFlag.h"
#include "tests/support/Watchdog.h"
#include "tests/support/slapd/TestDirectory.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/CNewProf.h"
#include "ui/CTavrinDlg.h"
#include "ui/CredentialCheckThread.h"
#include "ui/QtServices.h"
#include "ui/WindowManagerClose.h"

namespace velmoran::testing {
namespace {

using controls::GetDlgItem;
using namespace std::chrono_literals;

// The two ways a close request reaches the window: Qt's close event (the close box, Alt+F4 on
// an unblocked window) and the window manager's request that Qt would drop while a modal box
// blocks the window, which the X11 filter delivers.
struct Route {
    const char* name;
    void (*request)(CTavrinDlg& window);
};
const Route kRoutes[] = {
    {"Qt's close event", [](CTavrinDlg& window) { window.close(); }},
    {"the window manager's close",
     [](CTavrinDlg& window) { ui::DeliverWindowManagerClose(&window); }},
};

// Whether the event loop that runs now still serves timers: a zero timer must fire.
bool EventLoopAnswers() {
    bool fired = false;
    QTimer::singleShot(0, [&fired] { fired = true; });
    for (int i = 0; i < 50 && !fired; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return fired;
}

// What the test saw while the box was up, after the close request.
struct WhileUp {
    bool answered = false;
    bool windowOpen = false;
    bool boxOpen = false;
    bool threadRunning = false;
    bool progressShown = true;
};

TEST(CloseWhileABoxIsUp, OfTheCredentialCheck) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        g_nStop.store(0);
        ui::QtServices services;
        std::atomic<bool> checkEnded{false};
        std::atomic<int> checks{0};
        CTavrinDlg window(
            CTavrinDlg::Collaborators{[&](CEditFieldReader&) {
                                          // As the real check: on a thread of its own, which shows
                                          // its message from there.
                                          return ui::RunCredentialCheck([&] {
                                              ++checks;
                                              AfxMessageBox(u"Invalid domain name.", MB_ICONERROR);
                                              checkEnded = true;
                                              return false;
                                          });
                                      },
                                      [](CScanWindow*) { ADD_FAILURE() << "no scan starts"; }});
        ui::QtServices::SetMainWindow(&window);

        WhileUp seen;
        QPointer<QMessageBox> shown;
        UserSteps steps;
        steps.Then([&] { route.request(window); })
            .Then([&] {
                seen.answered = EventLoopAnswers();
                seen.windowOpen = window.isVisible();
                seen.boxOpen = shown != nullptr && shown->isVisible();
                seen.threadRunning = ui::CredentialCheckRunning() && !checkEnded;
            })
            .Then([&] {
                if (shown) QTest::mouseClick(shown->button(QMessageBox::Ok), Qt::LeftButton);
            });
        ModalWatcher<QMessageBox> box([&](QMessageBox* b) {
            shown = b;
            steps.Start();
        });
        // "Generate" runs the same check first; a close during it must not start a scan.
        ModalWatcher<CTavrinDlg> user([](CTavrinDlg* w) {
            QTest::mouseClick(GetDlgItem<QPushButton>(w, IDC_GENERATE), Qt::LeftButton);
        });
        const int result = WithinWatchdog([&] { return window.DoModal(); }, {}, {}, 60s);

        EXPECT_EQ(result, IDCANCEL);
        EXPECT_TRUE(steps.Done());
        EXPECT_EQ(box.Shown(), 1);  // the check's message only
        EXPECT_TRUE(seen.answered);
        EXPECT_TRUE(seen.windowOpen);
        EXPECT_TRUE(seen.boxOpen);
        EXPECT_TRUE(seen.threadRunning);
        EXPECT_EQ(checks.load(), 1);
        EXPECT_TRUE(checkEnded);
        // The check's thread has been joined and its stop request lowered; the window is gone.
        EXPECT_FALSE(ui::CredentialCheckRunning());
        EXPECT_EQ(g_nStop.load(), 0);
        EXPECT_FALSE(window.isVisible());
        ui::QtServices::SetMainWindow(nullptr);
    }
}

// The scan's worker with its box or dialog up.
class CloseWhileAWorkersBoxIsUp : public MainWindowTest {
protected:
    CloseWhileAWorkersBoxIsUp() { ui::QtServices::SetMainWindow(&m_window); }
    ~CloseWhileAWorkersBoxIsUp() override { ui::QtServices::SetMainWindow(nullptr); }
    void TearDown() override { SetStopTestHook({}); }

    // Runs "Generate"; `answer` dismisses the box (given the widget), after the close request
    // by `route` and a look at what holds meanwhile.
    template <class Box>
    WhileUp GenerateAndClose(const Route& route, const std::function<void(Box*)>& answer) {
        WhileUp seen;
        QPointer<Box> shown;
        UserSteps steps;
        steps.Then([&] { route.request(m_window); })
            .Then([&] {
                seen.answered = EventLoopAnswers();
                seen.windowOpen = m_window.isVisible();
                seen.boxOpen = shown != nullptr && shown->isVisible();
                seen.threadRunning = m_window.HasWorker();
                seen.progressShown = m_window.ProgressDialog().isVisible();
            })
            .Then([&] {
                if (shown) answer(shown.data());
            });
        ModalWatcher<Box> box([&](Box* b) {
            shown = b;
            steps.Start();
        });
        WithinWatchdog([&] { Click(IDC_GENERATE); }, {}, {}, 60s);
        EXPECT_TRUE(steps.Done());
        EXPECT_EQ(box.Shown(), 1);
        return seen;
    }

    ui::QtServices m_services;
};

TEST_F(CloseWhileAWorkersBoxIsUp, TheRealScansLoginFailedMessage) {
    // The real worker against a real directory that refuses the password: "Login failed."
    TestDirectory directory({Mailbox("alice")});
    m_realWorker = true;
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        m_window.show();
        for (auto [id, text] : {std::pair{IDC_EDIT_SERVER, directory.HostPort()},
                                std::pair{IDC_EDIT_USER, std::u16string(kAdminUser)},
                                std::pair{IDC_EDIT_PASSWORD, std::u16string(u"wrong password")}}) {
            Item<QLineEdit>(id)->setText(QString::fromStdU16String(text));
        }
        QString text;
        const WhileUp seen = GenerateAndClose<QMessageBox>(route, [&](QMessageBox* box) {
            text = box->text();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        EXPECT_EQ(text, QStringLiteral("Login failed."));
        // The progress dialog made way for the message.
        EXPECT_FALSE(seen.progressShown);
        EXPECT_TRUE(seen.answered);
        EXPECT_TRUE(seen.windowOpen);
        EXPECT_TRUE(seen.boxOpen);
        EXPECT_TRUE(seen.threadRunning);
        // Then the worker ended and was joined, and the window closed.
        EXPECT_FALSE(m_window.HasWorker());
        EXPECT_FALSE(m_window.isVisible());
        EXPECT_FALSE(m_window.ProgressDialog().isVisible());
        EXPECT_EQ(g_nStop.load(), 0);
    }
}

TEST_F(CloseWhileAWorkersBoxIsUp, TheNewProfileDialog) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        m_window.show();
        // The worker asks for another profile name first, as the logon step does when the
        // default name is taken; the scan goes on after the answer.
        ScanScript script;
        script.atStart = [] { AskProfileName(u"TempAdmin1"); };
        m_script = &script;
        const WhileUp seen = GenerateAndClose<CNewProf>(route, [](CNewProf* dialog) {
            QTest::mouseClick(GetDlgItem<QPushButton>(dialog, IDCANCEL), Qt::LeftButton);
        });
        m_script = nullptr;
        // The worker saw the stop once the dialog was answered, and ended.
        EXPECT_TRUE(script.stopped);
        EXPECT_TRUE(script.ended);
        EXPECT_TRUE(seen.answered);
        EXPECT_TRUE(seen.windowOpen);
        EXPECT_TRUE(seen.boxOpen);
        EXPECT_TRUE(seen.threadRunning);
        // The dialog does not end the scan, so the progress dialog stays behind it.
        EXPECT_TRUE(seen.progressShown);
        EXPECT_FALSE(m_window.HasWorker());
        EXPECT_FALSE(m_window.isVisible());
        EXPECT_EQ(g_nStop.load(), 0);
    }
}

}  // namespace
}  // namespace velmoran::testing
