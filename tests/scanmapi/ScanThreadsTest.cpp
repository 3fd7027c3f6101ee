// The scan on its own worker thread, held by a pause at a chosen test of the stop flag while
// the test's thread stops or resumes it, as the progress dialog's buttons do.

#include <gtest/gtest.h>

#include <thread>

#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"

namespace {

using namespace velmoran::testing;

class ScanThreadsTest : public ScanLabTest {
protected:
    LabWindow Window(const Lab& lab) {
        LabWindow window;
        window.server = lab.Server();
        window.user = kAdminUser;
        window.password = kAdminPasswordW;
        window.lists[1] = {u"kept"};
        return window;
    }
};

TEST_F(ScanThreadsTest, PausedWorkerStopsOrResumesWithNothingLeftBehind) {
    const std::vector<LabMailbox> boxes = {{"a", Box::Ost, {}},      {"b", Box::NonOst, {}},
                                           {"c", Box::TopLater, {}}, {"d", Box::RootFails, {}},
                                           {"e", Box::NoTop, {}},    {"f", Box::NoAdminRight, {}}};
    Lab lab(boxes);
    MakeProfile("TempAdmin1");
    const std::string before = ProfileStoreText();

    LabWindow reference = Window(lab);
    long last = 0;
    {
        ScriptedProfileNames names;
        names.Push(u"Worker");
        SetStopTestHook([&](long test) { last = test; });
        ScanThreadProc(&reference);
        SetStopTestHook({});
    }
    ASSERT_EQ(reference.lists[0].size(), 2u);

    // Pause points: after the bind (2), the logon's two tests (10, 11), the store step's (12,
    // 13), in the mailbox loop (20) and the worker's own test after the run (last).
    for (const long pauseAt : {2L, 10L, 11L, 12L, 13L, 20L, last}) {
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(std::to_string(pauseAt) + (stop ? " stop" : " resume"));
            ScriptedProfileNames names;
            names.Push(u"Worker");
            LabWindow window = Window(lab);
            SetStopTestHook([pauseAt](long test) {
                if (test == pauseAt) RequestPause();
            });
            std::thread worker([&] { ScanThreadProc(&window); });
            while (!WorkerHeldByPause()) std::this_thread::yield();
            if (stop) {
                RequestStop();
            } else {
                RequestResume();
            }
            worker.join();
            SetStopTestHook({});
            EXPECT_EQ(g_nStop.load(), 0);
            EXPECT_EQ(window.closes, 1);
            if (stop) {
                EXPECT_EQ(window.lists[1], std::vector<std::u16string>{u"kept"});
                EXPECT_FALSE(window.columnsAdded);
            } else {
                for (int i = 0; i < 3; ++i) EXPECT_EQ(window.lists[i], reference.lists[i]);
            }
            EXPECT_EQ(ProfileStoreText(), before);
        }
    }
    EXPECT_TRUE(m_boxes.Messages().empty());
}

}  // namespace
