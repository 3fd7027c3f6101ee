// Logon, store tables, mailbox stores, folders and hierarchy tables against real server
// databases built for each test.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "tests/messaging/Classify.h"
#include "tests/messaging/MessagingFixture.h"

namespace {

using velmoran::messaging::MailboxSwitches;
using velmoran::messaging::ServerBuilder;
using velmoran::messaging::ServerFileName;
using velmoran::testing::Classify;
using velmoran::testing::OpenMailbox;
using velmoran::testing::ReadFileBytes;
using velmoran::testing::Tags;
using velmoran::testing::WriteFileBytes;

constexpr ULONG kLogonFlags = 0x80000032;
const std::string kRecipients = "/o=Velmoran/ou=First Administrative Group/cn=Recipients/cn=";
const std::string kOstId = std::string("\x10\x20\x00\x30", 4) + "offline-store-id";

std::string Dn(const std::string& cn) {
    return kRecipients + cn;
}

class ServerTest : public velmoran::testing::MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        BuildServer([](ServerBuilder&) {});
        MakeExchangeProfile("TempAdmin1", "Exch01.velmoran.test:443", "administrator");
    }

    // EXCH01 with one mailbox of each kind; `tune` may change settings before the commit.
    void BuildServer(const std::function<void(ServerBuilder&)>& tune) {
        std::filesystem::create_directories(Home() / "servers");
        std::string error;
        auto b = ServerBuilder::Create(ServerFile("exch01.velmoran.test"), "EXCH01", error);
        ASSERT_TRUE(b) << error;
        auto mailbox = [&](const std::string& cn, const std::string& top, bool ost,
                           MailboxSwitches sw = {}) {
            const std::int64_t id = b->AddMailbox(Dn(cn), cn, "Mailbox of " + cn, sw);
            ASSERT_NE(id, 0) << b->Error();
            const std::int64_t root = b->RootFolder(id);
            ASSERT_NE(b->AddFolder(id, root, "Common Views"), 0);
            ASSERT_NE(b->AddFolder(id, root, "Deferred Action"), 0);
            if (!top.empty()) {
                const std::int64_t t =
                    b->AddFolder(id, root, top, ost ? std::optional(kOstId) : std::nullopt);
                ASSERT_NE(b->AddFolder(id, t, "Inbox"), 0);
                ASSERT_NE(b->AddFolder(id, t, "Top of Information Store", kOstId), 0);
            }
            ASSERT_NE(b->AddFolder(id, root, "Views"), 0);
        };
        mailbox("administrator", "Top of Information Store", false);
        mailbox("alice", "Top of Information Store", true);
        mailbox("bob", "Top of Information Store", false);
        mailbox("carol", "Top of Information Store", true, {.denyAdmin = true});
        mailbox("dave", "Top of Information Store", true, {.failRoot = true});
        mailbox("erin", "Top of Information Store", true, {.failHierarchy = true});
        mailbox("fred", "Top of information store", true);
        mailbox("gina", "Top of Information Store ", true);
        mailbox("hugo", "", false);
        mailbox("ярослава", "Top of Information Store", true);
        ASSERT_TRUE(b->AddAdministrator("Administrator"));
        tune(*b);
        ASSERT_TRUE(b->Commit()) << b->Error();
    }

    HRESULT Logon(const char16_t* profile, IMAPISession** session) {
        return MAPILogonEx(0, profile, nullptr, kLogonFlags, session);
    }

    // The session's first default store, opened as the scan opens it.
    ComPtr<IMsgStore> DefaultStore(IMAPISession* session, HRESULT* result = nullptr) {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(session->GetMsgStoresTable(0, table.Put()), S_OK);
        velmoran::testing::DefaultStoreRestriction isDefault;
        Tags cols{PR_ENTRYID};
        LPSRowSet rows = nullptr;
        HrQueryAllRows(table.Get(), cols.get(), isDefault.get(), nullptr, 0, &rows);
        ComPtr<IMsgStore> store;
        if (rows && rows->cRows > 0) {
            const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
            HRESULT hr = session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb),
                                               nullptr, 0x110, store.Put());
            if (hr == MAPI_E_UNKNOWN_FLAGS) {
                hr = session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                           0x10, store.Put());
            }
            if (result) *result = hr;
        }
        FreeProws(rows);
        return store;
    }

    std::string StoreName(IMsgStore* store) {
        Tags tags{PR_DISPLAY_NAME_A};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        EXPECT_EQ(store->GetProps(tags.get(), 0, &count, &values), S_OK);
        std::string name = values ? values[0].Value.lpszA : "";
        MAPIFreeBuffer(values);
        return name;
    }
};

TEST(ServerFiles, HostNamesMapToSafeFileNames) {
    struct Case {
        const char* host;
        const char* file;  // null: no server
    } cases[] = {
        {"EXCH01", "exch01.sqlite"},
        {"exch01:443", "exch01.sqlite"},
        {"Exch01.Velmoran.Test.", "exch01.velmoran.test.sqlite"},
        {"10.0.0.5:389", "10.0.0.5.sqlite"},
        {"[::1]:389", "ipv6___1.sqlite"},
        {"", nullptr},
        {"..", nullptr},
        {"../../etc/passwd", nullptr},
        {"exch01/../x", nullptr},
        {"exch01:abc", nullptr},
        {"-exch", nullptr},
        {"a..b", nullptr},
        {"two words", nullptr},
        {"exch%2f01", nullptr},
        {"[::1]/x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const auto file = ServerFileName(c.host);
        if (c.file) {
            ASSERT_TRUE(file);
            EXPECT_EQ(*file, c.file);
        } else {
            EXPECT_FALSE(file);
        }
    }
}

TEST(ServerFiles, ServerDistinguishedNameComparison) {
    using velmoran::messaging::ServerDnNames;
    const std::string suffix = "/cn=Microsoft Private MDB";
    const std::string prefix = "/cn=Configuration/cn=Servers/cn=";
    struct Case {
        std::string dn;
        const char* server;
        bool names;
    } cases[] = {
        {prefix + "EXCH01" + suffix, "EXCH01", true},
        {prefix + "exch01" + suffix, "EXCH01", true},
        {prefix + "exch01:443" + suffix, "EXCH01", true},
        {prefix + "EXCH01" + suffix, "exch01:6001", true},
        {"/CN=CONFIGURATION/CN=SERVERS/CN=EXCH01/CN=MICROSOFT PRIVATE MDB", "EXCH01", true},
        {prefix + "exch01.velmoran.test" + suffix, "EXCH01", false},
        {prefix + "EXCH02" + suffix, "EXCH01", false},
        {prefix + "EXCH01/cn=x" + suffix, "EXCH01", false},
        {prefix + suffix, "EXCH01", false},
        {"EXCH01", "EXCH01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        EXPECT_EQ(ServerDnNames(c.dn, c.server), c.names);
    }
}

TEST_F(ServerTest, LogonOpensTheAccountsOwnMailboxAsDefaultStore) {
    ComPtr<IMAPISession> session;
    ASSERT_EQ(Logon(u"tempadmin1", session.Put()), S_OK);
    ASSERT_TRUE(session);
    HRESULT hr = E_FAIL;
    ComPtr<IMsgStore> store = DefaultStore(session.Get(), &hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(store);
    EXPECT_EQ(StoreName(store.Get()), "Mailbox - Mailbox of administrator");
    ComPtr<IExchangeManageStore> manage;
    EXPECT_EQ(store->QueryInterface(IID_IExchangeManageStore, manage.PutVoid()), S_OK);
    EXPECT_TRUE(manage);
    EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(session->GetMsgStoresTable(0, table.Put()), MAPI_E_END_OF_SESSION);

    // The 8-bit form of the call; a flag that disagrees with the form is refused.
    ASSERT_EQ(MAPILogonEx(0, "TempAdmin1", nullptr, kLogonFlags & ~MAPI_UNICODE, session.Put()),
              S_OK);
    EXPECT_EQ(MAPILogonEx(0, "TempAdmin1", nullptr, kLogonFlags, session.Put()),
              MAPI_E_BAD_CHARWIDTH);
    EXPECT_EQ(MAPILogonEx(0, u"TempAdmin1", nullptr, 0x32, session.Put()), MAPI_E_BAD_CHARWIDTH);
}

TEST_F(ServerTest, LogonFailuresGiveNoSession) {
    ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.Put()), S_OK);
    ASSERT_EQ(admin->CreateProfile("LocalOnly", nullptr, 0, 0), S_OK);
    {
        ComPtr<IMsgServiceAdmin> services;
        ASSERT_EQ(admin->AdminServices("LocalOnly", nullptr, 0, 0, services.Put()), S_OK);
        ASSERT_EQ(services->CreateMsgService("VMLOCAL", nullptr, 0, 0), S_OK);
        ASSERT_EQ(services->CreateMsgService("MSEMS", "MSEMS", 0, 0), S_OK);  // never configured
    }
    MakeExchangeProfile("UnknownServer", "exch99", "administrator");
    MakeExchangeProfile("Injected", "../servers/exch01.velmoran.test", "administrator");
    MakeExchangeProfile("Slash", "exch01.velmoran.test/x", "administrator");
    MakeExchangeProfile("NoAccount", "exch01.velmoran.test", "nobody");
    struct Case {
        const char16_t* profile;
        HRESULT expected;
    } cases[] = {
        {u"NoSuchProfile", MAPI_E_NOT_FOUND}, {u"", MAPI_E_NOT_FOUND},
        {u"LocalOnly", MAPI_E_UNCONFIGURED},  {u"UnknownServer", MAPI_E_NETWORK_ERROR},
        {u"Injected", MAPI_E_NETWORK_ERROR},  {u"Slash", MAPI_E_NETWORK_ERROR},
        {u"NoAccount", MAPI_E_LOGON_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.profile, c.profile + std::char_traits<char16_t>::length(c.profile)));
        LPMAPISESSION session = reinterpret_cast<LPMAPISESSION>(1);
        EXPECT_EQ(Logon(c.profile, &session), c.expected);
        EXPECT_EQ(session, nullptr);
    }
}

TEST_F(ServerTest, EachMailboxGivesItsOutcome) {
    ComPtr<IMAPISession> session;
    ASSERT_EQ(Logon(u"TempAdmin1", session.Put()), S_OK);
    ComPtr<IMsgStore> store = DefaultStore(session.Get());
    ASSERT_TRUE(store);
    struct Case {
        const char* server;
        std::string mailbox;
        const char* outcome;
    } cases[] = {
        {"EXCH01", Dn("alice"), "ost"},
        {"exch01", Dn("ALICE"), "ost"},
        {"EXCH01:443", Dn("alice"), "ost"},
        {"EXCH01", Dn("bob"), "nonost"},
        {"EXCH01", Dn("administrator"), "nonost"},
        {"EXCH01", Dn("carol"), "  -Login failed."},
        {"EXCH01", Dn("dave"), "  -Failed to get Root Container"},
        {"EXCH01", Dn("erin"), "  -Failed to get Hierarchy Table"},
        {"EXCH01", Dn("fred"), "  -Failed to open folder."},
        {"EXCH01", Dn("gina"), "  -Failed to open folder."},
        {"EXCH01", Dn("hugo"), "  -Failed to open folder."},
        {"EXCH01", Dn("ярослава"), "ost"},
        {"EXCH01", Dn("nobody"), "  -Login failed."},
        {"EXCH01.velmoran.test", Dn("alice"), "  -Login failed."},
        {"EXCH02", Dn("alice"), "  -Login failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.mailbox);
        EXPECT_EQ(Classify(session.Get(), store.Get(), c.server, c.mailbox), c.outcome);
    }
}

TEST_F(ServerTest, HierarchyListsDirectSubfoldersWithTheAskedColumns) {
    ComPtr<IMAPISession> session;
    ASSERT_EQ(Logon(u"TempAdmin1", session.Put()), S_OK);
    ComPtr<IMsgStore> defaultStore = DefaultStore(session.Get());
    ComPtr<IMsgStore> store;
    ASSERT_EQ(OpenMailbox(session.Get(), defaultStore.Get(), "EXCH01", Dn("alice"), store.Put()),
              S_OK);
    ComPtr<IMAPIFolder> root;
    ULONG type = 0;
    ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type,
                               reinterpret_cast<IUnknown**>(root.Put())),
              S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(root->GetHierarchyTable(MAPI_UNICODE, table.Put()), S_OK);
    Tags cols{PR_DISPLAY_NAME_W, PR_OST_IDENTIFIER, PR_INSTANCE_KEY, PR_SUBFOLDERS,
              PR_CONTAINER_FLAGS};
    ASSERT_EQ(table->SetColumns(cols.get(), TBL_BATCH), S_OK);
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    struct Row {
        std::u16string name;
        ULONG ostTag;
        bool subfolders;
    };
    std::vector<Row> seen;
    for (;;) {
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
        ASSERT_TRUE(rows);
        if (rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        ASSERT_EQ(rows->cRows, 1u);
        const SRow& row = rows->aRow[0];
        ASSERT_EQ(row.cValues, 5u);
        EXPECT_EQ(row.lpProps[0].ulPropTag, PR_DISPLAY_NAME_W);
        EXPECT_EQ(row.lpProps[2].ulPropTag, PR_INSTANCE_KEY);
        EXPECT_EQ(row.lpProps[3].ulPropTag, PR_SUBFOLDERS);
        EXPECT_EQ(row.lpProps[4].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_CONTAINER_FLAGS)));
        if (row.lpProps[1].ulPropTag == PR_OST_IDENTIFIER) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.lpProps[1].Value.bin.lpb),
                                  row.lpProps[1].Value.bin.cb),
                      kOstId);
        } else {
            EXPECT_EQ(row.lpProps[1].ulPropTag, 0x7C04000Au);
            EXPECT_EQ(row.lpProps[1].Value.err, MAPI_E_NOT_FOUND);
        }
        seen.push_back(
            {row.lpProps[0].Value.lpszW, row.lpProps[1].ulPropTag, row.lpProps[3].Value.b != 0});
        FreeProws(rows);
    }
    // The root's own subfolders only, in stored order: not the Inbox nor the second
    // "Top of Information Store" one level further down.
    ASSERT_EQ(seen.size(), 4u);
    const ULONG missing = 0x7C04000A;
    EXPECT_EQ(seen[0].name, u"Common Views");
    EXPECT_EQ(seen[0].ostTag, missing);
    EXPECT_EQ(seen[1].name, u"Deferred Action");
    EXPECT_EQ(seen[2].name, u"Top of Information Store");
    EXPECT_EQ(seen[2].ostTag, PR_OST_IDENTIFIER);
    EXPECT_TRUE(seen[2].subfolders);
    EXPECT_EQ(seen[3].name, u"Views");
    EXPECT_FALSE(seen[3].subfolders);

    EXPECT_EQ(root->GetHierarchyTable(CONVENIENT_DEPTH, table.Put()), MAPI_E_NO_SUPPORT);
    ULONG flags = LOGOFF_NO_WAIT;
    EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
    EXPECT_TRUE(FAILED(store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type,
                                        reinterpret_cast<IUnknown**>(root.Put()))));
}

TEST_F(ServerTest, OtherMailboxesNeedTheAdministrativeRight) {
    MakeExchangeProfile("Alice", "exch01.velmoran.test", "ALICE");
    ComPtr<IMAPISession> session;
    ASSERT_EQ(Logon(u"Alice", session.Put()), S_OK);
    ComPtr<IMsgStore> own = DefaultStore(session.Get());
    ASSERT_TRUE(own);
    EXPECT_EQ(StoreName(own.Get()), "Mailbox - Mailbox of alice");
    ComPtr<IMsgStore> store;
    EXPECT_EQ(OpenMailbox(session.Get(), own.Get(), "EXCH01", Dn("alice"), store.Put()), S_OK);
    EXPECT_EQ(OpenMailbox(session.Get(), own.Get(), "EXCH01", Dn("bob"), store.Put()),
              MAPI_E_NO_ACCESS);
    EXPECT_FALSE(store);

    // The administrator too must ask for the right.
    ComPtr<IMAPISession> admin;
    ASSERT_EQ(Logon(u"TempAdmin1", admin.Put()), S_OK);
    ComPtr<IMsgStore> adminStore = DefaultStore(admin.Get());
    ComPtr<IExchangeManageStore> manage;
    ASSERT_EQ(adminStore->QueryInterface(IID_IExchangeManageStore, manage.PutVoid()), S_OK);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    const std::string serverDn = velmoran::messaging::ServerDn("EXCH01");
    ASSERT_EQ(manage->CreateStoreEntryID(serverDn.c_str(), Dn("bob").c_str(),
                                         OPENSTORE_TAKE_OWNERSHIP, &size, &id),
              S_OK);
    EXPECT_EQ(admin->OpenMsgStore(0, size, id, nullptr, 0xB1, store.Put()), MAPI_E_NO_ACCESS);
    MAPIFreeBuffer(id);
    // Entry identifiers that are not ours.
    BYTE junk[40] = {};
    EXPECT_EQ(admin->OpenMsgStore(0, sizeof junk, reinterpret_cast<LPENTRYID>(junk), nullptr, 0xB1,
                                  store.Put()),
              MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(admin->OpenMsgStore(0, 0, nullptr, nullptr, 0xB1, store.Put()),
              MAPI_E_INVALID_ENTRYID);
}

TEST_F(ServerTest, OnlineFlagSwitchAnswersTheChosenCode) {
    for (HRESULT code : {MAPI_E_UNKNOWN_FLAGS, MAPI_E_NETWORK_ERROR}) {
        SCOPED_TRACE(code);
        BuildServer([code](ServerBuilder& b) {
            ASSERT_TRUE(b.SetSetting(velmoran::messaging::setting::kMdbOnlineError,
                                     static_cast<std::int64_t>(code)));
        });
        ComPtr<IMAPISession> session;
        ASSERT_EQ(Logon(u"TempAdmin1", session.Put()), S_OK);
        HRESULT hr = S_OK;
        ComPtr<IMsgStore> defaultStore = DefaultStore(session.Get(), &hr);
        if (code == MAPI_E_UNKNOWN_FLAGS) {
            ASSERT_TRUE(defaultStore);  // opened by the retry without MDB_ONLINE
        } else {
            EXPECT_EQ(hr, code);
            EXPECT_FALSE(defaultStore);
            continue;
        }
        ComPtr<IMsgStore> store;
        EXPECT_EQ(OpenMailbox(session.Get(), defaultStore.Get(), "EXCH01", Dn("alice"), store.Put(),
                              0x1B1 & ~MDB_ONLINE),
                  S_OK);
        ComPtr<IExchangeManageStore> manage;
        ASSERT_EQ(defaultStore->QueryInterface(IID_IExchangeManageStore, manage.PutVoid()), S_OK);
        ULONG size = 0;
        LPENTRYID id = nullptr;
        const std::string serverDn = velmoran::messaging::ServerDn("EXCH01");
        ASSERT_EQ(manage->CreateStoreEntryID(serverDn.c_str(), Dn("alice").c_str(), 9, &size, &id),
                  S_OK);
        EXPECT_EQ(session->OpenMsgStore(0, size, id, nullptr, 0x1B1, store.Put()),
                  static_cast<HRESULT>(0x80040106));
        EXPECT_EQ(session->OpenMsgStore(0, size, id, nullptr, 0xB1, store.Put()), S_OK);
        MAPIFreeBuffer(id);
    }
}

TEST_F(ServerTest, StoreTableDefaultRowSwitches) {
    struct Case {
        const char* what;
        std::function<void(ServerBuilder&)> tune;
        std::vector<std::string> defaults;  // store names of the default rows, in order
    } cases[] = {
        {"own", [](ServerBuilder&) {}, {"Mailbox - Mailbox of administrator"}},
        {"none", [](ServerBuilder& b) { ASSERT_TRUE(b.SetSetting("default_store", "none")); }, {}},
        {"several",
         [](ServerBuilder& b) { ASSERT_TRUE(b.SetSetting("second_default_store", Dn("bob"))); },
         {"Mailbox - Mailbox of administrator", "Mailbox - Mailbox of bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuildServer(c.tune);
        ComPtr<IMAPISession> session;
        ASSERT_EQ(Logon(u"TempAdmin1", session.Put()), S_OK);
        ComPtr<IMAPITable> table;
        ASSERT_EQ(session->GetMsgStoresTable(0, table.Put()), S_OK);
        velmoran::testing::DefaultStoreRestriction isDefault;
        Tags cols{PR_DISPLAY_NAME_A, PR_ENTRYID};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(table.Get(), cols.get(), isDefault.get(), nullptr, 0, &rows),
                  S_OK);
        EXPECT_EQ(velmoran::testing::ColumnStrings(rows), c.defaults);
        // Every listed store opens.
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SBinary& id = rows->aRow[i].lpProps[1].Value.bin;
            ComPtr<IMsgStore> store;
            EXPECT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                            0x110, store.Put()),
                      S_OK);
        }
        FreeProws(rows);
    }
}

TEST_F(ServerTest, TheServerDoesNotChangeUnderALoggedOnSession) {
    ComPtr<IMAPISession> session;
    ASSERT_EQ(Logon(u"TempAdmin1", session.Put()), S_OK);
    ComPtr<IMsgStore> store = DefaultStore(session.Get());
    ASSERT_TRUE(store);
    ASSERT_EQ(Classify(session.Get(), store.Get(), "EXCH01", Dn("alice")), "ost");

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(ServerFile("exch01.velmoran.test").c_str(), &writer), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(writer, "UPDATE folders SET ost_id = NULL", nullptr, nullptr, nullptr),
              SQLITE_BUSY);
    EXPECT_EQ(Classify(session.Get(), store.Get(), "EXCH01", Dn("alice")), "ost");

    // Once the session is gone the server is free again.
    store.Reset();
    session->Logoff(0, 0, 0);
    session.Reset();
    EXPECT_EQ(sqlite3_exec(writer, "UPDATE folders SET ost_id = NULL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);
}

TEST_F(ServerTest, DamagedOrForeignDatabasesFailCleanly) {
    const std::filesystem::path file = ServerFile("exch01.velmoran.test");
    const std::string good = ReadFileBytes(file);
    auto setVersion = [&](int version) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const std::string sql = "PRAGMA user_version = " + std::to_string(version);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    auto foreign = [&] {
        std::filesystem::remove(file);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // Another program's tables under this program's schema number.
        const std::string sql = "CREATE TABLE t(x); PRAGMA user_version = " +
                                std::to_string(velmoran::messaging::kServerSchemaVersion);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        HRESULT expected;
    } cases[] = {
        {"other version", [&] { setVersion(velmoran::messaging::kServerSchemaVersion + 1); },
         MAPI_E_VERSION},
        {"garbage", [&] { WriteFileBytes(file, std::string(8192, '\x5a')); }, MAPI_E_CORRUPT_DATA},
        {"empty", [&] { WriteFileBytes(file, ""); }, MAPI_E_CORRUPT_DATA},
        {"truncated", [&] { WriteFileBytes(file, good.substr(0, good.size() / 2)); },
         MAPI_E_CORRUPT_DATA},
        {"cut mid-page", [&] { WriteFileBytes(file, good.substr(0, good.size() - 100)); },
         MAPI_E_CORRUPT_DATA},
        {"foreign schema", foreign, MAPI_E_CORRUPT_DATA},
        {"a directory",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         MAPI_E_NETWORK_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file);
        WriteFileBytes(file, good);
        c.damage();
        LPMAPISESSION session = reinterpret_cast<LPMAPISESSION>(1);
        EXPECT_EQ(Logon(u"TempAdmin1", &session), c.expected);
        EXPECT_EQ(session, nullptr);
    }
}

}  // namespace
