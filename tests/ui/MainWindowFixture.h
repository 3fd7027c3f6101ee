#pragma once
// A main window whose worker routine is a script: it uses the window exactly as the scan's
// worker does (reads the three edits, tests the stop flag, adds the columns once, replaces the
// rows of the three lists, posts the close request) and lets a test hold it at chosen points.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/ListView.h"
#include "platform/controls/TabControl.h"
#include "res/Resource.h"
#include "scan/ScanProgress.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "scan/StopFlagTestHook.h"
#include "tests/support/RecordingServices.h"
#include "ui/CTavrinDlg.h"

namespace velmoran::testing {

struct ScanScript {
    std::vector<std::u16string> ost, nonOst, errors;
    // Keep testing the stop flag until `release` (or a stop).
    bool waitForRelease = false;
    std::atomic<bool> release{false};
    // Gates: the worker announces it has reached the point and waits there until released.
    // Before filling the lists (past its last test of the stop flag):
    bool holdBeforeFill = false;
    std::atomic<bool> atFill{false}, releaseFill{false};
    // Before posting the close request:
    bool holdBeforeClose = false;
    std::atomic<bool> atClose{false}, releaseClose{false};
    // After the close request, as a scan still releasing its objects:
    bool holdAfterClose = false;
    std::atomic<bool> releaseAfterClose{false};

    // Whether the scan marks its progress finished before it lists its rows, as a scan that
    // examined every mailbox does (false: as one that gave up and lists what it had).
    bool finishes = true;
    // Runs first on the worker thread (to step the scan's progress figures, for instance).
    std::function<void()> atStart;

    // The scan run before this one, if any: whether it had ended when this one started.
    const ScanScript* previous = nullptr;
    bool previousEndedAtStart = false;

    // What the worker saw and did.
    std::atomic<bool> started{false};
    std::atomic<long> stopTests{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    std::u16string fields[3];

    ScanScript() = default;
    ScanScript(const ScanScript&) = delete;
    ScanScript& operator=(const ScanScript&) = delete;
    // A test may end as soon as the progress dialog closes, while the worker is still between its
    // close request and its end, reading this script: the script outlives the worker. A test that
    // failed half-way may have left a gate shut, or the worker waiting for this (the interface)
    // thread; open the gates and serve the worker rather than hang.
    ~ScanScript() {
        if (!started) return;
        release = releaseFill = releaseClose = releaseAfterClose = true;
        while (!ended) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::yield();
        }
    }

    void Run(CScanWindow* window) {
        started = true;
        if (atStart) atStart();
        previousEndedAtStart = previous != nullptr && previous->ended.load();
        for (int i = 0; i < 3; ++i) {
            fields[i] = window->GetDlgItemText(IDC_EDIT_SERVER + i);
        }
        bool stop = false;
        do {
            ++stopTests;
            stop = StopRequested();
            if (stop) break;
            std::this_thread::yield();
        } while (waitForRelease && !release);
        if (!stop) {
            // As the scan's own run does once it has examined every mailbox.
            if (finishes) ScanProgressEnter(ScanStep::Finished);
            PrepareResultLists(window);
            Gate(holdBeforeFill, atFill, releaseFill);
            FillResultLists(window, ost, nonOst, errors);
        }
        stopped = stop;
        g_nStop.store(0);
        Gate(holdBeforeClose, atClose, releaseClose);
        window->PostCloseToProgress();
        std::atomic<bool> unused{false};
        Gate(holdAfterClose, unused, releaseAfterClose);
        ended = true;
    }

    static void Gate(bool hold, std::atomic<bool>& reached, const std::atomic<bool>& release) {
        if (!hold) return;
        reached = true;
        while (!release) {
            std::this_thread::yield();
        }
    }
};

// Spins the calling thread until `condition` holds; only for conditions that the other thread
// reaches without needing this one.
template <class Condition>
void SpinUntil(Condition condition) {
    while (!condition()) {
        std::this_thread::yield();
    }
}

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest()
        : m_window(CTavrinDlg::Collaborators{[this](CEditFieldReader&) {
                                                 ++m_checks;
                                                 return m_credentialsPass;
                                             },
                                             [this](CScanWindow* window) {
                                                 if (m_realWorker) {
                                                     ScanThreadProc(window);
                                                 } else if (ScanScript* script = m_script) {
                                                     script->Run(window);
                                                 }
                                             }}) {
        g_nStop.store(0);
        RequestResume();
        m_window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }
    ~MainWindowTest() override {
        g_nStop.store(0);
        RequestResume();
    }

    template <class T = QWidget>
    T* Item(int id) {
        return controls::GetDlgItem<T>(&m_window, id);
    }
    controls::ListView* List(int id) { return Item<controls::ListView>(id); }
    controls::TabControl* Tabs() { return Item<controls::TabControl>(IDC_TAB_LISTS); }
    void Click(int id) { QTest::mouseClick(Item<QPushButton>(id), Qt::LeftButton); }
    void SelectTab(int index) {
        auto* bar = Tabs()->TabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    }

    // Runs one scan with `script` through "Generate".
    void Generate(ScanScript& script) {
        m_script = &script;
        Click(IDC_GENERATE);
    }
    // A completed scan with these results.
    void Fill(std::vector<std::u16string> ost, std::vector<std::u16string> nonOst,
              std::vector<std::u16string> errors) {
        ScanScript script;
        script.ost = std::move(ost);
        script.nonOst = std::move(nonOst);
        script.errors = std::move(errors);
        Generate(script);
        // The worker may still be ending after its close request; wait for it as the window
        // itself would before the next scan.
        SpinUntil([&] { return script.ended.load(); });
        m_script = nullptr;
    }

    static std::vector<QString> Rows(const controls::ListView* list) {
        std::vector<QString> rows;
        for (int row = 0; row < list->GetItemCount(); ++row) {
            rows.push_back(list->GetItemText(row, 0));
        }
        return rows;
    }

    RecordingMessageBoxes m_messages;
    bool m_credentialsPass = true;
    int m_checks = 0;
    ScanScript* m_script = nullptr;
    bool m_realWorker = false;  // the scan's own worker routine instead of a script
    CTavrinDlg m_window;
};

}  // namespace velmoran::testing
