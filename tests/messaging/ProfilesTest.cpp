// Profiles, services and profile sections against the real profile store files.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/ProfileStore.h"
#include "tests/messaging/MessagingFixture.h"
#include "tests/messaging/ProcessRunner.h"
#include "tests/support/EnvironmentVariables.h"
#include "tests/support/TempDir.h"

namespace {

using velmoran::testing::ColumnStrings;
using velmoran::testing::FinishTool;
using velmoran::testing::ReadFileBytes;
using velmoran::testing::StartTool;
using velmoran::testing::Tags;
using velmoran::testing::WriteFileBytes;

const char* const kMarker = "MFCMAPI Existing Provider Marker";

class ProfilesTest : public velmoran::testing::MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        ASSERT_EQ(MAPIAdminProfiles(0, m_admin.Put()), S_OK);
    }

    std::vector<std::string> ProfileNames() {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(m_admin->GetProfileTable(0, table.Put()), S_OK);
        if (!table) return {};
        Tags cols{PR_DISPLAY_NAME_A};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
        std::vector<std::string> names = ColumnStrings(rows);
        FreeProws(rows);
        return names;
    }

    ComPtr<IMsgServiceAdmin> Services(const char* profile) {
        ComPtr<IMsgServiceAdmin> services;
        EXPECT_EQ(m_admin->AdminServices(profile, nullptr, 0, 0, services.Put()), S_OK);
        return services;
    }

    std::vector<MAPIUID> ServiceUids(IMsgServiceAdmin* services) {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(services->GetMsgServiceTable(0, table.Put()), S_OK);
        Tags cols{PR_SERVICE_UID};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
        std::vector<MAPIUID> uids;
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            MAPIUID uid{};
            std::memcpy(uid.ab, rows->aRow[i].lpProps[0].Value.bin.lpb, 16);
            uids.push_back(uid);
        }
        FreeProws(rows);
        return uids;
    }

    std::filesystem::path StoreFile() const { return Home() / "profiles"; }

    ComPtr<IProfAdmin> m_admin;
};

TEST_F(ProfilesTest, CreateListAndDeleteWithNamesComparedWithoutCase) {
    EXPECT_TRUE(ProfileNames().empty());
    EXPECT_EQ(m_admin->CreateProfile("TempAdmin1", nullptr, 0, 0), S_OK);
    EXPECT_EQ(m_admin->CreateProfile("Prüfung", nullptr, 0, 0), S_OK);
    // Taken names, whatever the case of their letters, Latin-1 letters included.
    for (const char* taken : {"TempAdmin1", "tempadmin1", "TEMPADMIN1", "PRÜFUNG"}) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(m_admin->CreateProfile(taken, nullptr, 0, 0), MAPI_E_COLLISION);
    }
    EXPECT_EQ(m_admin->CreateProfile("", nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(m_admin->CreateProfile(nullptr, nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"TempAdmin1", "Prüfung"}));

    // The table's default columns start with the 8-bit display name.
    ComPtr<IMAPITable> table;
    ASSERT_EQ(m_admin->GetProfileTable(0, table.Put()), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, 0x3001001Eu);
    FreeProws(rows);

    EXPECT_EQ(m_admin->DeleteProfile("tempADMIN1", 0), S_OK);
    EXPECT_EQ(m_admin->DeleteProfile("TempAdmin1", 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"Prüfung"}));
    EXPECT_EQ(FlushProfileStore(), S_OK);
}

TEST_F(ProfilesTest, StoreIsReplacedWholeAndKeepsNoPassword) {
    ASSERT_EQ(m_admin->CreateProfile("WithPassword", "s3cret-Passw0rd", 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services = Services("WithPassword");
    ASSERT_EQ(services->CreateMsgService("MSEMS", "MSEMS", 0, 0), S_OK);
    const std::string text = ReadFileBytes(StoreFile());
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("WithPassword"), std::string::npos);
    // Nothing but the store and its lock is left behind by the replacements.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Home()))
        files.insert(entry.path().filename());
    EXPECT_EQ(files, (std::set<std::string>{"profiles", "profiles.lock"}));
    EXPECT_EQ(
        std::filesystem::status(StoreFile()).permissions() & std::filesystem::perms::others_read,
        std::filesystem::perms::none);
}

TEST_F(ProfilesTest, ServicesOfEachTypeAndUnknownOnes) {
    ComPtr<IMsgServiceAdmin> none;
    EXPECT_EQ(m_admin->AdminServices("Missing", nullptr, 0, 0, none.Put()), MAPI_E_NOT_FOUND);
    EXPECT_FALSE(none);

    ASSERT_EQ(m_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services = Services("P");
    EXPECT_TRUE(ServiceUids(services.Get()).empty());
    EXPECT_EQ(services->CreateMsgService("VMLOCAL", "Local Folders", 0, 0), S_OK);
    EXPECT_EQ(services->CreateMsgService("MSEMS", "MSEMS", 0, 0), S_OK);
    EXPECT_EQ(services->CreateMsgService("NOSUCHSERVICE", "x", 0, 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(services->CreateMsgService("VMLOCALX", "x", 0, 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(services->CreateMsgService(nullptr, nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);

    ComPtr<IMAPITable> table;
    ASSERT_EQ(services->GetMsgServiceTable(0, table.Put()), S_OK);
    Tags cols{PR_SERVICE_UID, PR_SERVICE_NAME_A};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_EQ(ColumnStrings(rows, 1), (std::vector<std::string>{"VMLOCAL", "MSEMS"}));
    EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PR_SERVICE_UID);
    EXPECT_NE(std::memcmp(rows->aRow[0].lpProps[0].Value.bin.lpb,
                          rows->aRow[1].lpProps[0].Value.bin.lpb, 16),
              0);
    FreeProws(rows);

    // A new service admin object of another process's view sees the same services.
    EXPECT_EQ(ServiceUids(Services("p").Get()).size(), 2u);
    const std::vector<MAPIUID> uids = ServiceUids(services.Get());
    MAPIUID first = uids[0];
    EXPECT_EQ(services->DeleteMsgService(&first), S_OK);
    EXPECT_EQ(ServiceUids(services.Get()).size(), 1u);
    EXPECT_EQ(services->DeleteMsgService(&first), MAPI_E_NOT_FOUND);
}

TEST_F(ProfilesTest, ExchangeServiceNeedsServerAndAccount) {
    ASSERT_EQ(m_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services = Services("P");
    ASSERT_EQ(services->CreateMsgService("MSEMS", "MSEMS", 0, 0), S_OK);
    MAPIUID uid = ServiceUids(services.Get()).at(0);
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    values[0].Value.lpszA = const_cast<char*>("exch01.velmoran.test");
    values[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    values[1].Value.lpszA = const_cast<char*>("administrator");
    EXPECT_EQ(services->ConfigureMsgService(&uid, 0, 0, 1, values), MAPI_E_UNCONFIGURED);
    SPropValue object{};
    object.ulPropTag = PROP_TAG(PT_OBJECT, 0x6700);
    EXPECT_EQ(services->ConfigureMsgService(&uid, 0, 0, 1, &object), MAPI_E_INVALID_TYPE);
    EXPECT_EQ(services->ConfigureMsgService(&uid, 0, SERVICE_UI_ALWAYS, 2, values),
              MAPI_E_NO_SUPPORT);
    ASSERT_EQ(services->ConfigureMsgService(&uid, 0, 0, 2, values), S_OK);

    ComPtr<IProfSect> section;
    ASSERT_EQ(
        services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, section.Put()),
        S_OK);
    Tags tags{PR_PROFILE_UNRESOLVED_SERVER, PR_PROFILE_UNRESOLVED_NAME};
    ULONG count = 0;
    LPSPropValue got = nullptr;
    ASSERT_EQ(section->GetProps(tags.get(), 0, &count, &got), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(got[0].Value.lpszA, "exch01.velmoran.test");
    EXPECT_STREQ(got[1].Value.lpszA, "administrator");
    MAPIFreeBuffer(got);
}

TEST_F(ProfilesTest, MarkerIsWrittenReadBackAndDeleted) {
    ASSERT_EQ(m_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services = Services("P");
    ASSERT_EQ(services->CreateMsgService("VMLOCAL", nullptr, 0, 0), S_OK);
    MAPIUID uid = ServiceUids(services.Get()).at(0);
    Tags markerTag{PR_BODY_A};

    auto readMarker = [&](ULONG& tag, std::string& text, HRESULT& result) {
        ComPtr<IProfSect> section;
        ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS,
                                               section.Put()),
                  S_OK);
        ULONG count = 0;
        LPSPropValue value = nullptr;
        result = section->GetProps(markerTag.get(), 0, &count, &value);
        ASSERT_EQ(count, 1u);
        tag = value->ulPropTag;
        text = PROP_TYPE(tag) == PT_STRING8 ? value->Value.lpszA : "";
        if (PROP_TYPE(tag) == PT_ERROR) {
            EXPECT_EQ(value->Value.err, MAPI_E_NOT_FOUND);
        }
        MAPIFreeBuffer(value);
    };

    {
        ComPtr<IProfSect> section;
        ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS,
                                               section.Put()),
                  S_OK);
        SPropValue marker{};
        marker.ulPropTag = PR_BODY_A;
        marker.Value.lpszA = const_cast<char*>(kMarker);
        ASSERT_EQ(section->SetProps(1, &marker, nullptr), S_OK);
        ASSERT_EQ(section->SaveChanges(0), S_OK);
    }
    ULONG tag = 0;
    std::string text;
    HRESULT result = S_OK;
    readMarker(tag, text, result);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(tag, PR_BODY_A);
    EXPECT_EQ(text, kMarker);
    {
        ComPtr<IProfSect> section;
        ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS,
                                               section.Put()),
                  S_OK);
        ASSERT_EQ(section->DeleteProps(markerTag.get(), nullptr), S_OK);
        ASSERT_EQ(section->SaveChanges(0), S_OK);
    }
    readMarker(tag, text, result);
    EXPECT_EQ(result, MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(tag, PROP_TAG(PT_ERROR, 0x1000));
}

TEST_F(ProfilesTest, SealedServiceSectionDoesNotOpen) {
    ASSERT_EQ(m_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services = Services("P");
    ASSERT_EQ(services->CreateMsgService("VMSEALED", nullptr, 0, 0), S_OK);
    ASSERT_EQ(services->CreateMsgService("VMLOCAL", nullptr, 0, 0), S_OK);
    const std::vector<MAPIUID> uids = ServiceUids(services.Get());
    ASSERT_EQ(uids.size(), 2u);
    MAPIUID sealed = uids[0], open = uids[1];
    for (ULONG flags : {0u, MAPI_MODIFY, MAPI_MODIFY | MAPI_FORCE_ACCESS}) {
        SCOPED_TRACE(flags);
        ComPtr<IProfSect> section;
        EXPECT_EQ(services->OpenProfileSection(&sealed, nullptr, flags, section.Put()),
                  MAPI_E_NO_ACCESS);
        EXPECT_FALSE(section);
        EXPECT_EQ(services->OpenProfileSection(&open, nullptr, flags, section.Put()), S_OK);
        EXPECT_TRUE(section);
    }
}

TEST_F(ProfilesTest, SectionRulesAndOpeningFailures) {
    ASSERT_EQ(m_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services = Services("P");
    ASSERT_EQ(services->CreateMsgService("VMLOCAL", nullptr, 0, 0), S_OK);
    MAPIUID uid = ServiceUids(services.Get()).at(0);
    MAPIUID unknown{};
    ComPtr<IProfSect> section;
    EXPECT_EQ(services->OpenProfileSection(&unknown, nullptr, MAPI_MODIFY, section.Put()),
              MAPI_E_NOT_FOUND);
    EXPECT_FALSE(section);

    SPropValue marker{};
    marker.ulPropTag = PR_BODY_A;
    marker.Value.lpszA = const_cast<char*>(kMarker);
    // Read-only without MAPI_MODIFY.
    ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, 0, section.Put()), S_OK);
    EXPECT_EQ(section->SetProps(1, &marker, nullptr), MAPI_E_NO_ACCESS);

    // Two sections change different values; both changes survive.
    ComPtr<IProfSect> one, two;
    ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, one.Put()), S_OK);
    ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, two.Put()), S_OK);
    SPropValue other{};
    other.ulPropTag = PROP_TAG(PT_LONG, 0x6701);
    other.Value.l = 42;
    ASSERT_EQ(one->SetProps(1, &marker, nullptr), S_OK);
    ASSERT_EQ(two->SetProps(1, &other, nullptr), S_OK);
    ASSERT_EQ(one->SaveChanges(0), S_OK);
    ASSERT_EQ(two->SaveChanges(0), S_OK);
    ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, 0, section.Put()), S_OK);
    Tags both{PR_BODY_A, PROP_TAG(PT_LONG, 0x6701)};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ASSERT_EQ(section->GetProps(both.get(), 0, &count, &values), S_OK);
    EXPECT_STREQ(values[0].Value.lpszA, kMarker);
    EXPECT_EQ(values[1].Value.l, 42);
    MAPIFreeBuffer(values);

    // Saving into a profile deleted meanwhile.
    ASSERT_EQ(one->SetProps(1, &other, nullptr), S_OK);
    ASSERT_EQ(m_admin->DeleteProfile("P", 0), S_OK);
    EXPECT_EQ(one->SaveChanges(0), MAPI_E_OBJECT_DELETED);
}

TEST_F(ProfilesTest, ProfilesSurviveIntoAnotherProcess) {
    ASSERT_EQ(m_admin->CreateProfile("MadeHere", nullptr, 0, 0), S_OK);
    ASSERT_EQ(FinishTool(StartTool({"create", "MadeThere"})), 0);
    std::string listed;
    ASSERT_EQ(FinishTool(StartTool({"list"}), &listed), 0);
    EXPECT_EQ(listed, "MadeHere\nMadeThere\n");
    EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"MadeHere", "MadeThere"}));
    // The other process sees the name as taken too.
    EXPECT_EQ(FinishTool(StartTool({"create", "MADEHERE"})), 1);
}

TEST_F(ProfilesTest, TwoProcessesCreatingAtOnceLoseNothing) {
    std::vector<std::string> a{"create"}, b{"create"};
    for (int i = 0; i < 40; ++i) {
        a.push_back("A" + std::to_string(i));
        b.push_back("B" + std::to_string(i));
    }
    auto first = StartTool(a);
    auto second = StartTool(b);
    EXPECT_EQ(FinishTool(first), 0);
    EXPECT_EQ(FinishTool(second), 0);
    std::vector<std::string> names = ProfileNames();
    EXPECT_EQ(names.size(), 80u);
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
}

TEST_F(ProfilesTest, DamagedStoreFailsCleanlyAndIsLeftAsItWas) {
    ASSERT_EQ(m_admin->CreateProfile("Good", nullptr, 0, 0), S_OK);
    const std::string good = ReadFileBytes(StoreFile());
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"garbage", std::string("\x7f\x45\x4c\x46\x02\x01\x01\x00 not a store", 20)},
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 4)},
        {"lines missing", "velmoran-profiles 1\nend 3\n"},
        {"other version", "velmoran-profiles 2\nend 0\n"},
        {"service before profile",
         "velmoran-profiles 1\nS 00000000000000000000000000000000 :MSEMS :x\nend 1\n"},
        {"bad escape", "velmoran-profiles 1\nP :a%4\nend 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(StoreFile(), c.bytes);
        ComPtr<IMAPITable> table;
        EXPECT_EQ(m_admin->GetProfileTable(0, table.Put()), MAPI_E_CORRUPT_DATA);
        EXPECT_EQ(m_admin->CreateProfile("New", nullptr, 0, 0), MAPI_E_CORRUPT_DATA);
        EXPECT_EQ(m_admin->DeleteProfile("Good", 0), MAPI_E_CORRUPT_DATA);
        ComPtr<IMsgServiceAdmin> services;
        EXPECT_EQ(m_admin->AdminServices("Good", nullptr, 0, 0, services.Put()),
                  MAPI_E_CORRUPT_DATA);
        ComPtr<IMAPISession> session;
        EXPECT_EQ(
            MAPILogonEx(0, u"Good", nullptr,
                        MAPI_UNICODE | MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE | MAPI_NEW_SESSION,
                        session.Put()),
            MAPI_E_CORRUPT_DATA);
        EXPECT_FALSE(session);
        EXPECT_EQ(ReadFileBytes(StoreFile()), c.bytes);
    }
}

TEST_F(ProfilesTest, UnwritableDataDirectoryFailsTheCreation) {
    // A data directory below a plain file cannot be made, whoever runs the test.
    WriteFileBytes(Home() / "plain", "x");
    ::setenv("VELMORAN_MAPI_HOME", (Home() / "plain" / "mapi").c_str(), 1);
    const HRESULT hr = m_admin->CreateProfile("P", nullptr, 0, 0);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_TRUE(ProfileNames().empty());
}

TEST(MapiLifecycle, UninitialiseWithoutInitialiseAndCallsBeforeInitialise) {
    MAPIUninitialize();
    MAPIUninitialize();
    LPPROFADMIN admin = reinterpret_cast<LPPROFADMIN>(1);
    EXPECT_EQ(MAPIAdminProfiles(0, &admin), MAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(admin, nullptr);
    LPMAPISESSION session = nullptr;
    EXPECT_EQ(MAPILogonEx(0, u"P", nullptr, MAPI_UNICODE, &session), MAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
    admin->Release();
    MAPIUninitialize();
    EXPECT_EQ(MAPIAdminProfiles(0, &admin), MAPI_E_NOT_INITIALIZED);
}

}  // namespace

// The data folder in its order of choice; without HOME (a system service) the user database's
// home folder stands in, never the root folder.
TEST(DataDirectoryTest, TheVariablesInOrderAndTheUsersHomeWithoutHome) {
    const velmoran::testing::ScopedEnv mapiHome("VELMORAN_MAPI_HOME", nullptr);
    const velmoran::testing::ScopedEnv dataHome("XDG_DATA_HOME", nullptr);
    {
        const velmoran::testing::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(velmoran::messaging::DataDirectory(), "/home/someone/.local/share/velmoran-mapi");
        const velmoran::testing::ScopedEnv data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(velmoran::messaging::DataDirectory(), "/data/velmoran-mapi");
        const velmoran::testing::ScopedEnv mapi("VELMORAN_MAPI_HOME", "/mapi");
        EXPECT_EQ(velmoran::messaging::DataDirectory(), "/mapi");
    }
    const velmoran::testing::ScopedEnv noHome("HOME", nullptr);
    const struct passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(velmoran::messaging::DataDirectory(),
              std::filesystem::path(user->pw_dir) / ".local/share/velmoran-mapi");
}
