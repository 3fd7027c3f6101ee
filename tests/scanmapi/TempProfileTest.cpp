// The temporary profile: the name lookup and the rounds of the name dialog, the service marks
// that find the newly added service, its configuration and the deletion, against the real
// profile store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "mapi/ProfileServices.h"
#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/ProfileOwner.h"
#include "platform/messaging/ProfileStore.h"
#include "scan/MailboxScan.h"
#include "tests/scanmapi/ScanLab.h"

namespace {

using namespace velmoran::testing;
using velmoran::MessageIcon;

// What a service's profile section holds before the marks are written.
struct SectionValue {
    const char* what;
    std::optional<SPropValue> value;
};

// One service created in `profile`, its section given `value`; answers its UID.
MAPIUID AddService(IProfAdmin* admin, const char* profile, const char* type,
                   const std::optional<SPropValue>& value = std::nullopt) {
    ComPtr<IMsgServiceAdmin> services;
    EXPECT_EQ(admin->AdminServices(profile, nullptr, 0, 0, services.Put()), S_OK);
    EXPECT_EQ(services->CreateMsgService(type, type, 0, 0), S_OK);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(services->GetMsgServiceTable(0, table.Put()), S_OK);
    SizedSPropTagArray(1, columns) = {1, {PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                             nullptr, 0, &rows),
              S_OK);
    MAPIUID uid{};
    std::memcpy(uid.ab, rows->aRow[rows->cRows - 1].lpProps[0].Value.bin.lpb, sizeof uid.ab);
    FreeProws(rows);
    if (value) {
        ComPtr<IProfSect> section;
        EXPECT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.Put()), S_OK);
        SPropValue v = *value;
        EXPECT_EQ(section->SetProps(1, &v, nullptr), S_OK);
        EXPECT_EQ(section->SaveChanges(0), S_OK);
    }
    return uid;
}

SPropValue Text(ULONG tag, const char* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    return v;
}

SPropValue Number(ULONG tag, LONG n) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = n;
    return v;
}

const velmoran::messaging::StoredProfile* FindStored(const velmoran::messaging::ProfileData& data,
                                                     const std::string& name) {
    for (const auto& p : data.profiles)
        if (p.name == name) return &p;
    return nullptr;
}

// MAPI initialised and a profile administration object for the test's length.
class ProfileAdminTest : public ScanLabTest {
protected:
    void SetUp() override {
        ScanLabTest::SetUp();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(MAPIAdminProfiles(0, m_admin.Put()), S_OK);
    }
    void TearDown() override {
        m_admin.Reset();
        MAPIUninitialize();
        ScanLabTest::TearDown();
    }
    ComPtr<IMsgServiceAdmin> Services(const char* profile) {
        ComPtr<IMsgServiceAdmin> services;
        EXPECT_EQ(m_admin->AdminServices(profile, nullptr, 0, 0, services.Put()), S_OK);
        return services;
    }
    MessagingHome m_home;
    ComPtr<IProfAdmin> m_admin;
};

TEST_F(ProfileAdminTest, NameLookupIgnoresCaseByUsEnglishRules) {
    EXPECT_EQ(ProfileNameInUse(m_admin.Get(), u"TempAdmin1"), S_FALSE);  // no store yet
    for (const char* name : {"TEMPADMIN1", "R\xC3\xA9union", "Outlook"})
        ASSERT_EQ(m_admin->CreateProfile(name, nullptr, 0, 0), S_OK);
    const std::pair<std::u16string, HRESULT> cases[] = {
        {u"TempAdmin1", S_OK}, {u"tempadmin1", S_OK},    {u"R\u00c9UNION", S_OK},
        {u"outlook", S_OK},    {u"TempAdmin2", S_FALSE}, {u"TempAdmin1 ", S_FALSE},
        {u"Reunion", S_FALSE}, {u"", E_INVALIDARG},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(ProfileNameInUse(m_admin.Get(), name), expected) << WideToAnsi(name);
    }
    EXPECT_EQ(ProfileNameInUse(nullptr, u"TempAdmin1"), E_INVALIDARG);
}

// The first service without the marker, read byte for byte, is the new one; a service whose
// section does not open is skipped.
TEST_F(ProfileAdminTest, NewServiceIsTheFirstWithoutTheExactMarker) {
    const SectionValue firsts[] = {
        {"no value", std::nullopt},
        {"another type", Number(PROP_TAG(PT_LONG, 0x1000), 7)},
        {"empty text", Text(PR_BODY_A, "")},
        {"another text", Text(PR_BODY_A, "Existing Provider Marker")},
        {"a trailing blank", Text(PR_BODY_A, "MFCMAPI Existing Provider Marker ")},
        {"other case", Text(PR_BODY_A, "MFCMAPI existing provider marker")},
        {"the marker", Text(PR_BODY_A, kExistingProviderMarker)},
        {"a sealed section", std::nullopt},
    };
    int n = 0;
    for (const SectionValue& first : firsts) {
        SCOPED_TRACE(first.what);
        const std::string profile = "P" + std::to_string(n++);
        ASSERT_EQ(m_admin->CreateProfile(profile.c_str(), nullptr, 0, 0), S_OK);
        const bool sealed = std::strcmp(first.what, "a sealed section") == 0;
        const MAPIUID one = AddService(m_admin.Get(), profile.c_str(),
                                       sealed ? "VMSEALED" : "VMLOCAL", first.value);
        const MAPIUID two = AddService(m_admin.Get(), profile.c_str(), "MSEMS");
        const bool skipsFirst = sealed || std::strcmp(first.what, "the marker") == 0;

        ComPtr<IMsgServiceAdmin> services = Services(profile.c_str());
        LPSRowSet row = nullptr;
        EXPECT_EQ(FindNewService(services.Get(), &row), S_OK);
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(row->cRows, 1u);
        const LPSPropValue uid =
            PpropFindProp(row->aRow[0].lpProps, row->aRow[0].cValues, PR_SERVICE_UID);
        ASSERT_NE(uid, nullptr);
        EXPECT_EQ(std::memcmp(uid->Value.bin.lpb, (skipsFirst ? two : one).ab, 16), 0);
        FreeProws(row);
    }
}

// Marking writes the marker into every section that opens and removes it again; the answer is
// the last service's. With everything marked no service is new.
TEST_F(ProfileAdminTest, MarksComeAndGoOnEverySectionThatOpens) {
    ASSERT_EQ(m_admin->CreateProfile("Mixed", nullptr, 0, 0), S_OK);
    AddService(m_admin.Get(), "Mixed", "VMLOCAL", Text(PR_DISPLAY_NAME_A, "kept"));
    AddService(m_admin.Get(), "Mixed", "VMSEALED");
    AddService(m_admin.Get(), "Mixed", "MSEMS");
    ComPtr<IMsgServiceAdmin> services = Services("Mixed");
    ASSERT_EQ(SetServiceMarks(services.Get(), true), S_OK);
    velmoran::messaging::ProfileData data;
    ASSERT_EQ(velmoran::messaging::ReadProfiles(data), S_OK);
    const auto* mixed = FindStored(data, "Mixed");
    ASSERT_NE(mixed, nullptr);
    std::vector<bool> marked;
    for (const auto& s : mixed->services) {
        const auto* p = velmoran::messaging::FindProperty(s.props, PR_BODY_A);
        marked.push_back(p && p->bytes == kExistingProviderMarker);
    }
    EXPECT_EQ(marked, (std::vector<bool>{true, false, true}));
    LPSRowSet row = nullptr;
    EXPECT_EQ(FindNewService(services.Get(), &row), S_OK);
    EXPECT_EQ(row, nullptr);

    ASSERT_EQ(SetServiceMarks(services.Get(), false), S_OK);
    ASSERT_EQ(velmoran::messaging::ReadProfiles(data), S_OK);
    for (const auto& s : FindStored(data, "Mixed")->services)
        EXPECT_EQ(velmoran::messaging::FindProperty(s.props, PR_BODY_A), nullptr) << s.type;
    EXPECT_NE(velmoran::messaging::FindProperty(FindStored(data, "Mixed")->services[0].props,
                                                PR_DISPLAY_NAME_A),
              nullptr);

    // A sealed last service makes the opening failure the answer; no service, the query's.
    ASSERT_EQ(m_admin->CreateProfile("SealedLast", nullptr, 0, 0), S_OK);
    AddService(m_admin.Get(), "SealedLast", "VMLOCAL");
    AddService(m_admin.Get(), "SealedLast", "VMSEALED");
    EXPECT_EQ(SetServiceMarks(Services("SealedLast").Get(), true), MAPI_E_NOT_FOUND);
    ASSERT_EQ(m_admin->CreateProfile("Empty", nullptr, 0, 0), S_OK);
    EXPECT_EQ(SetServiceMarks(Services("Empty").Get(), true), S_OK);
    EXPECT_EQ(FindNewService(Services("Empty").Get(), &row), S_OK);
    EXPECT_EQ(row, nullptr);

    ComPtr<IProfSect> section;
    MAPIUID unknown{};
    EXPECT_EQ(OpenServiceSection(services.Get(), &unknown, section.Put()), MAPI_E_NOT_FOUND);
    EXPECT_FALSE(section);
}

// Adding the Exchange service to a profile that already holds services configures the new one
// only, and leaves no mark behind.
TEST_F(ProfileAdminTest, AddedServiceIsConfiguredAndTheOthersKeepTheirValues) {
    ASSERT_EQ(m_admin->CreateProfile("Shared", nullptr, 0, 0), S_OK);
    AddService(m_admin.Get(), "Shared", "VMLOCAL", Text(PR_BODY_A, "a note of its own"));
    AddService(m_admin.Get(), "Shared", "VMSEALED");
    AddService(m_admin.Get(), "Shared", "MSEMS", Text(PR_PROFILE_UNRESOLVED_SERVER, "exch-old"));

    CMailboxScan scan;
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);  // the scan's own, given back by its teardown
    ASSERT_EQ(MAPIAdminProfiles(0, &scan.m_pProfAdmin), S_OK);
    EXPECT_EQ(scan.ConfigureExchangeService(u"exch-new", u"adm\u00edn", u"Shared"), S_OK);

    velmoran::messaging::ProfileData data;
    ASSERT_EQ(velmoran::messaging::ReadProfiles(data), S_OK);
    const auto* shared = FindStored(data, "Shared");
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->services.size(), 4u);
    std::vector<std::string> servers, accounts;
    for (const auto& s : shared->services) {
        EXPECT_EQ(velmoran::messaging::FindProperty(s.props, PR_BODY_A) != nullptr, false)
            << s.type;
        const auto* server =
            velmoran::messaging::FindProperty(s.props, PR_PROFILE_UNRESOLVED_SERVER);
        const auto* account =
            velmoran::messaging::FindProperty(s.props, PR_PROFILE_UNRESOLVED_NAME);
        servers.push_back(server ? server->bytes : "-");
        accounts.push_back(account ? account->bytes : "-");
    }
    EXPECT_EQ(servers, (std::vector<std::string>{"-", "-", "exch-old", "exch-new"}));
    EXPECT_EQ(accounts, (std::vector<std::string>{"-", "-", "-", "adm\xC3\xADn"}));
    // The unmark pass takes the marker's property from every section, a note of a service's
    // own under that tag included: the scan only ever adds to a profile it has just created.

    // A missing input, or a profile that does not exist.
    const std::u16string args[][3] = {
        {u"", u"a", u"Shared"}, {u"s", u"", u"Shared"}, {u"s", u"a", u""}};
    for (const auto& a : args)
        EXPECT_EQ(scan.ConfigureExchangeService(a[0], a[1], a[2]), E_INVALIDARG);
    EXPECT_EQ(scan.ConfigureExchangeService(u"s", u"a", u"No such profile"), MAPI_E_NOT_FOUND);
    velmoran::messaging::ProfileData after;
    ASSERT_EQ(velmoran::messaging::ReadProfiles(after), S_OK);
    EXPECT_EQ(velmoran::messaging::FormatProfiles(after),
              velmoran::messaging::FormatProfiles(data));
}

// The name rounds of a logon: a taken name (also one taken with other case) asks the user,
// preset with that name; a taken answer asks again; the profile made is the one logged on to
// and deleted; Cancel or a failure under a free name ends with the message and deletes nothing.
class TakenNameTest : public ScanLabTest {};

TEST_F(TakenNameTest, DialogRoundsUntilAFreeNameOrCancel) {
    Lab lab({{"alpha", Box::Ost, {}}});
    struct Case {
        const char* what;
        std::vector<std::string> existing;
        std::vector<std::optional<std::u16string>> answers;
        std::vector<std::u16string> presets;
        std::optional<std::string> used;  // the profile logged on to; none: the logon fails
        std::u16string message;
    };
    const Case cases[] = {
        {"free", {"Outlook"}, {}, {}, "TempAdmin1", {}},
        {"left by an earlier run", {"TempAdmin1"}, {u"Mine"}, {u"TempAdmin1"}, "Mine", {}},
        {"differs in case", {"TEMPADMIN1"}, {u"Mine"}, {u"TempAdmin1"}, "Mine", {}},
        {"answer taken too",
         {"TempAdmin1", "R\xC3\xA9union"},
         {u"R\u00c9UNION", u"Autre \u00e9t\u00e9"},
         {u"TempAdmin1", u"R\u00c9UNION"},
         "Autre \xC3\xA9t\xC3\xA9",
         {}},
        {"cancel",
         {"TempAdmin1"},
         {std::nullopt},
         {u"TempAdmin1"},
         std::nullopt,
         u"Failed to create temporary profile TempAdmin1 for logon."},
        {"taken answer, then cancel",
         {"TempAdmin1", "Second"},
         {u"second", std::nullopt},
         {u"TempAdmin1", u"second"},
         std::nullopt,
         u"Failed to create temporary profile second for logon."},
        {"empty answer",
         {"TempAdmin1"},
         {u""},
         {u"TempAdmin1"},
         std::nullopt,
         u"Failed to create temporary profile  for logon."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(velmoran::messaging::DataDirectory() / "profiles");
        for (const auto& name : c.existing) MakeProfile(name);
        const std::string before = ProfileStoreText();
        m_boxes.Clear();
        ScriptedProfileNames names;
        for (const auto& a : c.answers) names.Push(a);
        {
            CMailboxScan scan;
            scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
            EXPECT_EQ(scan.LogonToExchange(), c.used.has_value());
            EXPECT_EQ(names.Presets(), c.presets);
            EXPECT_EQ(scan.m_bProfileCreated, c.used.has_value());
            if (c.used) {
                EXPECT_EQ(WideToAnsi(scan.m_strProfileName), *c.used);
                std::vector<std::string> now = c.existing;
                now.push_back(*c.used);
                EXPECT_EQ(ProfileNames(), now);
                ASSERT_TRUE(scan.OpenDefaultStore());
                EXPECT_TRUE(scan.CheckMailbox(LabDnW("alpha")));
                EXPECT_EQ(scan.m_arrOst, std::vector<std::u16string>{LabDnW("alpha")});
                EXPECT_TRUE(m_boxes.Messages().empty());
            } else {
                EXPECT_EQ(m_boxes.Messages(),
                          (std::vector<ShownMessage>{{c.message, MessageIcon::Error}}));
                EXPECT_EQ(ProfileStoreText(), before);
            }
        }
        EXPECT_EQ(ProfileStoreText(), before);
    }
}

// A run that makes its temporary profile as a scan does, in a process of its own, until it is
// killed.
class ProfileHolder {
public:
    ProfileHolder() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(VELMORAN_TEMP_PROFILE_HOLDER, VELMORAN_TEMP_PROFILE_HOLDER,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("ready ", 0) == 0) m_name = line.substr(6);
    }
    ~ProfileHolder() { Kill(); }
    ProfileHolder(const ProfileHolder&) = delete;
    ProfileHolder& operator=(const ProfileHolder&) = delete;

    // The profile it made; empty when it made none.
    const std::string& Name() const { return m_name; }

    // SIGKILL, as a crash or an impatient administrator ends a run: nothing is cleaned up.
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// The temporary profile records its run's process beside it: a run deletes the profile that
// a killed run left (its name is free again, no question asked), never the profile of a run
// that still goes on, nor any profile another program made.
TEST_F(TakenNameTest, AProfileLeftByAKilledRunIsDeletedAndALiveRunsIsKept) {
    MessagingHome home;
    MakeProfile("Outlook");
    {
        ProfileHolder killed;
        ASSERT_EQ(killed.Name(), "TempAdmin1");
        killed.Kill();
    }
    ASSERT_EQ(ProfileNames(), (std::vector<std::string>{"Outlook", "TempAdmin1"}));
    ProfileHolder live;
    EXPECT_EQ(live.Name(), "TempAdmin1");
    EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"Outlook", "TempAdmin1"}));
    std::string owner;
    {
        velmoran::messaging::ProfileData data;
        ASSERT_EQ(velmoran::messaging::ReadProfiles(data), S_OK);
        ASSERT_TRUE(FindStored(data, "TempAdmin1"));
        owner = FindStored(data, "TempAdmin1")->owner;
        EXPECT_TRUE(velmoran::messaging::testing::OwnerRuns(owner)) << owner;
        EXPECT_NE(owner, velmoran::messaging::testing::OwnerOfThisProcess());
        EXPECT_TRUE(FindStored(data, "Outlook")->owner.empty());
    }
    {
        ScriptedProfileNames names;
        names.Push(u"Second");
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        CMailboxScan scan;
        EXPECT_EQ(scan.CreateTempProfile(), S_OK);
        // The live run's name is taken, as any profile's.
        EXPECT_EQ(names.Presets(), std::vector<std::u16string>{u"TempAdmin1"});
        EXPECT_EQ(WideToAnsi(scan.m_strProfileName), "Second");
    }
    EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"Outlook", "TempAdmin1"}));
    live.Kill();
    EXPECT_FALSE(velmoran::messaging::testing::OwnerRuns(owner)) << owner;
    {
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        CMailboxScan scan;
        EXPECT_EQ(scan.CreateTempProfile(), S_OK);
        EXPECT_EQ(WideToAnsi(scan.m_strProfileName), "TempAdmin1");
        EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"Outlook", "TempAdmin1"}));
    }
    EXPECT_EQ(ProfileNames(), std::vector<std::string>{"Outlook"});
}

TEST_F(TakenNameTest, CancelAnswersEFailAndAFailedConfigurationSaysSo) {
    MessagingHome home;
    MakeProfile("TempAdmin1");
    const std::string before = ProfileStoreText();
    {
        ScriptedProfileNames names;
        names.Push(std::nullopt);
        CMailboxScan scan;
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        EXPECT_EQ(scan.CreateTempProfile(), E_FAIL);
        EXPECT_FALSE(scan.m_bProfileCreated);
        EXPECT_NE(scan.m_pProfAdmin, nullptr);
    }
    EXPECT_EQ(ProfileStoreText(), before);
    {
        // "CORP\" leaves no account: the profile is made, the configuration refused, and the
        // logon says it failed rather than end the scan without a word.
        ScriptedProfileNames names;
        names.Push(u"Fresh");
        CMailboxScan scan;
        scan.SetCredentials(u"127.0.0.1", u"CORP\\", u"pw");
        EXPECT_FALSE(scan.LogonToExchange());
        EXPECT_TRUE(scan.m_bProfileCreated);
        EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"TempAdmin1", "Fresh"}));
    }
    EXPECT_EQ(m_boxes.Messages(),
              (std::vector<ShownMessage>{{u"Exchange login failed.", MessageIcon::Error}}));
    ASSERT_EQ(m_boxes.Messages().size(), 1u);
    EXPECT_NE(WideToAnsi(m_boxes.Messages().front().detail).find("Fresh"), std::string::npos);
    EXPECT_EQ(ProfileStoreText(), before);
}

}  // namespace
