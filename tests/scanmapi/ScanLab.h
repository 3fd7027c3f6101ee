#pragma once
// Fixtures for scans that reach the messaging subsystem: a private data directory, a real slapd
// with the organisation's directory, the server database that answers for the same host, and a
// reading of the profile store to prove that a scan leaves it as it found it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"
#include "scan/ScanWindow.h"
#include "scan/StopFlagTestHook.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/exchange/TestExchange.h"
#include "tests/support/slapd/TestDirectory.h"

namespace velmoran::testing {

// The host part of what the tests type into the server field ("127.0.0.1:<port>"): the server
// database is found by it.
inline constexpr const char* kLabHost = "127.0.0.1";

// $VELMORAN_MAPI_HOME pointed at a private directory for the object's life.
class MessagingHome {
public:
    MessagingHome();
    ~MessagingHome();
    MessagingHome(const MessagingHome&) = delete;
    MessagingHome& operator=(const MessagingHome&) = delete;
    const std::filesystem::path& Path() const { return m_dir.Path(); }
    std::filesystem::path ServerFile(const std::string& host = kLabHost) const;

private:
    TempDir m_dir;
};

// The whole profile store as its canonical text (profiles, services, sections); "" when no
// store exists yet, "<unreadable>" when it cannot be read.
std::string ProfileStoreText();
// The profile names in store order.
std::vector<std::string> ProfileNames();

// Makes profiles outside any scan (MAPI initialised and uninitialised around the work).
void MakeProfile(const std::string& name);

// What a mailbox of a hand-made organisation is.
enum class Box {
    Ost,             // Top row with the identifier
    NonOst,          // Top row without it
    TopLater,        // other folders first, then the Top row with the identifier
    NoTop,           // no Top row
    CasedTop,        // "top of information store"
    BlankTop,        // "Top of Information Store " (a trailing blank) before no real one
    NoAdminRight,    // refuses the administrative right
    RootFails,       // root folder does not open
    HierarchyFails,  // hierarchy table does not open
    NoSuchMailbox,   // in the directory, not on the server
};

struct LabMailbox {
    std::string account;
    Box kind = Box::Ost;
    std::string legacyDn;  // derived from the account when empty
};

// The legacyExchangeDN of an account as the lab writes it.
std::string LabDn(const std::string& account);
// The same, wide.
std::u16string LabDnW(const std::string& account);

// A server database for `host` with the administrator's mailbox (an administrator, Top row
// without the identifier) and `mailboxes`, and `settings` on it.
void WriteLabServer(const std::filesystem::path& file, const std::vector<LabMailbox>& mailboxes,
                    const std::vector<std::pair<std::string, std::string>>& settings = {},
                    const std::string& host = kLabHost);

// Changes one setting of an existing server database (a generated one, for instance).
void SetServerSetting(const std::filesystem::path& file, const std::string& key,
                      const std::string& value);

// The text of an HRESULT as the settings table keeps it.
std::string SettingOf(HRESULT hr);

// How a scan reaches the lab's server: through its database in the messaging data directory
// (the emulated transport), or over EWS from the Exchange emulator serving the same database
// (the database then lives outside the data directory, so only the emulator can answer).
enum class Reach { Local, Ews };
inline void PrintTo(Reach reach, std::ostream* out) {
    *out << (reach == Reach::Local ? "Local" : "Ews");
}

// The lab's server database and, when reached over EWS, the emulator serving it, which trusts
// the administrator's password `adminPassword` (Basic).
class LabServer {
public:
    // `exchange`: the emulator's switches besides the database and the password.
    LabServer(const MessagingHome& home, Reach reach, std::string adminPassword,
              ExchangeOptions exchange = {});
    // Where the database is to be written.
    const std::filesystem::path& File() const { return m_file; }
    // After the database was (re)written: (re)starts the emulator over it.
    void Serve();
    // The emulator, once serving (null for Local).
    TestExchange* Exchange() { return m_exchange.get(); }

private:
    Reach m_reach;
    std::string m_adminPassword;
    ExchangeOptions m_options;
    std::filesystem::path m_file;
    std::unique_ptr<ExchangeEnvironment> m_environment;
    std::unique_ptr<TestExchange> m_exchange;
};

// A directory and server for `mailboxes`, the administrator's mailbox not listed in the
// directory (the login account is not mail-enabled).
class Lab {
public:
    explicit Lab(const std::vector<LabMailbox>& mailboxes,
                 const std::vector<std::pair<std::string, std::string>>& settings = {},
                 Reach reach = Reach::Local, ExchangeOptions exchange = {});
    std::u16string Server() const { return m_directory.HostPort(); }
    TestDirectory& Directory() { return m_directory; }
    // The emulator serving the lab's server over EWS (null for Reach::Local).
    TestExchange* Exchange() { return m_server.Exchange(); }
    void RewriteServer(const std::vector<LabMailbox>& mailboxes,
                       const std::vector<std::pair<std::string, std::string>>& settings);

private:
    MessagingHome m_home;
    TestDirectory m_directory;
    LabServer m_server;
};

// The main window as the worker sees it: the three fields, the three lists and the close request.
class LabWindow : public CScanWindow {
public:
    std::u16string server, user, password;
    std::vector<std::u16string> lists[3];
    bool columnsAdded = false;
    int closes = 0;

    std::u16string GetDlgItemText(int id) override;
    bool ColumnsAdded() const override { return columnsAdded; }
    void SetColumnsAdded() override { columnsAdded = true; }
    void InsertColumn(int, const std::u16string&, int) override {}
    void DeleteAllItems(int listId) override { List(listId).clear(); }
    void InsertItems(int listId, const std::vector<std::u16string>& entries) override;
    void PostCloseToProgress() override { ++closes; }
    void ShowLoginFailureCause(const std::u16string& cause) override { loginFailureCause = cause; }
    std::u16string loginFailureCause;
    std::vector<std::u16string>& List(int listId);
};

// Clears the stop flag, the hook and the pause around each test, records message boxes.
class ScanLabTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    RecordingMessageBoxes m_boxes;
};

}  // namespace velmoran::testing
