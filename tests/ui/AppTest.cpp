// Startup: InitInstance shows the main window as the program's main window and returns FALSE
// once it is closed, however it is closed.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "app/TavrinApp.h"
#include "platform/controls/DialogBuilder.h"
#include "res/Resource.h"
#include "scan/MailboxScan.h"
#include "tests/support/RecordingServices.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/AboutDlg.h"
#include "ui/CTavrinDlg.h"
#include "ui/QtServices.h"
#include "ui/SystemMenu.h"

namespace velmoran::testing {
namespace {

TEST(Startup, InitInstanceRunsTheMainWindowUntilItCloses) {
    struct Case {
        const char* name;
        std::function<void(CTavrinDlg*)> close;
    };
    const Case cases[] = {
        {"Close button",
         [](CTavrinDlg* w) {
             QTest::mouseClick(controls::GetDlgItem<QPushButton>(w, IDCANCEL), Qt::LeftButton);
         }},
        {"close box", [](CTavrinDlg* w) { w->close(); }},
        {"window menu Close",
         [](CTavrinDlg* w) { w->SystemMenu()->CommandAction(SC_CLOSE)->trigger(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool mainWindowSet = false;
        bool stillOpenAfterKeys = false;
        ModalWatcher<CTavrinDlg> user([&](CTavrinDlg* window) {
            mainWindowSet = theApp.m_pMainWnd == window && ui::QtServices::MainWindow() == window &&
                            GetMainWindowHandle() == window;
            QTest::keyClick(window, Qt::Key_Escape);
            QTest::keyClick(window, Qt::Key_Return);
            stillOpenAfterKeys = window->isVisible();
            c.close(window);
        });
        EXPECT_EQ(theApp.InitInstance(), 0);
        EXPECT_EQ(user.Shown(), 1);
        EXPECT_TRUE(mainWindowSet);
        EXPECT_TRUE(stillOpenAfterKeys);
        EXPECT_EQ(theApp.m_pMainWnd, nullptr);
        EXPECT_EQ(GetMainWindowHandle(), nullptr);
    }
}

TEST(Startup, TheWindowMenuOpensTheAboutBox) {
    RecordingMessageBoxes messages;
    int aboutShown = 0;
    ModalWatcher<CAboutDlg> about([&](CAboutDlg* box) {
        ++aboutShown;
        box->done(IDOK);
    });
    ModalWatcher<CTavrinDlg> user([&](CTavrinDlg* window) {
        QAction* item = window->SystemMenu()->CommandAction(IDM_ABOUTBOX);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), QStringLiteral("&About Velmoran..."));
        item->trigger();
        window->close();
    });
    theApp.InitInstance();
    EXPECT_EQ(aboutShown, 1);
}

}  // namespace
}  // namespace velmoran::testing
