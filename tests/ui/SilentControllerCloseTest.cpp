// "Verify" and "Generate" whose credential check waits on a domain controller that takes the
// connection and never answers: the window keeps repainting and holds its other controls, and
// its "Close" button and the window manager's close both end the waiting check at once, with no
// box left behind, and close the window.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "platform/controls/DialogBuilder.h"
#include "res/Resource.h"
#include "scan/StopFlag.h"
#include "tests/support/Watchdog.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/slapd/TestDirectory.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/CTavrinDlg.h"
#include "ui/CredentialCheckThread.h"
#include "ui/QtServices.h"
#include "ui/ScanCollaborators.h"

namespace velmoran::testing {
namespace {

using controls::GetDlgItem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

class SilentControllerTest : public ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        m_dns.Srv("_ldap._tcp.dc._msdcs.SILENT.example.test", "127.0.0.1", m_silent.Port());
    }

    FakeDns m_dns;
    PlainListener m_silent{PlainListener::Answer::Silent};
};

TEST_F(SilentControllerTest, CloseEndsAWaitingCheckWithinASecond) {
    struct Route {
        const char* name;
        void (*request)(CTavrinDlg& window);
    };
    const Route routes[] = {
        {"the Close button",
         [](CTavrinDlg& window) {
             QTest::mouseClick(GetDlgItem<QPushButton>(&window, IDCANCEL), Qt::LeftButton);
         }},
        // What Qt makes of the window manager's close for a window no box blocks.
        {"the window manager's close", [](CTavrinDlg& window) { window.close(); }},
    };
    for (const int button : {IDC_VERIFY, IDC_GENERATE}) {
        for (const Route& route : routes) {
            SCOPED_TRACE(std::string(route.name) +
                         (button == IDC_VERIFY ? ", Verify" : ", Generate"));
            ui::QtServices services;
            int checks = 0;
            bool scanned = false;
            const CTavrinDlg::Collaborators real = ui::ScanCollaborators();
            CTavrinDlg window(CTavrinDlg::Collaborators{[&](CEditFieldReader& fields) {
                                                            ++checks;
                                                            return real.verifyCredentials(fields);
                                                        },
                                                        [&](CScanWindow*) { scanned = true; }});
            ui::QtServices::SetMainWindow(&window);
            GetDlgItem<QLineEdit>(&window, IDC_EDIT_SERVER)
                ->setText(QStringLiteral("exch.example.test"));
            GetDlgItem<QLineEdit>(&window, IDC_EDIT_USER)->setText(QStringLiteral("SILENT\\admin"));
            GetDlgItem<QLineEdit>(&window, IDC_EDIT_PASSWORD)->setText(QStringLiteral("secret"));
            PaintCounter painted(&window);

            const Clock::time_point started = Clock::now();
            Clock::time_point closeAt;
            int paintsBefore = 0;
            bool heldWhileWaiting = false;
            UserSteps steps;
            steps
                .Then(
                    [&] { return ui::CredentialCheckRunning() && Clock::now() - started > 300ms; },
                    [&] {
                        // The other controls take nothing meanwhile: no second check starts,
                        // and typing changes no field.
                        QTest::mouseClick(GetDlgItem<QPushButton>(&window, button), Qt::LeftButton);
                        QTest::keyClicks(GetDlgItem<QLineEdit>(&window, IDC_EDIT_SERVER),
                                         QStringLiteral("x"));
                        heldWhileWaiting =
                            checks == 1 &&
                            GetDlgItem<QLineEdit>(&window, IDC_EDIT_SERVER)->text() ==
                                QStringLiteral("exch.example.test");
                        paintsBefore = painted.paints;
                        window.update();
                    })
                .Then([&] { return painted.paints > paintsBefore; },
                      [&] {
                          closeAt = Clock::now();
                          route.request(window);
                      });
            ModalWatcher<QMessageBox> boxes([](QMessageBox* box) { box->accept(); });
            ModalWatcher<CTavrinDlg> user([&](CTavrinDlg* w) {
                steps.Start();
                QTest::mouseClick(GetDlgItem<QPushButton>(w, button), Qt::LeftButton);
            });
            const int result = WithinWatchdog([&] { return window.DoModal(); }, {}, {}, 60s);
            const auto closedAfter = Clock::now() - closeAt;

            EXPECT_EQ(result, IDCANCEL);
            EXPECT_TRUE(steps.Done());
            EXPECT_TRUE(heldWhileWaiting);
            EXPECT_LT(closedAfter, 1s)
                << std::chrono::duration_cast<std::chrono::milliseconds>(closedAfter).count()
                << " ms";
            EXPECT_EQ(boxes.Shown(), 0);
            EXPECT_EQ(checks, 1);
            EXPECT_FALSE(scanned);
            EXPECT_FALSE(ui::CredentialCheckRunning());
            EXPECT_EQ(g_nStop.load(), 0);
            EXPECT_FALSE(window.isVisible());
            ui::QtServices::SetMainWindow(nullptr);
        }
    }
}

}  // namespace
}  // namespace velmoran::testing
