// Stops at every point where the scan tests the stop flag, one run per point, in order, with the
// server read locally and over EWS from the emulator (requests then in flight at the stop):
// every stopped run leaves the lists as they were and the profile store as it found it, and
// clears the flag; over EWS no thread of the transport and no socket stays. Also the once-only
// MAPIUninitialize of the teardown.

#include <gtest/gtest.h>

#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "scan/MailboxScan.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/ProcessCounts.h"

namespace {

using namespace velmoran::testing;

std::vector<LabMailbox> MixedMailboxes(int rounds) {
    std::vector<LabMailbox> boxes;
    const Box kinds[] = {
        Box::Ost,      Box::NonOst,       Box::TopLater,  Box::NoTop,          Box::CasedTop,
        Box::BlankTop, Box::NoAdminRight, Box::RootFails, Box::HierarchyFails, Box::NoSuchMailbox};
    for (int r = 0; r < rounds; ++r)
        for (const Box kind : kinds)
            boxes.push_back({"m" + std::to_string(boxes.size()), kind, {}});
    return boxes;
}

class StopScheduleTest : public ScanLabTest, public ::testing::WithParamInterface<Reach> {};

std::string ReachName(const ::testing::TestParamInfo<Reach>& reach) {
    return reach.param == Reach::Local ? "Local" : "Ews";
}

TEST_P(StopScheduleTest, EveryStopPointLeavesNothingBehind) {
    Lab lab(MixedMailboxes(5), {}, GetParam());
    // A profile of the same name left by someone else, so that every run that gets as far also
    // goes through the name dialog, and one with a service that nobody may touch.
    MakeProfile("TempAdmin1");
    MakeProfile("Outlook");
    const std::string before = ProfileStoreText();

    // The run that nobody stops, for its lists and for the number of tests it makes (over EWS
    // not the same number as locally: it is taken from the run of the same reach).
    LabWindow completed;
    completed.server = lab.Server();
    completed.user = kAdminUser;
    completed.password = kAdminPasswordW;
    long tests = 0;
    {
        ScriptedProfileNames names;
        names.Push(u"Scan");
        SetStopTestHook([&](long test) { tests = test; });
        ScanThreadProc(&completed);
        SetStopTestHook({});
    }
    ASSERT_EQ(ProfileStoreText(), before);
    ASSERT_EQ(completed.lists[0].size() + completed.lists[1].size() + completed.lists[2].size(),
              50u);
    ASSERT_GT(tests, 300);
    if (GetParam() == Reach::Ews) {
        ASSERT_GE(lab.Exchange()->RequestLog().size(), 50u) << "the scan did not reach EWS";
    }

    // What the test itself keeps (the uninterrupted run started whatever lives on).
    const std::size_t threads = ThreadCount();
    const std::size_t sockets = SocketCount();
    // Every point for both reaches: a run against the emulator takes about as long as a local
    // one (some 300 runs, well under a minute).
    long stopsWithTransportThread = 0;
    for (long stopAt = 1; stopAt <= tests; ++stopAt) {
        SCOPED_TRACE(stopAt);
        ScriptedProfileNames names;
        names.Push(u"Scan");
        LabWindow window;
        window.server = lab.Server();
        window.user = kAdminUser;
        window.password = kAdminPasswordW;
        window.lists[0] = {u"kept ost"};
        window.lists[2] = {u"kept error"};
        SetStopTestHook([&](long test) {
            if (test != stopAt) return;
            RequestStop();
            if (ThreadCount() > threads) ++stopsWithTransportThread;
        });
        EXPECT_EQ(ScanThreadProc(&window), 0u);
        SetStopTestHook({});
        EXPECT_EQ(g_nStop.load(), 0);
        EXPECT_EQ(window.lists[0], std::vector<std::u16string>{u"kept ost"});
        EXPECT_TRUE(window.lists[1].empty());
        EXPECT_EQ(window.lists[2], std::vector<std::u16string>{u"kept error"});
        EXPECT_FALSE(window.columnsAdded);
        EXPECT_EQ(window.closes, 1);
        ASSERT_EQ(ProfileStoreText(), before);
        EXPECT_FALSE(velmoran::messaging::IsInitialized());
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_EQ(SocketCount(), sockets);
    }
    // Over EWS most stops met the transport's thread at work (every one after the logon).
    if (GetParam() == Reach::Ews) {
        EXPECT_GT(stopsWithTransportThread, tests / 2);
    } else {
        EXPECT_EQ(stopsWithTransportThread, 0);
    }
    EXPECT_TRUE(m_boxes.Messages().empty());
}

// MAPIUninitialize runs once in every teardown, also when no MAPIInitialize preceded it: with
// one initialisation held outside the scan, a run that logged on leaves it held, a run stopped
// before the logon gives it back.
TEST_P(StopScheduleTest, TeardownUninitialisesOnceInEveryCase) {
    Lab lab({{"alpha", Box::Ost, {}}}, {}, GetParam());
    struct Case {
        const char* what;
        long stopAt;  // 0: no stop
        bool initialisedAfter;
    };
    // Tests of a one-mailbox run: 1-4 directory (before the bind, after it, after the search,
    // the row), 5 the logon's first.
    const Case cases[] = {
        {"completed", 0, true},
        {"stopped in the directory step", 1, false},
        {"stopped before the logon", 5, false},
        {"stopped after the logon's configuration", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        SetStopTestHook([&](long test) {
            if (test == c.stopAt) RequestStop();
        });
        {
            CMailboxScan scan;
            scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
            scan.Run();
            EXPECT_EQ(scan.m_arrOst.size(), c.stopAt == 0 ? 1u : 0u);
        }
        SetStopTestHook({});
        g_nStop.store(0);
        EXPECT_EQ(velmoran::messaging::IsInitialized(), c.initialisedAfter);
        if (velmoran::messaging::IsInitialized()) MAPIUninitialize();
        EXPECT_FALSE(velmoran::messaging::IsInitialized());
    }
    EXPECT_EQ(ProfileNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Reach, StopScheduleTest, ::testing::Values(Reach::Local, Reach::Ews),
                         ReachName);

}  // namespace
