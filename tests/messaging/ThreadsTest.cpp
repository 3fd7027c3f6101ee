// Profile changes from several threads of one process at once: each change is a read-modify-
// write under the store's lock, so none is lost.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/messaging/Mapi.h"
#include "tests/messaging/MessagingFixture.h"

namespace {

using velmoran::testing::Tags;

// Worker threads create profiles and add one service to each, every thread through an admin object
// of its own. They only count failures; once all have joined, the main thread checks the counts
// and reads the stored result back through a new admin object.
class ProfileThreadsTest : public velmoran::testing::MessagingTest {};

TEST_F(ProfileThreadsTest, ThreadsCreatingProfilesAndServicesLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    // One slot per thread, sized before the first starts, so the workers write to separate ints
    // and need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            ComPtr<IProfAdmin> admin;
            if (MAPIAdminProfiles(0, admin.Put()) != S_OK) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                // The thread number keeps names distinct across threads: thread 2 on its fifth
                // pass makes "T2-4".
                const std::string name = "T" + std::to_string(t) + "-" + std::to_string(i);
                if (admin->CreateProfile(name.c_str(), nullptr, 0, 0) != S_OK) ++failures[t];
                ComPtr<IMsgServiceAdmin> services;
                // The || skips CreateMsgService when AdminServices fails, so a null services is
                // not dereferenced.
                if (admin->AdminServices(name.c_str(), nullptr, 0, 0, services.Put()) != S_OK ||
                    services->CreateMsgService("VMLOCAL", nullptr, 0, 0) != S_OK) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.Put()), S_OK);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(admin->GetProfileTable(0, table.Put()), S_OK);
    Tags cols{PR_DISPLAY_NAME_A};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
    const std::vector<std::string> listed = velmoran::testing::ColumnStrings(rows);
    const std::set<std::string> names(listed.begin(), listed.end());
    FreeProws(rows);
    // 4 * 15 = 60 distinct names; a single lost profile would leave 59.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const std::string& name : names) {
        ComPtr<IMsgServiceAdmin> services;
        ASSERT_EQ(admin->AdminServices(name.c_str(), nullptr, 0, 0, services.Put()), S_OK);
        ComPtr<IMAPITable> serviceTable;
        ASSERT_EQ(services->GetMsgServiceTable(0, serviceTable.Put()), S_OK);
        ULONG count = 0;
        ASSERT_EQ(serviceTable->GetRowCount(0, &count), S_OK);
        // A count of 0 would mean the profile survived but its service change was lost.
        EXPECT_EQ(count, 1u) << name;
    }
}

}  // namespace
