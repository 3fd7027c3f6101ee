// The worker routine against a real directory and a recording main window.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/WideString.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "scan/StopFlagTestHook.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/slapd/TestDirectory.h"

namespace {

using velmoran::MessageIcon;
using velmoran::testing::kAdminPasswordW;
using velmoran::testing::kAdminUser;
using velmoran::testing::Mailbox;
using velmoran::testing::RecordingMessageBoxes;
using velmoran::testing::ShownMessage;
using velmoran::testing::TestDirectory;

// The main window as the worker sees it: fields, list views with their columns, the flag and
// the close request, with a log of every call.
class RecordingWindow : public CScanWindow {
public:
    std::map<int, std::u16string> fields;
    std::map<int, std::vector<std::u16string>> columns;
    std::map<int, std::vector<std::u16string>> items;
    std::vector<std::string> calls;
    bool columnsAdded = false;
    int closes = 0;

    std::u16string GetDlgItemText(int id) override {
        calls.push_back("GetDlgItemText " + std::to_string(id));
        return fields[id];
    }
    bool ColumnsAdded() const override { return columnsAdded; }
    void SetColumnsAdded() override { columnsAdded = true; }
    void InsertColumn(int listId, const std::u16string& heading, int widthPixels) override {
        calls.push_back("InsertColumn " + std::to_string(listId) + " " + WideToAnsi(heading) + " " +
                        std::to_string(widthPixels));
        columns[listId].insert(columns[listId].begin(), heading);
    }
    void DeleteAllItems(int listId) override {
        calls.push_back("DeleteAllItems " + std::to_string(listId));
        items[listId].clear();
    }
    void InsertItems(int listId, const std::vector<std::u16string>& entries) override {
        calls.push_back("InsertItems " + std::to_string(listId) + " " +
                        std::to_string(entries.size()));
        items[listId].insert(items[listId].end(), entries.begin(), entries.end());
    }
    void PostCloseToProgress() override {
        calls.push_back("PostClose");
        ++closes;
    }
};

class ScanThreadTest : public ::testing::Test {
protected:
    void SetUp() override { g_nStop.store(0); }
    void TearDown() override {
        velmoran::testing::SetStopTestHook({});
        g_nStop.store(0);
    }
    void Type(const std::u16string& server, const std::u16string& user,
              const std::u16string& password) {
        m_window.fields[IDC_EDIT_SERVER] = server;
        m_window.fields[IDC_EDIT_USER] = user;
        m_window.fields[IDC_EDIT_PASSWORD] = password;
    }
    // Runs the routine on its own thread, as the main window does.
    unsigned int RunWorker() {
        unsigned int result = 99;
        std::thread worker([&] { result = ScanThreadProc(&m_window); });
        worker.join();
        return result;
    }
    RecordingWindow m_window;
    RecordingMessageBoxes m_boxes;
    // Runs that reach the messaging steps keep their profiles here, never in the user's own store.
    velmoran::testing::MessagingHome m_home;
};

const std::vector<std::string> kFirstFill = {
    "GetDlgItemText 1001",
    "GetDlgItemText 1002",
    "GetDlgItemText 1003",
    "InsertColumn 1006 ExchangeDN 600",
    "InsertColumn 1008 ExchangeDN 600",
    "InsertColumn 1009 ExchangeDN -Error 600",
    "DeleteAllItems 1006",
    "DeleteAllItems 1008",
    "DeleteAllItems 1009",
    "InsertItems 1006 0",
    "InsertItems 1008 0",
    "InsertItems 1009 0",
    "PostClose",
};

TEST_F(ScanThreadTest, CompletedRunsFillTheListsColumnsOnce) {
    TestDirectory dir({Mailbox("a"), Mailbox("b")});
    using velmoran::testing::Box;
    velmoran::testing::WriteLabServer(m_home.ServerFile(),
                                      {{"a", Box::Ost, {}}, {"b", Box::NonOst, {}}});
    Type(dir.HostPort(), kAdminUser, kAdminPasswordW);
    m_window.items[IDC_LIST_OST] = {u"old ost"};
    m_window.items[IDC_LIST_ERRORS] = {u"old error  -Login failed."};
    EXPECT_EQ(RunWorker(), 0u);
    std::vector<std::string> first = kFirstFill;
    first[9] = "InsertItems 1006 1";
    first[10] = "InsertItems 1008 1";
    EXPECT_EQ(m_window.calls, first);
    EXPECT_TRUE(m_window.columnsAdded);
    // The old rows are gone; the new ones are this run's.
    EXPECT_EQ(m_window.items[IDC_LIST_OST],
              std::vector<std::u16string>{velmoran::testing::LabDnW("a")});
    EXPECT_EQ(m_window.items[IDC_LIST_NONOST],
              std::vector<std::u16string>{velmoran::testing::LabDnW("b")});
    EXPECT_TRUE(m_window.items[IDC_LIST_ERRORS].empty());
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_TRUE(m_boxes.Messages().empty());

    m_window.calls.clear();
    EXPECT_EQ(RunWorker(), 0u);
    std::vector<std::string> second = first;
    second.erase(second.begin() + 3, second.begin() + 6);
    EXPECT_EQ(m_window.calls, second);
    EXPECT_EQ(m_window.columns[IDC_LIST_OST], std::vector<std::u16string>{u"ExchangeDN"});
    EXPECT_EQ(m_window.columns[IDC_LIST_ERRORS], std::vector<std::u16string>{u"ExchangeDN -Error"});
}

TEST_F(ScanThreadTest, FailedBindEmptiesTheLists) {
    TestDirectory dir({Mailbox("a")});
    Type(dir.HostPort(), kAdminUser, u"wrong");
    m_window.items[IDC_LIST_NONOST] = {u"previous"};
    EXPECT_EQ(RunWorker(), 0u);
    EXPECT_EQ(m_boxes.Messages(),
              (std::vector<ShownMessage>{{u"Login failed.", MessageIcon::Error}}));
    EXPECT_EQ(m_window.calls, kFirstFill);
    EXPECT_TRUE(m_window.items[IDC_LIST_NONOST].empty());
    EXPECT_EQ(g_nStop.load(), 0);
    EXPECT_EQ(m_window.closes, 1);
}

// A stop at any test of the flag, before the bind, after it, in the row loop or at the
// worker's own last test, leaves the lists as they were (no columns either) and clears the flag.
TEST_F(ScanThreadTest, StoppedRunsLeaveTheListsUntouched) {
    TestDirectory dir({Mailbox("a"), Mailbox("b")});
    Type(dir.HostPort(), kAdminUser, kAdminPasswordW);
    for (const long stopAt : {1L, 2L, 3L, 4L, 5L, 6L}) {
        SCOPED_TRACE(stopAt);
        m_window.calls.clear();
        m_window.items[IDC_LIST_OST] = {u"kept"};
        velmoran::testing::SetStopTestHook([stopAt](long test) {
            if (test == stopAt) RequestStop();
        });
        EXPECT_EQ(RunWorker(), 0u);
        velmoran::testing::SetStopTestHook({});
        EXPECT_EQ(m_window.calls,
                  (std::vector<std::string>{"GetDlgItemText 1001", "GetDlgItemText 1002",
                                            "GetDlgItemText 1003", "PostClose"}));
        EXPECT_EQ(m_window.items[IDC_LIST_OST], std::vector<std::u16string>{u"kept"});
        EXPECT_FALSE(m_window.columnsAdded);
        EXPECT_EQ(g_nStop.load(), 0);
    }
    EXPECT_TRUE(m_boxes.Messages().empty());
}

}  // namespace
