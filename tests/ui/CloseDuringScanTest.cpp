// Close requests while a real scan examines its mailboxes: Alt+F4 (or the close box) on the
// progress dialog, and a close of the main window. Each stops the scan as "Stop" does; the
// scan ends, its temporary profile is deleted and nothing waits on anything else.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "scan/ScanProgress.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ModalWatcher.h"

namespace velmoran::testing {
namespace {

class CloseDuringRealScanTest : public MainWindowTest {
protected:
    CloseDuringRealScanTest() { m_realWorker = true; }
    void TearDown() override { SetStopTestHook({}); }
};

TEST_F(CloseDuringRealScanTest, EndsTheScanAndDeletesItsProfile) {
    struct Case {
        const char* name;
        bool mainWindow;  // else the progress dialog
    };
    const Case cases[] = {{"Alt+F4 on the progress dialog", false},
                          {"close on the main window", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LabMailbox> mailboxes;
        for (const char* account : {"alice", "bob", "carol", "dave"}) {
            mailboxes.push_back(LabMailbox{account, Box::Ost, {}});
        }
        Lab lab(mailboxes);
        if (!m_window.isVisible()) m_window.show();
        Item<QLineEdit>(IDC_EDIT_SERVER)->setText(QString::fromStdU16String(lab.Server()));
        Item<QLineEdit>(IDC_EDIT_USER)->setText(QString::fromStdU16String(kAdminUser));
        Item<QLineEdit>(IDC_EDIT_PASSWORD)->setText(QString::fromStdU16String(kAdminPasswordW));

        // The worker waits after its first mailbox until the close has raised the stop, so the
        // close lands while mailboxes are being examined, with the profile in place.
        std::atomic<bool> held{false};
        std::atomic<std::size_t> profilesDuringScan{0};
        SetStopTestHook([&](long) {
            const ScanProgressFigures figures = ScanProgressRead();
            if (held || figures.step != ScanStep::Mailboxes || figures.done < 1) return;
            profilesDuringScan = ProfileNames().size();
            held = true;
            SpinUntil([] { return g_nStop.load() > 0; });
        });
        CProgDlg* dialog = &m_window.ProgressDialog();
        UserSteps steps;
        steps.Then([&] { return held.load(); },
                   [&] {
                       if (c.mainWindow) {
                           m_window.close();
                       } else {
                           dialog->close();
                       }
                   });
        {
            ModalWatcher<CProgDlg> user([&](CProgDlg*) { steps.Start(); });
            Click(IDC_GENERATE);
        }
        SetStopTestHook({});
        EXPECT_TRUE(steps.Done());
        EXPECT_EQ(profilesDuringScan.load(), 1u);
        EXPECT_TRUE(ProfileNames().empty());
        EXPECT_FALSE(m_window.HasWorker());
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(m_window.isVisible(), !c.mainWindow);
        EXPECT_EQ(g_nStop.load(), 0);
        // Stopped: nothing listed, no message.
        EXPECT_EQ(List(IDC_LIST_OST)->GetHeaderItemCount(), 0);
        EXPECT_TRUE(m_messages.Messages().empty());
    }
}

}  // namespace
}  // namespace velmoran::testing
