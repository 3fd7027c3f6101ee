#include "tests/scanmapi/ScanLab.h"

#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/com/WideString.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/ews/EwsTransport.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/ProfileStore.h"
#include "scan/StopFlag.h"

namespace velmoran::testing {

MessagingHome::MessagingHome() {
    ::setenv("VELMORAN_MAPI_HOME", m_dir.Path().c_str(), 1);
    messaging::RegisterEmulatedTransport();
}

MessagingHome::~MessagingHome() {
    ::unsetenv("VELMORAN_MAPI_HOME");
}

std::filesystem::path MessagingHome::ServerFile(const std::string& host) const {
    return m_dir.Path() / "servers" / *messaging::ServerFileName(host);
}

std::string ProfileStoreText() {
    messaging::ProfileData data;
    if (FAILED(messaging::ReadProfiles(data))) return "<unreadable>";
    if (data.profiles.empty()) return "";
    return messaging::FormatProfiles(data);
}

std::vector<std::string> ProfileNames() {
    messaging::ProfileData data;
    std::vector<std::string> names;
    if (FAILED(messaging::ReadProfiles(data))) return {"<unreadable>"};
    for (const auto& p : data.profiles) names.push_back(p.name);
    return names;
}

void MakeProfile(const std::string& name) {
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    LPPROFADMIN admin = nullptr;
    ASSERT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
    EXPECT_EQ(admin->CreateProfile(name.c_str(), nullptr, 0, 0), S_OK) << name;
    admin->Release();
    MAPIUninitialize();
}

std::string LabDn(const std::string& account) {
    return "/o=Velmoran/ou=First Administrative Group/cn=Recipients/cn=" + account;
}

std::u16string LabDnW(const std::string& account) {
    return AnsiToWide(LabDn(account));
}

void WriteLabServer(const std::filesystem::path& file, const std::vector<LabMailbox>& mailboxes,
                    const std::vector<std::pair<std::string, std::string>>& settings,
                    const std::string& host) {
    std::filesystem::create_directories(file.parent_path());
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, host, error);
    if (!b) throw std::runtime_error(error);
    const std::int64_t admin = b->AddMailbox(LabDn(kAdminAccount), kAdminAccount, "Administrator");
    b->AddFolder(admin, b->RootFolder(admin), "Top of Information Store");
    for (const LabMailbox& m : mailboxes) {
        if (m.kind == Box::NoSuchMailbox) continue;
        messaging::MailboxSwitches switches;
        switches.denyAdmin = m.kind == Box::NoAdminRight;
        switches.failRoot = m.kind == Box::RootFails;
        switches.failHierarchy = m.kind == Box::HierarchyFails;
        const std::string dn = m.legacyDn.empty() ? LabDn(m.account) : m.legacyDn;
        const std::int64_t id = b->AddMailbox(dn, m.account, m.account, switches);
        const std::int64_t root = b->RootFolder(id);
        const std::string ostId = "OST-" + m.account;
        switch (m.kind) {
            case Box::Ost:
                b->AddFolder(id, root, "Top of Information Store", ostId);
                break;
            case Box::NonOst:
                b->AddFolder(id, root, "Top of Information Store");
                break;
            case Box::TopLater:
                b->AddFolder(id, root, "Calendar");
                b->AddFolder(id, root, "Top of Information Store ");
                b->AddFolder(id, root, "Inbox", ostId);
                b->AddFolder(id, root, "Top of Information Store", ostId);
                b->AddFolder(id, root, "Top of Information Store");
                break;
            case Box::NoTop:
                b->AddFolder(id, root, "Inbox", ostId);
                break;
            case Box::CasedTop:
                b->AddFolder(id, root, "top of information store", ostId);
                break;
            case Box::BlankTop:
                b->AddFolder(id, root, "Top of Information Store ", ostId);
                break;
            default:
                b->AddFolder(id, root, "Top of Information Store", ostId);
                break;
        }
    }
    b->AddAdministrator(kAdminAccount);
    for (const auto& [key, value] : settings) b->SetSetting(key, value);
    if (!b->Commit()) throw std::runtime_error(b->Error());
}

void SetServerSetting(const std::filesystem::path& file, const std::string& key,
                      const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

std::string SettingOf(HRESULT hr) {
    return std::to_string(static_cast<std::uint32_t>(hr));
}

namespace {
std::vector<dirserver::Recipient> LabRecipients(const std::vector<LabMailbox>& mailboxes) {
    std::vector<dirserver::Recipient> out;
    for (const LabMailbox& m : mailboxes) {
        dirserver::Recipient r = testing::Mailbox(m.account);
        if (!m.legacyDn.empty()) r.legacyExchangeDN = m.legacyDn;
        // The address the emulator gives the account (its default mail domain).
        r.mail = m.account + "@velmoran.test";
        out.push_back(r);
    }
    return out;
}
}  // namespace

LabServer::LabServer(const MessagingHome& home, Reach reach, std::string adminPassword,
                     ExchangeOptions exchange)
    : m_reach(reach),
      m_adminPassword(std::move(adminPassword)),
      m_options(std::move(exchange)),
      m_file(reach == Reach::Local ? home.ServerFile()
                                   : home.Path() / "exchange" / "server.sqlite") {
    std::filesystem::create_directories(m_file.parent_path());
    // After the emulated transport, as the program registers it.
    if (reach == Reach::Ews) ews::RegisterEwsTransport();
}

void LabServer::Serve() {
    if (m_reach == Reach::Local) return;
    // The emulator keeps the database it read: a rewritten one needs a fresh emulator.
    m_environment.reset();
    m_exchange.reset();
    ExchangeOptions options = m_options;
    options.database = m_file;
    options.basicPasswords = {{kAdminAccount, m_adminPassword}};
    m_exchange = std::make_unique<TestExchange>(options);
    m_environment = std::make_unique<ExchangeEnvironment>(*m_exchange);
}

Lab::Lab(const std::vector<LabMailbox>& mailboxes,
         const std::vector<std::pair<std::string, std::string>>& settings, Reach reach,
         ExchangeOptions exchange)
    : m_directory(LabRecipients(mailboxes)),
      m_server(m_home, reach, kAdminPassword, std::move(exchange)) {
    WriteLabServer(m_server.File(), mailboxes, settings);
    m_server.Serve();
}

void Lab::RewriteServer(const std::vector<LabMailbox>& mailboxes,
                        const std::vector<std::pair<std::string, std::string>>& settings) {
    WriteLabServer(m_server.File(), mailboxes, settings);
    m_server.Serve();
}

std::u16string LabWindow::GetDlgItemText(int id) {
    switch (id) {
        case IDC_EDIT_SERVER:
            return server;
        case IDC_EDIT_USER:
            return user;
        case IDC_EDIT_PASSWORD:
            return password;
        default:
            return {};
    }
}

void LabWindow::InsertItems(int listId, const std::vector<std::u16string>& entries) {
    auto& list = List(listId);
    list.insert(list.end(), entries.begin(), entries.end());
}

std::vector<std::u16string>& LabWindow::List(int listId) {
    switch (listId) {
        case IDC_LIST_OST:
            return lists[0];
        case IDC_LIST_NONOST:
            return lists[1];
        default:
            return lists[2];
    }
}

void ScanLabTest::SetUp() {
    g_nStop.store(0);
    RequestResume();
}

void ScanLabTest::TearDown() {
    SetStopTestHook({});
    g_nStop.store(0);
}

}  // namespace velmoran::testing
