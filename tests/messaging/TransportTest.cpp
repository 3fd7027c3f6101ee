// The client reaches its servers only through the transport interface: a second transport,
// registered beside the emulated one, serves its own hosts through the very calls the scan
// makes, and the host decides which transport answers.

#include <gtest/gtest.h>

#include <mutex>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"
#include "platform/messaging/WorkAhead.h"
#include "tests/messaging/Classify.h"
#include "tests/messaging/MessagingFixture.h"
#include "tests/support/EnvironmentVariables.h"

namespace {

using namespace velmoran::messaging;
using velmoran::testing::Classify;
using velmoran::testing::DefaultStoreRestriction;
using velmoran::testing::GetEnv;
using velmoran::testing::RestoreEnv;
using velmoran::testing::Tags;

constexpr ULONG kLogonFlags = 0x80000032;
const std::string kOwnDn = "/o=Memory/cn=Recipients/cn=admin";
const std::string kOtherDn = "/o=Memory/cn=Recipients/cn=zoe";
// A mailbox the server says lives in Exchange Online, and its address there.
const std::string kHandedDn = "/o=Memory/cn=Recipients/cn=moved";
const std::string kHandedAddress = "moved@memory.mail.onmicrosoft.com";

// A server kept in memory, standing in for a network transport that does not exist here: the
// account "admin" with its own mailbox and the right to open "zoe"'s.
struct MemoryServer {
    std::mutex mutex;
    std::vector<std::string> calls;
    HRESULT logonResult = S_OK;

    void Record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
};

class MemoryMailbox final : public MailboxConnection {
public:
    explicit MemoryMailbox(MailboxEntry entry) : m_entry(std::move(entry)) {}
    const MailboxEntry& Entry() const override { return m_entry; }
    HRESULT RootFolder(std::string& id) override {
        id = "root:" + m_entry.key;
        return S_OK;
    }
    HRESULT Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) override {
        out.clear();
        if (folderId != "root:" + m_entry.key) return S_OK;
        out.push_back({"views", "Views", std::nullopt, false});
        out.push_back({"top:" + m_entry.key, "Top of Information Store",
                       m_entry.key == "zoe" ? std::optional<std::string>("OST") : std::nullopt,
                       false});
        return S_OK;
    }
    HRESULT Folder(std::string_view, FolderEntry&) override { return S_FALSE; }

private:
    MailboxEntry m_entry;
};

class MemoryConnection final : public ServerConnection {
public:
    explicit MemoryConnection(MemoryServer& server) : m_server(server) {}
    const std::string& ServerName() const override { return m_name; }
    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out = {{{"admin", kOwnDn, "Admin"}, true, true}};
        return S_OK;
    }
    HRESULT CheckStoreFlags(ULONG) override { return S_OK; }
    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override {
        m_server.Record(std::string(legacyDn) + (useAdminPrivilege ? " admin" : " own"));
        if (legacyDn == kOwnDn) {
            out = std::make_shared<MemoryMailbox>(MailboxEntry{"admin", kOwnDn, "Admin"});
        } else if (legacyDn == kOtherDn && useAdminPrivilege) {
            out = std::make_shared<MemoryMailbox>(MailboxEntry{"zoe", kOtherDn, "Zoe"});
        } else if (legacyDn == kHandedDn && useAdminPrivilege) {
            return kMailboxInExchangeOnline;
        } else {
            return MAPI_E_NO_ACCESS;
        }
        return S_OK;
    }

    std::string CloudAddress(std::string_view legacyDn) override {
        return legacyDn == kHandedDn ? kHandedAddress : std::string();
    }

    void WorkAhead(const std::vector<MailboxName>& mailboxes) override {
        std::string call = "work ahead:";
        for (const MailboxName& m : mailboxes)
            call += " " + m.legacyDn + " <" + m.smtpAddress + ">";
        m_server.Record(std::move(call));
    }

private:
    MemoryServer& m_server;
    std::string m_name = "MEM01";
};

class TransportTest : public velmoran::testing::MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        // Registered after the emulated transport, serving every host: it answers only for the
        // hosts the emulated one does not serve.
        RegisterTransport(
            {"memory", [](std::string_view) { return true; },
             [this](std::string_view host, std::string_view account, const CallContext&,
                    std::shared_ptr<ServerConnection>& out) -> HRESULT {
                 m_server.Record("logon " + std::string(host) + " " + std::string(account));
                 if (account != "admin") return MAPI_E_LOGON_FAILED;
                 out = std::make_shared<MemoryConnection>(m_server);
                 return m_server.logonResult;
             }});
    }
    void TearDown() override {
        RegisterTransport({"memory", [](std::string_view) { return false; }, nullptr});
        MessagingTest::TearDown();
    }

    IMsgStore* DefaultStore(IMAPISession* session) {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(session->GetMsgStoresTable(0, table.Put()), S_OK);
        Tags cols{PR_ENTRYID, PR_INSTANCE_KEY};
        DefaultStoreRestriction isDefault;
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), cols.get(), isDefault.get(), nullptr, 0, &rows),
                  S_OK);
        IMsgStore* store = nullptr;
        if (rows && rows->cRows == 1) {
            const SBinary& key = rows->aRow[0].lpProps[1].Value.bin;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.lpb), key.cb), "admin");
            const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
            EXPECT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                            0x1B1, &store),
                      S_OK);
        }
        FreeProws(rows);
        return store;
    }

    MemoryServer m_server;
};

TEST_F(TransportTest, ASecondTransportServesTheScansCalls) {
    MakeExchangeProfile("Memory", "mail.memory.test:443", "admin");
    ComPtr<IMAPISession> session;
    ASSERT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, session.Put()), S_OK);
    ComPtr<IMsgStore> store(DefaultStore(session.Get()));
    ASSERT_TRUE(store);
    EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", kOtherDn), "ost");
    EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", kOwnDn), "nonost");
    EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM02", kOtherDn), "  -Login failed.");
    // The administrative right asked for in the entry identifier reaches the server.
    EXPECT_EQ(m_server.calls,
              (std::vector<std::string>{"logon mail.memory.test:443 admin", kOwnDn + " own",
                                        kOtherDn + " admin", kOwnDn + " admin"}));
}

TEST_F(TransportTest, TheLogonAnswerTravelsWithTheSession) {
    MakeExchangeProfile("Memory", "mail.memory.test", "admin");
    MakeExchangeProfile("Stranger", "mail.memory.test", "stranger");
    m_server.logonResult = MAPI_W_ERRORS_RETURNED;
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, session.Put()),
              MAPI_W_ERRORS_RETURNED);
    EXPECT_TRUE(session);
    LPMAPISESSION none = reinterpret_cast<LPMAPISESSION>(1);
    EXPECT_EQ(MAPILogonEx(0, u"Stranger", nullptr, kLogonFlags, &none), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(none, nullptr);
}

// The mailboxes announced ahead reach the session's connection once, as they were given; the
// answers of the opens that follow are the same as without the announcement.
TEST_F(TransportTest, AnnouncedMailboxesReachTheConnectionOnce) {
    MakeExchangeProfile("Memory", "mail.memory.test", "admin");
    ComPtr<IMAPISession> session;
    ASSERT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, session.Put()), S_OK);
    ComPtr<IMsgStore> store(DefaultStore(session.Get()));
    ASSERT_TRUE(store);
    AnnounceMailboxes(session.Get(), {{kOtherDn, "other@memory.test"}, {kOwnDn, {}}});
    AnnounceMailboxes(session.Get(), {{kOwnDn, {}}});
    AnnounceMailboxes(nullptr, {{kOwnDn, {}}});
    EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", kOtherDn), "ost");
    EXPECT_EQ(m_server.calls,
              (std::vector<std::string>{
                  "logon mail.memory.test admin", kOwnDn + " own",
                  "work ahead: " + kOtherDn + " <other@memory.test> " + kOwnDn + " <>",
                  kOtherDn + " admin"}));
}

// Remote mailboxes that open every mailbox they are asked for (its store keyed `key`) and
// note each open as "legacyDn <address>".
struct RecordingCloud final : RemoteMailboxes {
    explicit RecordingCloud(std::string storeKey) : key(std::move(storeKey)) {}
    HRESULT OpenMailbox(const MailboxName& m, std::shared_ptr<MailboxConnection>& out) override {
        opened.push_back(m.legacyDn + " <" + m.smtpAddress + ">");
        out = std::make_shared<MemoryMailbox>(MailboxEntry{key, m.legacyDn, "Cloud"});
        return S_OK;
    }
    const std::string key;
    std::vector<std::string> opened;
};

// Mailboxes announced as remote are opened through the registered remote mailboxes by their
// address and never reach the typed server, not even in its work-ahead list; without a maker
// they are refused with a cause. An own-store open of the same name still goes to the server.
TEST_F(TransportTest, RemoteMailboxesOpenBesideTheTypedServer) {
    const std::string cloudDn = "/o=Memory/cn=Recipients/cn=cloud";
    auto cloud = std::make_shared<RecordingCloud>("zoe");
    MakeExchangeProfile("Memory", "mail.memory.test", "admin");
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered" : "none registered");
        m_server.calls.clear();
        cloud->opened.clear();
        RegisterRemoteMailboxes(registered ? std::function<std::shared_ptr<RemoteMailboxes>()>(
                                                 [cloud] { return cloud; })
                                           : nullptr);
        ComPtr<IMAPISession> session;
        ASSERT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, session.Put()), S_OK);
        ComPtr<IMsgStore> store(DefaultStore(session.Get()));
        ASSERT_TRUE(store);
        AnnounceMailboxes(session.Get(),
                          {{kOtherDn, "zoe@memory.test"}, {cloudDn, "cloud@cloud.test", true}});
        EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", cloudDn),
                  registered ? "ost" : "  -Login failed.");
        if (!registered) {
            EXPECT_NE(LastTransportError().find(cloudDn), std::string::npos);
        }
        EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", kOtherDn), "ost");
        EXPECT_EQ(cloud->opened, registered
                                     ? std::vector<std::string>{cloudDn + " <cloud@cloud.test>"}
                                     : std::vector<std::string>{});
        EXPECT_EQ(m_server.calls,
                  (std::vector<std::string>{"logon mail.memory.test admin", kOwnDn + " own",
                                            "work ahead: " + kOtherDn + " <zoe@memory.test>",
                                            kOtherDn + " admin"}));
    }
    RegisterRemoteMailboxes(nullptr);
}

// A mailbox the server hands to Exchange Online opens through the remote mailboxes by the
// address the server named, under its own name, though no announced mailbox was remote; with
// no remote mailboxes registered it fails to open and says why.
TEST_F(TransportTest, AMailboxTheServerHandsToTheCloudOpensThere) {
    auto cloud = std::make_shared<RecordingCloud>("cloud");
    MakeExchangeProfile("Memory", "mail.memory.test", "admin");
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered" : "none registered");
        cloud->opened.clear();
        RegisterRemoteMailboxes(registered ? std::function<std::shared_ptr<RemoteMailboxes>()>(
                                                 [cloud] { return cloud; })
                                           : nullptr);
        ComPtr<IMAPISession> session;
        ASSERT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, session.Put()), S_OK);
        ComPtr<IMsgStore> store(DefaultStore(session.Get()));
        ASSERT_TRUE(store);
        AnnounceMailboxes(session.Get(), {{kOtherDn, "zoe@memory.test"}, {kHandedDn, {}}});
        EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", kHandedDn),
                  registered ? "nonost" : "  -Login failed.");
        EXPECT_EQ(cloud->opened,
                  registered ? std::vector<std::string>{kHandedDn + " <" + kHandedAddress + ">"}
                             : std::vector<std::string>{});
        if (!registered) {
            EXPECT_NE(LastTransportError().find(kHandedDn), std::string::npos);
        }
        EXPECT_EQ(Classify(session.Get(), store.Get(), "MEM01", kOtherDn), "ost");
    }
    RegisterRemoteMailboxes(nullptr);
}

// Only an address in a tenant's routing domain counts as Exchange Online's.
TEST(ExchangeOnlineAddress, OnlyTheRoutingDomainOfATenant) {
    const std::pair<const char*, bool> cases[] = {
        {"ann@contoso.mail.onmicrosoft.com", true},
        {"ann@Contoso.MAIL.OnMicrosoft.COM", true},
        {"ann@eu.contoso.mail.onmicrosoft.com", true},
        {"ann@contoso.onmicrosoft.com", false},  // the tenant's own domain, not routing
        {"ann@mail.onmicrosoft.com", false},     // no tenant
        {"ann@contoso.mail.onmicrosoft.com.evil.example", false},
        {"ann@contosomail.onmicrosoft.com", false},
        {"contoso.mail.onmicrosoft.com", false},  // no local part
        {"@contoso.mail.onmicrosoft.com", false},
        {"a@b@contoso.mail.onmicrosoft.com", false},
        {"", false},
    };
    for (const auto& [address, online] : cases)
        EXPECT_EQ(IsExchangeOnlineAddress(address), online) << address;
}

// The emulated transport keeps the hosts it has a database for; the others go to the next
// transport, and with none left a logon finds no server.
TEST_F(TransportTest, TheHostChoosesTheTransport) {
    std::filesystem::create_directories(Home() / "servers");
    std::string error;
    auto b = ServerBuilder::Create(ServerFile("exch01.velmoran.test"), "EXCH01", error);
    ASSERT_TRUE(b) << error;
    b->AddMailbox("/o=Velmoran/cn=admin", "admin", "Emulated admin");
    ASSERT_TRUE(b->Commit()) << b->Error();
    MakeExchangeProfile("Emulated", "EXCH01.velmoran.test:443", "admin");
    MakeExchangeProfile("Memory", "exch02.velmoran.test", "admin");

    ComPtr<IMAPISession> session;
    ASSERT_EQ(MAPILogonEx(0, u"Emulated", nullptr, kLogonFlags, session.Put()), S_OK);
    EXPECT_TRUE(m_server.calls.empty());
    ASSERT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, session.Put()), S_OK);
    EXPECT_EQ(m_server.calls, std::vector<std::string>{"logon exch02.velmoran.test admin"});

    RegisterTransport({"memory", [](std::string_view) { return false; }, nullptr});
    LPMAPISESSION none = reinterpret_cast<LPMAPISESSION>(1);
    EXPECT_EQ(MAPILogonEx(0, u"Memory", nullptr, kLogonFlags, &none), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(none, nullptr);

    // The database alone serves nothing: without the switch (or with any other value) the host
    // goes to the next transport, here none.
    const std::optional<std::string> switched = GetEnv("VELMORAN_EMULATED_SERVERS");
    for (const char* value : {static_cast<const char*>(nullptr), "0", "yes", "1 "}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value) {
            ::setenv("VELMORAN_EMULATED_SERVERS", value, 1);
        } else {
            ::unsetenv("VELMORAN_EMULATED_SERVERS");
        }
        EXPECT_FALSE(velmoran::messaging::EmulatedServersEnabled());
        none = reinterpret_cast<LPMAPISESSION>(1);
        EXPECT_EQ(MAPILogonEx(0, u"Emulated", nullptr, kLogonFlags, &none), MAPI_E_NETWORK_ERROR);
        EXPECT_EQ(none, nullptr);
    }
    RestoreEnv("VELMORAN_EMULATED_SERVERS", switched);
    EXPECT_TRUE(velmoran::messaging::EmulatedServersEnabled());
    ASSERT_EQ(MAPILogonEx(0, u"Emulated", nullptr, kLogonFlags, session.Put()), S_OK);
}

}  // namespace
