// Startup: InitInstance shows the main window as the program's main window and returns FALSE
// once it is closed, however it is closed.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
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

// The user closing every About box as soon as it is shown.
class AboutBoxes {
public:
    int Shown() const { return m_watcher.Shown(); }

private:
    ModalWatcher<CAboutDlg> m_watcher{[](CAboutDlg* box) { box->done(IDOK); }};
};

TEST(Startup, TheWindowMenuOpensTheAboutBox) {
    RecordingMessageBoxes messages;
    AboutBoxes about;
    ModalWatcher<CTavrinDlg> user([&](CTavrinDlg* window) {
        QAction* item = window->SystemMenu()->CommandAction(IDM_ABOUTBOX);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), QStringLiteral("&About Velmoran..."));
        item->trigger();
        window->close();
    });
    theApp.InitInstance();
    EXPECT_EQ(about.Shown(), 1);
}

// On the real main window: Alt+Space with the focus in an edit field, then the item's mnemonic;
// a right click on the banner, then a click on the item.
TEST(Startup, TheWindowMenuOpensByKeyboardAndOnTheBanner) {
    RecordingMessageBoxes messages;
    AboutBoxes about;
    ModalWatcher<CTavrinDlg> user([&](CTavrinDlg* window) {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QMenu* menu = window->SystemMenu()->Menu();
        auto* edit = controls::GetDlgItem<QLineEdit>(window, IDC_EDIT_USER);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Space, Qt::AltModifier);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(edit->text(), QString()) << "the keys went to the menu, not into the field";
        QTest::keyClick(menu, Qt::Key_A);
        EXPECT_EQ(about.Shown(), 1);
        EXPECT_FALSE(menu->isVisible());

        QWidget* banner = controls::GetDlgItem<QWidget>(window, IDC_BANNER);
        const QPoint where = banner->mapTo(window, QPoint(20, 10));
        QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, where);
        EXPECT_TRUE(menu->isVisible());
        QAction* item = window->SystemMenu()->CommandAction(IDM_ABOUTBOX);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        EXPECT_EQ(about.Shown(), 2);
        window->close();
    });
    theApp.InitInstance();
    EXPECT_EQ(user.Shown(), 1);
    EXPECT_EQ(about.Shown(), 2);
}

}  // namespace
}  // namespace velmoran::testing
