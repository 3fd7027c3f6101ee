// What a scan hands the messaging side: the typed account and password and the Kerberos
// identity its directory bind obtained (real KDC, real slapd taking GSSAPI binds), through a
// transport kept in memory that stands in for a network one; the list of mailboxes ahead of the
// loop; the transport's own words on a failed logon; and a stop that ends a transport's wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/Transport.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"
#include "tests/kerberos/SignInFixture.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/kdc/TestKdc.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/slapd/TestDirectory.h"

namespace {

using namespace velmoran::messaging;
using velmoran::kerberos::KerberosIdentity;
using velmoran::testing::TestKdc;
using velmoran::testing::signin::EditFields;

constexpr const char* kAdDn = "/o=Velmoran/cn=Recipients/cn=administrator";
const std::u16string kAdUser = u"EXAMPLE\\administrator";
const std::u16string kKdcPassword = AnsiToWide(TestKdc::kPassword);

// Where a transport call of the memory server waits for its abandon check.
enum class WaitIn { Nowhere, Logon, OpenMailbox };

// What the transport was given at one logon.
struct SeenLogon {
    bool credential = false;
    std::string user;
    std::string password;
    std::optional<std::string> principal;  // of the Kerberos identity, when there was one
    std::weak_ptr<const KerberosIdentity> identity;
    std::weak_ptr<const LogonCredential> held;
};

struct MemoryServer {
    std::mutex mutex;
    std::vector<SeenLogon> logons;
    // "announce <dn> <dn> ...", "open <dn>" in the order they came.
    std::vector<std::string> calls;
    HRESULT logonResult = S_OK;
    std::string logonError;
    WaitIn waitIn = WaitIn::Nowhere;
    std::atomic<bool> waiting{false};
    std::atomic<bool> abandoned{false};

    void Record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }

    // As a network transport waits for a silent server: in short slices, asking the caller's
    // abandon check between them. The bound only turns a missing check into a failed test
    // rather than a hung one.
    HRESULT WaitForever() {
        const AbandonCheck check = CurrentCallAbandonCheck();
        waiting = true;
        for (int i = 0; i < 6000; ++i) {
            if (check && check()) {
                abandoned = true;
                SetLastTransportError("mail.example.test: abandoned");
                return MAPI_E_USER_CANCEL;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        SetLastTransportError("mail.example.test: the wait was never abandoned");
        return MAPI_E_NETWORK_ERROR;
    }
};

class MemoryMailbox final : public MailboxConnection {
public:
    explicit MemoryMailbox(MailboxEntry entry) : m_entry(std::move(entry)) {}
    const MailboxEntry& Entry() const override { return m_entry; }
    HRESULT RootFolder(std::string& id) override {
        id = "root";
        return S_OK;
    }
    HRESULT Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) override {
        out.clear();
        if (folderId == "root") out.push_back({"top", "Top of Information Store", "OST", false});
        return S_OK;
    }
    HRESULT Folder(std::string_view, FolderEntry&) override { return S_FALSE; }

private:
    MailboxEntry m_entry;
};

class MemoryConnection final : public ServerConnection {
public:
    MemoryConnection(MemoryServer& server, std::string name,
                     std::shared_ptr<const LogonCredential> credential)
        : m_server(server), m_name(std::move(name)), m_credential(std::move(credential)) {}
    const std::string& ServerName() const override { return m_name; }
    HRESULT StoreList(std::vector<StoreListing>& out) override {
        out = {{{"admin", kAdDn, "Administrator"}, true, true}};
        return S_OK;
    }
    HRESULT CheckStoreFlags(ULONG) override { return S_OK; }
    HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                        std::shared_ptr<MailboxConnection>& out) override {
        if (useAdminPrivilege) {
            m_server.Record("open " + std::string(legacyDn));
            if (m_server.waitIn == WaitIn::OpenMailbox) return m_server.WaitForever();
        }
        out = std::make_shared<MemoryMailbox>(
            MailboxEntry{std::string(legacyDn), std::string(legacyDn), "Mailbox"});
        return S_OK;
    }
    void WorkAhead(const std::vector<MailboxName>& mailboxes) override {
        std::string call = "announce";
        for (const MailboxName& m : mailboxes) call += " " + m.legacyDn;
        m_server.Record(std::move(call));
    }

private:
    MemoryServer& m_server;
    std::string m_name;
    // Held for the session's life, as a transport that signs each request in does.
    std::shared_ptr<const LogonCredential> m_credential;
};

class ScanCredentialTest : public velmoran::testing::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(velmoran::testing::HostsWrapperProblem(), "");
        g_nStop.store(0);
        ::setenv("VELMORAN_MAPI_HOME", m_home.Path().c_str(), 1);
        velmoran::kerberos::KerberosProfile::ApplyToProcess();
        m_kdc = std::make_unique<TestKdc>();
        // Not in name order: the list ahead of the loop follows the directory's.
        m_directory = std::make_unique<velmoran::testing::TestDirectory>(
            std::vector<velmoran::dirserver::Recipient>{},
            velmoran::testing::signin::ActiveDirectoryOptions(
                *m_kdc, {velmoran::testing::Mailbox("zoe"), velmoran::testing::Mailbox("adam"),
                         velmoran::testing::Mailbox("mia")}));
        m_server = AnsiToWide(m_kdc->ServiceHost() + ":" +
                              std::to_string(m_directory->Server().LdapPort()));
        m_dns.Srv("_kerberos._udp." + m_kdc->Realm(), m_kdc->ServiceHost(), m_kdc->Port());
        m_dns.Srv("_kerberos._tcp." + m_kdc->Realm(), m_kdc->ServiceHost(), m_kdc->Port());
        // The scan's bind names EXAMPLE by the DNS domain its controller is found in (the search
        // list's example.test); a test that reads the wire publishes its relay there instead.
        if (!m_relayedController) {
            m_dns.Srv("_ldap._tcp.dc._msdcs.example.test", m_kdc->ServiceHost(),
                      m_directory->Server().LdapPort());
        }
        // The only transport of this process: it serves every host.
        RegisterTransport(
            {"memory", [](std::string_view) { return true; },
             [this](std::string_view host, std::string_view, const CallContext& context,
                    std::shared_ptr<ServerConnection>& out) -> HRESULT {
                 Seen(context.credential);
                 if (m_memory.waitIn == WaitIn::Logon) return m_memory.WaitForever();
                 if (FAILED(m_memory.logonResult)) {
                     return context.Fail(m_memory.logonResult, m_memory.logonError);
                 }
                 const std::string name(host.substr(0, host.find(':')));
                 out = std::make_shared<MemoryConnection>(m_memory, name, context.credential);
                 return S_OK;
             }});
    }

    void TearDown() override {
        RegisterTransport({"memory", [](std::string_view) { return false; }, nullptr});
        g_nStop.store(0);
        ::unsetenv("VELMORAN_MAPI_HOME");
    }

    void Seen(const std::shared_ptr<const LogonCredential>& credential) {
        SeenLogon seen;
        if (credential) {
            seen.credential = true;
            seen.user = credential->user;
            seen.password = std::string(credential->password.view());
            seen.held = credential;
            if (credential->kerberos) {
                seen.principal = credential->kerberos->Principal().ToString();
                seen.identity = credential->kerberos;
            }
        }
        std::lock_guard<std::mutex> lock(m_memory.mutex);
        m_memory.logons.push_back(std::move(seen));
    }

    std::vector<SeenLogon> Logons() {
        std::lock_guard<std::mutex> lock(m_memory.mutex);
        return m_memory.logons;
    }

    velmoran::testing::TempDir m_home;
    velmoran::testing::FakeDns m_dns;
    // Set by a test that publishes the controller itself.
    bool m_relayedController = false;
    std::unique_ptr<TestKdc> m_kdc;
    std::unique_ptr<velmoran::testing::TestDirectory> m_directory;
    std::u16string m_server;
    MemoryServer m_memory;
    velmoran::testing::RecordingMessageBoxes m_boxes;
};

TEST_F(ScanCredentialTest, TheBoundObjectKeepsItsKerberosIdentityAndOnlyIt) {
    const std::u16string path = u"LDAP://" + m_server;
    IDirectorySearch* search = nullptr;
    ASSERT_EQ(ADsOpenObject(path.c_str(), u"example.test\\administrator", kKdcPassword.c_str(),
                            ADS_SECURE_AUTHENTICATION, IID_IDirectorySearch,
                            reinterpret_cast<void**>(&search)),
              S_OK)
        << WideToAnsi(velmoran::directory::LastErrorText());
    std::weak_ptr<const KerberosIdentity> kept = velmoran::directory::BoundKerberosIdentity(search);
    ASSERT_FALSE(kept.expired());
    EXPECT_EQ(kept.lock()->Principal().ToString(), "administrator@EXAMPLE.TEST");
    search->Release();
    EXPECT_TRUE(kept.expired());

    // A directory bound with a simple bind has no identity to give.
    velmoran::testing::TestDirectory plain;
    ASSERT_EQ(ADsOpenObject(plain.Path().c_str(), velmoran::testing::kAdminUser,
                            velmoran::testing::kAdminPasswordW, ADS_SECURE_AUTHENTICATION,
                            IID_IDirectorySearch, reinterpret_cast<void**>(&search)),
              S_OK)
        << WideToAnsi(velmoran::directory::LastErrorText());
    EXPECT_EQ(velmoran::directory::BoundKerberosIdentity(search), nullptr);
    search->Release();
    EXPECT_EQ(velmoran::directory::BoundKerberosIdentity(nullptr), nullptr);
}

TEST_F(ScanCredentialTest, TheTransportGetsTheTypedCredentialAndTheBindsIdentityForTheRun) {
    velmoran::testing::TestDirectory plain({velmoran::testing::Mailbox("ann")});
    struct Case {
        const char* description;
        velmoran::testing::TestDirectory& directory;
        std::u16string server;
        std::u16string user;
        std::u16string password;
        std::optional<std::string> principal;
    };
    const Case cases[] = {
        {"Active Directory", *m_directory, m_server, kAdUser, kKdcPassword,
         "administrator@EXAMPLE.TEST"},
        {"another directory", plain, plain.HostPort(), velmoran::testing::kAdminUser,
         velmoran::testing::kAdminPasswordW, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Each directory has a CA of its own.
        ::setenv("LDAPTLS_CACERT", c.directory.Server().CaFile().c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(m_memory.mutex);
            m_memory.logons.clear();
            m_memory.calls.clear();
        }
        auto scan = std::make_unique<CMailboxScan>();
        scan->SetCredentials(c.server, c.user, c.password);
        scan->Run();
        EXPECT_TRUE(m_boxes.Messages().empty());
        ASSERT_FALSE(scan->m_arrMailboxes.empty());
        EXPECT_EQ(scan->m_arrOst, scan->m_arrMailboxes);

        const std::vector<SeenLogon> logons = Logons();
        ASSERT_EQ(logons.size(), 1u);
        const SeenLogon& seen = logons[0];
        EXPECT_TRUE(seen.credential);
        EXPECT_EQ(seen.user, WideToAnsi(c.user));
        EXPECT_EQ(seen.password, WideToAnsi(c.password));
        EXPECT_EQ(seen.principal, c.principal);
        // Nothing is left on the thread once the logon is over.
        EXPECT_EQ(CurrentLogonCredential(), nullptr);

        // The list reached the server once, in the directory's order, before the first open;
        // the opens follow it.
        std::string announced = "announce";
        std::vector<std::string> expected;
        for (const std::u16string& dn : scan->m_arrMailboxes) announced += " " + WideToAnsi(dn);
        expected.push_back(announced);
        for (const std::u16string& dn : scan->m_arrMailboxes)
            expected.push_back("open " + WideToAnsi(dn));
        EXPECT_EQ(m_memory.calls, expected);

        // The identity and the credential live as long as the scan object, and no longer.
        EXPECT_EQ(seen.identity.expired(), !c.principal.has_value());
        EXPECT_FALSE(seen.held.expired());
        scan.reset();
        EXPECT_TRUE(seen.identity.expired());
        EXPECT_TRUE(seen.held.expired());
    }

    // A logon outside any scan's scope hands the transport nothing.
    ::setenv("LDAPTLS_CACERT", m_directory->Server().CaFile().c_str(), 1);
    {
        std::lock_guard<std::mutex> lock(m_memory.mutex);
        m_memory.logons.clear();
    }
    CMailboxScan outside;
    outside.SetCredentials(m_server, kAdUser, kKdcPassword);
    MAPIInitialize(nullptr);
    ASSERT_EQ(outside.CreateTempProfile(), S_OK);
    ASSERT_EQ(
        outside.ConfigureExchangeService(m_server, u"administrator", outside.m_strProfileName),
        S_OK);
    IMAPISession* session = nullptr;
    EXPECT_EQ(MAPILogonEx(0, outside.m_strProfileName.c_str(), nullptr,
                          MAPI_UNICODE | MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE | MAPI_NEW_SESSION,
                          &session),
              S_OK);
    if (session) session->Release();
    const std::vector<SeenLogon> logons = Logons();
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_FALSE(logons[0].credential);
}

TEST_F(ScanCredentialTest, AFailedLogonShowsTheTransportsReason) {
    m_memory.logonResult = MAPI_E_LOGON_FAILED;
    m_memory.logonError = "mail.example.test: 401 Unauthorized (Negotiate refused)";
    CMailboxScan scan;
    scan.SetCredentials(m_server, kAdUser, kKdcPassword);
    scan.Run();
    const auto shown = m_boxes.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Exchange login failed.");
    EXPECT_EQ(shown[0].detail, AnsiToWide(m_memory.logonError));
    EXPECT_TRUE(scan.m_arrOst.empty());
    EXPECT_TRUE(scan.m_arrNonOst.empty());
    EXPECT_TRUE(scan.m_arrErrors.empty());
}

TEST_F(ScanCredentialTest, AStopEndsATransportsWaitAndTheScan) {
    for (const WaitIn where : {WaitIn::Logon, WaitIn::OpenMailbox}) {
        SCOPED_TRACE(where == WaitIn::Logon ? "logon" : "opening a mailbox");
        g_nStop.store(0);
        m_boxes.Clear();
        m_memory.waitIn = where;
        m_memory.waiting = false;
        m_memory.abandoned = false;
        // The user's stop, from another thread, once the transport is waiting.
        std::atomic<bool> ended{false};
        std::thread user([this, &ended] {
            while (!m_memory.waiting.load() && !ended.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            RequestStop();
        });
        CMailboxScan scan;
        scan.SetCredentials(m_server, kAdUser, kKdcPassword);
        scan.Run();
        ended = true;
        user.join();
        EXPECT_TRUE(m_memory.abandoned.load());
        // A stop is no failure: no message, and no mailbox filed for the stop.
        EXPECT_TRUE(m_boxes.Messages().empty());
        EXPECT_TRUE(scan.m_arrOst.empty());
        EXPECT_TRUE(scan.m_arrNonOst.empty());
        EXPECT_TRUE(scan.m_arrErrors.empty());
    }
    // The check is the run's only: none is left on the thread afterwards.
    EXPECT_FALSE(CurrentCallAbandonCheck());
}

// What the credential check and the scan's bind send the directory, read off the wire between
// them: a relay reached by the name the directory's service principal names (so that the
// Kerberos service ticket is for it) forwards to the directory and keeps every byte.
class RelayedScanCredentialTest : public ScanCredentialTest {
protected:
    RelayedScanCredentialTest() { m_relayedController = true; }
};

TEST_F(RelayedScanCredentialTest, ThePasswordNeverCrossesTheWireToTheDirectory) {
    velmoran::testing::RecordingRelay relay(m_directory->Server().LdapPort());
    const std::u16string relayed =
        AnsiToWide(m_kdc->ServiceHost() + ":" + std::to_string(relay.Port()));
    m_dns.Srv("_ldap._tcp.dc._msdcs.example.test", m_kdc->ServiceHost(), relay.Port());
    const auto& server = m_directory->Server();
    const int gssapiBefore = server.CountSaslBinds("GSSAPI");

    EditFields fields(relayed, u"administrator@example.test", kKdcPassword);
    EXPECT_TRUE(VerifyCredentials(fields));
    CMailboxScan scan;
    scan.SetCredentials(relayed, kAdUser, kKdcPassword);
    EXPECT_TRUE(scan.EnumerateMailboxes());
    EXPECT_TRUE(m_boxes.Messages().empty());

    // Both signed in through the relay, with Kerberos; the scan first read the typed host's
    // root DSE anonymously on a connection of its own, to know it for a directory.
    EXPECT_EQ(relay.Connections(), 3);
    EXPECT_EQ(server.CountSaslBinds("GSSAPI") - gssapiBefore, 2) << server.ReadLog();
    EXPECT_EQ(server.CountSimpleBinds(), 0);
    const std::string captured = relay.Captured();
    ASSERT_FALSE(captured.empty());
    const std::string utf8 = TestKdc::kPassword;
    std::string utf16;
    for (const char16_t unit : kKdcPassword) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    EXPECT_EQ(captured.find(utf8), std::string::npos);
    EXPECT_EQ(captured.find(utf16), std::string::npos);
}

}  // namespace
