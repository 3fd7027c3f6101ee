// The directory client against a real slapd on 127.0.0.1, and against a listener without TLS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/directory/DcLocator.h"
#include "platform/directory/DirectoryInternal.h"
#include "platform/directory/LdapPath.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
#include "tests/support/slapd/TestDirectory.h"

namespace {

using velmoran::directory::EscapeFilterValue;
using velmoran::directory::ParseLdapPath;
using velmoran::dirserver::Recipient;
using velmoran::testing::kAdminPasswordW;
using velmoran::testing::kAdminUser;
using velmoran::testing::Mailbox;
using velmoran::testing::PlainListener;
using velmoran::testing::TestDirectory;

HRESULT Open(const std::u16string& path, const std::u16string& user, const std::u16string& password,
             ComPtr<IDirectorySearch>& out, DWORD flags = ADS_SECURE_AUTHENTICATION) {
    return ADsOpenObject(path.c_str(), user.c_str(), password.c_str(), flags, IID_IDirectorySearch,
                         out.PutVoid());
}

std::u16string PathTo(int port) {
    return u"LDAP://127.0.0.1:" + AnsiToWide(std::to_string(port));
}

// Runs one search and reads every row the way the scan does; returns the cn values read and
// the number of GetNextRow calls.
struct Rows {
    std::vector<std::u16string> cns;
    int nextCalls = 0;
    HRESULT first = S_OK;
};

Rows ReadAll(IDirectorySearch* search, std::vector<ADS_SEARCHPREF_INFO> prefs,
             const std::u16string& filter = u"(&(mailnickname=*)(objectCategory=person))",
             const std::function<void(int)>& afterRow = {}) {
    Rows rows;
    EXPECT_EQ(search->SetSearchPreference(prefs.data(), static_cast<DWORD>(prefs.size())), S_OK);
    LPCWSTR attrs[] = {u"cn", u"legacyExchangeDN", u"msExchHideFromAddressLists"};
    ADS_SEARCH_HANDLE handle = nullptr;
    EXPECT_EQ(search->ExecuteSearch(filter.c_str(), attrs, 3, &handle), S_OK);
    rows.first = search->GetFirstRow(handle);
    if (rows.first == S_OK) {
        for (;;) {
            ADS_SEARCH_COLUMN column;
            if (search->GetColumn(handle, u"cn", &column) == S_OK) {
                rows.cns.emplace_back(column.pADsValues[0].CaseIgnoreString);
                search->FreeColumn(&column);
                if (afterRow) afterRow(static_cast<int>(rows.cns.size()));
            }
            ++rows.nextCalls;
            if (search->GetNextRow(handle) == S_ADS_NOMORE_ROWS) break;
        }
    }
    EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
    return rows;
}

ADS_SEARCHPREF_INFO IntPref(ADS_SEARCHPREF pref, DWORD value) {
    ADS_SEARCHPREF_INFO info{};
    info.dwSearchPref = pref;
    info.vValue.dwType = ADSTYPE_INTEGER;
    info.vValue.Integer = value;
    return info;
}

std::vector<Recipient> Mailboxes(int count) {
    std::vector<Recipient> out;
    for (int i = 0; i < count; ++i) out.push_back(Mailbox("user" + std::to_string(i)));
    return out;
}

// ---- Silent servers: every wait ends at the limit, or at once when abandoned -------------

TEST(DirectoryWaitTest, TheDefaultLimitIsThirtySecondsAndASetterRestoresIt) {
    EXPECT_EQ(velmoran::directory::kDefaultWaitLimit, std::chrono::seconds(30));
    velmoran::directory::SetWaitLimit(std::chrono::milliseconds(700));
    EXPECT_EQ(velmoran::directory::WaitLimit(), std::chrono::milliseconds(700));
    velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
    EXPECT_EQ(velmoran::directory::WaitLimit(), velmoran::directory::kDefaultWaitLimit);
}

// Runs `call` with an abandon check that turns true `abandonAfter` from the start (never when
// zero), within the watchdog; `cause` gets the directory's last error text.
HRESULT WithinWatchdog(std::chrono::milliseconds abandonAfter, const std::function<HRESULT()>& call,
                       std::u16string* cause = nullptr) {
    std::atomic<bool> abandoned{false};
    velmoran::directory::SetAbandonCheck([&abandoned] { return abandoned.load(); });
    std::function<void()> abandon;
    if (abandonAfter.count() > 0) abandon = [&abandoned] { abandoned.store(true); };
    const HRESULT hr = velmoran::testing::WithinWatchdog(call, abandonAfter, abandon);
    velmoran::directory::SetAbandonCheck({});
    if (cause) *cause = velmoran::directory::LastErrorText();
    return hr;
}

TEST(DirectoryWaitTest, SilentServersFailTheBindAtTheLimitOrWhenAbandoned) {
    enum class Kind { SilentPlain, StartTlsThenSilent, SilentLdaps, FrozenSlapd };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        {"accepts and never answers", Kind::SilentPlain},
        {"answers StartTLS, never speaks TLS", Kind::StartTlsThenSilent},
        {"ldaps: stalls the handshake", Kind::SilentLdaps},
        {"slapd frozen", Kind::FrozenSlapd},
    };
    for (const Case& c : cases) {
        for (const bool abandon : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (abandon ? ", abandoned" : ", limit"));
            std::unique_ptr<PlainListener> listener;
            std::unique_ptr<TestDirectory> dir;
            std::u16string path;
            DWORD flags = ADS_SECURE_AUTHENTICATION;
            if (c.kind == Kind::FrozenSlapd) {
                dir = std::make_unique<TestDirectory>(Mailboxes(1));
                dir->Server().Pause();
                path = dir->Path();
            } else {
                listener = std::make_unique<PlainListener>(
                    c.kind == Kind::StartTlsThenSilent ? PlainListener::Answer::StartTlsThenSilent
                                                       : PlainListener::Answer::Silent);
                path = PathTo(listener->Port());
                if (c.kind == Kind::SilentLdaps) flags |= ADS_USE_SSL;
            }
            // The limit case waits a short limit out; the abandoned one would wait the default
            // thirty seconds but for the abandon.
            velmoran::directory::SetWaitLimit(std::chrono::milliseconds(abandon ? 0 : 1500));
            std::u16string cause;
            const HRESULT hr = WithinWatchdog(
                std::chrono::milliseconds(abandon ? 400 : 0),
                [&] {
                    ComPtr<IDirectorySearch> search;
                    return Open(path, kAdminUser, kAdminPasswordW, search, flags);
                },
                &cause);
            velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
            EXPECT_EQ(hr, abandon ? HRESULT_CANCELLED : HRESULT_TIMEOUT);
            EXPECT_NE(WideToAnsi(cause).find(abandon ? "abandoned" : "timed out"),
                      std::string::npos)
                << WideToAnsi(cause);
            EXPECT_EQ(WideToAnsi(cause).rfind("127.0.0.1:", 0), 0u) << WideToAnsi(cause);
            if (listener) {
                // Nothing but the StartTLS request (and TLS hello bytes) ever left: no bind.
                for (const int tag : listener->OperationTags()) EXPECT_NE(tag, 0x60);
                EXPECT_EQ(listener->StopAndCollect().find("Secret-1"), std::string::npos);
            }
            if (dir) dir->Server().Resume();
        }
    }
}

// A server frozen in the middle of a search: the read of the next row ends at the search's
// limit, or at once when abandoned, and says the rows are cut short before they end.
TEST(DirectoryWaitTest, AFrozenSearchEndsAtItsLimitOrWhenAbandoned) {
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "limit");
        TestDirectory dir(Mailboxes(30));
        ComPtr<IDirectorySearch> search;
        ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
        ADS_SEARCHPREF_INFO prefs[] = {IntPref(ADS_SEARCHPREF_PAGESIZE, 5)};
        ASSERT_EQ(search->SetSearchPreference(prefs, 1), S_OK);
        LPCWSTR attrs[] = {u"cn"};
        ADS_SEARCH_HANDLE handle = nullptr;
        ASSERT_EQ(search->ExecuteSearch(u"(mailnickname=*)", attrs, 1, &handle), S_OK);
        ASSERT_EQ(search->GetFirstRow(handle), S_OK);
        // Past the first page, then freeze: the next page's request meets a silent server.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(search->GetNextRow(handle), S_OK);
        dir.Server().Pause();
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(abandon ? 0 : 1500));
        std::u16string cause;
        std::vector<HRESULT> reads;
        WithinWatchdog(
            std::chrono::milliseconds(abandon ? 400 : 0),
            [&] {
                for (int i = 0; i < 40; ++i) {
                    reads.push_back(search->GetNextRow(handle));
                    if (reads.back() == S_ADS_NOMORE_ROWS) break;
                }
                return S_OK;
            },
            &cause);
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
        // Rows the client already holds may still come; then a read answers the failure, never a
        // clean end, and the rows end within three reads of it.
        const auto failed =
            std::find_if(reads.begin(), reads.end(), [](HRESULT hr) { return hr != S_OK; });
        ASSERT_NE(failed, reads.end());
        EXPECT_LT(failed - reads.begin(), 25);
        EXPECT_EQ(*failed, abandon ? HRESULT_CANCELLED : HRESULT_TIMEOUT);
        EXPECT_EQ(reads.back(), S_ADS_NOMORE_ROWS);
        EXPECT_LE(reads.end() - failed, 3);
        EXPECT_NE(WideToAnsi(cause).find(abandon ? "abandoned" : "timed out"), std::string::npos)
            << WideToAnsi(cause);
        dir.Server().Resume();
        EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
    }
}

// A TLS server (openssl s_server with the test directory's certificate) speaking only the
// protocol versions given; it answers no LDAP at all. Stopped with the object.
class TlsOnlyServer {
public:
    TlsOnlyServer(TestDirectory& dir, std::vector<std::string> versionArgs) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::close(probe);
        const auto certDir = dir.Server().CaFile().parent_path();
        std::vector<std::string> args = {"/usr/bin/openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(m_port),
                                         "-cert",
                                         (certDir / "server.pem").string(),
                                         "-key",
                                         (certDir / "server.key").string(),
                                         "-quiet"};
        args.insert(args.end(), versionArgs.begin(), versionArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its input stays open and empty: at an end of input it would close the connection.
        if (::pipe(m_input) != 0) throw std::runtime_error("no pipe");
        posix_spawn_file_actions_adddup2(&actions, m_input[0], 0);
        posix_spawn_file_actions_addclose(&actions, m_input[1]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start openssl s_server");
        posix_spawn_file_actions_destroy(&actions);
        // Ready once it accepts a connection.
        for (int i = 0; i < 100; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("openssl s_server did not listen");
    }
    ~TlsOnlyServer() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_input[0]);
        ::close(m_input[1]);
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    int m_input[2] = {-1, -1};
};

// A session below TLS 1.2 is refused before anything is sent over it; the same server at 1.2
// gets past it (and then answers no LDAP, so the wait for the root DSE meets the limit).
TEST(DirectoryTlsTest, NothingBelowTls12) {
    TestDirectory dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        HRESULT expected;
        const char* cause;
    };
    const Case cases[] = {
        {"TLS 1.1 only",
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         HRESULT_LOGON_FAILURE,
         "below TLS 1.2"},
        {"TLS 1.2", {"-tls1_2"}, HRESULT_TIMEOUT, "root DSE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsOnlyServer server(dir, c.args);
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(1500));
        std::u16string cause;
        const HRESULT hr = WithinWatchdog(
            std::chrono::milliseconds(0),
            [&] {
                ComPtr<IDirectorySearch> search;
                return Open(PathTo(server.Port()), kAdminUser, kAdminPasswordW, search,
                            ADS_SECURE_AUTHENTICATION | ADS_USE_SSL);
            },
            &cause);
        velmoran::directory::SetWaitLimit(std::chrono::milliseconds(0));
        EXPECT_EQ(hr, c.expected) << WideToAnsi(cause);
        EXPECT_NE(WideToAnsi(cause).find(c.cause), std::string::npos) << WideToAnsi(cause);
    }
}

// ---- Paths and names: refused before any connection -------------------------------------

TEST(LdapPathTest, AcceptsHostNamesAddressesPortsAndDns) {
    struct Case {
        std::u16string path;
        std::string host;
        int port;
        std::string dn;
    };
    const Case cases[] = {
        {u"LDAP://exchange01", "exchange01", 0, ""},
        {u"LDAP://mail.corp.example", "mail.corp.example", 0, ""},
        {u"ldap://127.0.0.1:3890", "127.0.0.1", 3890, ""},
        {u"LDAP://[::1]:389", "[::1]", 389, ""},
        {u"LDAP://[fe80::1]", "[fe80::1]", 0, ""},
        {u"LDAP://dc1/dc=corp,dc=example", "dc1", 0, "dc=corp,dc=example"},
        {u"LDAP://dc1:65535/ou=People,dc=x", "dc1", 65535, "ou=People,dc=x"},
        // Filter characters are plain text in a DN: it stays the one base object named.
        {u"LDAP://dc1/dc=x)(uid=*", "dc1", 0, "dc=x)(uid=*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.path));
        const auto parsed = ParseLdapPath(c.path);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->dn, c.dn);
    }
}

TEST(LdapPathTest, BadPathsAreRefusedWithoutConnecting) {
    const std::u16string bad[] = {
        u"",
        u"LDAP://",
        u"LDAP://:389",
        u"HTTP://host",
        u"LDAP://host/../x",
        u"LDAP://h)(uid=*",
        u"LDAP://host name",
        u" LDAP://host",
        u"LDAP://host ",
        u"LDAP://host:0",
        u"LDAP://host:65536",
        u"LDAP://host:99999999999",
        u"LDAP://host:-1",
        u"LDAP://host:",
        u"LDAP://host:38a",
        u"LDAP://-host",
        u"LDAP://host-.corp",
        u"LDAP://a..b",
        u"LDAP://999.1.1.1",
        u"LDAP://[::1",
        u"LDAP://[not-v6]",
        u"LDAP://[::1]x",
        u"LDAP://::1",
        u"LDAP://user@host",
        u"LDAP://host?base",
        u"LDAP://host#x",
        u"LDAP://h\u00e9te",
        u"LDAP://host%2f..",
        u"LDAP://host\\x",
        u"LDAP://host/not a dn",
    };
    for (const auto& path : bad) {
        SCOPED_TRACE(WideToAnsi(path));
        EXPECT_FALSE(ParseLdapPath(path));
        ComPtr<IDirectorySearch> search;
        EXPECT_EQ(Open(path, kAdminUser, kAdminPasswordW, search), E_ADS_BAD_PATHNAME);
        EXPECT_FALSE(search);
    }
}

TEST(LdapPathTest, EmbeddedNulIsRefused) {
    EXPECT_FALSE(ParseLdapPath(std::u16string(u"LDAP://host\0.evil", 17)));
}

TEST(LdapPathTest, FilterValuesAreEscaped) {
    EXPECT_EQ(EscapeFilterValue("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
    EXPECT_EQ(EscapeFilterValue(std::string("x\0y", 3)), "x\\00y");
    EXPECT_EQ(EscapeFilterValue("J\xC3\xBCrgen"), "J\xC3\xBCrgen");
}

// ---- The domain controller locator's LDAP ping ---------------------------------------------

// A NETLOGON_SAM_LOGON_RESPONSE_EX as the locator's documentation lays it out: operation code,
// Sbz, flags, domain GUID, then the names in the compressed form of DNS messages.
std::string NetlogonResponse(std::uint16_t opcode, const std::string& names) {
    std::string bytes;
    bytes += static_cast<char>(opcode & 0xFF);
    bytes += static_cast<char>(opcode >> 8);
    bytes += std::string("\0\0", 2);
    bytes += std::string("\xFD\x11\0\0", 4);  // flags 0x11FD
    bytes += std::string(16, '\x5A');         // domain GUID
    return bytes + names;
}

std::string Label(const std::string& text) {
    return static_cast<char>(text.size()) + text;
}

TEST(LdapPingTest, ReadsTheNamesOfTheExtendedResponseWithTheirCompression) {
    // Forest corp.example.test at offset 24; the domain points to it; the host is dc1 and a
    // pointer; then NetBIOS domain and computer names.
    const std::string forest = Label("corp") + Label("example") + Label("test") + '\0';
    const std::string names = forest + std::string("\xC0\x18", 2) + Label("dc1") +
                              std::string("\xC0\x18", 2) + Label("CORP") + '\0' + Label("DC1") +
                              '\0' + '\0' + std::string("\x05\0\0\0\xFF\xFF\xFF\xFF", 8);
    for (const std::uint16_t opcode : {23, 25}) {
        const auto parsed =
            velmoran::directory::ParseNetlogonResponse(NetlogonResponse(opcode, names));
        ASSERT_TRUE(parsed) << opcode;
        EXPECT_EQ(parsed->flags, 0x11FDu);
        EXPECT_EQ(parsed->dnsForestName, "corp.example.test");
        EXPECT_EQ(parsed->dnsDomainName, "corp.example.test");
        EXPECT_EQ(parsed->dnsHostName, "dc1.corp.example.test");
        EXPECT_EQ(parsed->netbiosDomainName, "CORP");
        EXPECT_EQ(parsed->netbiosComputerName, "DC1");
    }
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case bad[] = {
        {"too short for the fixed part", NetlogonResponse(23, "").substr(0, 20)},
        {"another response", NetlogonResponse(19, names)},
        {"a pointer to itself", NetlogonResponse(23, std::string("\xC0\x18", 2))},
        {"a pointer past the end", NetlogonResponse(23, std::string("\xC0\xF0", 2))},
        {"a label past the end", NetlogonResponse(23, "\x09" + std::string("corp"))},
        {"names cut short", NetlogonResponse(23, forest + forest)},
    };
    for (const Case& c : bad) {
        EXPECT_FALSE(velmoran::directory::ParseNetlogonResponse(c.bytes)) << c.what;
    }
    EXPECT_EQ(velmoran::directory::LdapPingFilter("corp.example.test"),
              "(&(DnsDomain=corp.example.test)(NtVer=\\06\\00\\00\\00))");
    EXPECT_EQ(velmoran::directory::LdapPingFilter("a*(b)"),
              "(&(DnsDomain=a\\2a\\28b\\29)(NtVer=\\06\\00\\00\\00))");
    EXPECT_EQ(velmoran::directory::LdapPingFilter(""), "");
}

TEST(DirectoryBindTest, BadArgumentsFailClearly) {
    ComPtr<IDirectorySearch> search;
    EXPECT_EQ(ADsOpenObject(u"LDAP://host", kAdminUser, kAdminPasswordW, 1, IID_IDirectorySearch,
                            nullptr),
              E_POINTER);
    EXPECT_EQ(ADsOpenObject(nullptr, kAdminUser, kAdminPasswordW, 1, IID_IDirectorySearch,
                            search.PutVoid()),
              E_ADS_BAD_PATHNAME);
    EXPECT_EQ(ADsOpenObject(u"LDAP://host", kAdminUser, kAdminPasswordW, 1,
                            IID_IExchangeManageStore, search.PutVoid()),
              E_NOINTERFACE);
    EXPECT_FALSE(search);
}

// ---- No password in the clear -------------------------------------------------------------

TEST(DirectoryBindTest, ServerWithoutTlsNeverSeesABindOrThePassword) {
    const std::u16string password = u"Pw-That-Must-Stay-Secret";
    for (const auto answer : {PlainListener::Answer::ProtocolError, PlainListener::Answer::Close}) {
        PlainListener listener(answer);
        ComPtr<IDirectorySearch> search;
        const HRESULT hr = Open(PathTo(listener.Port()), kAdminUser, password, search);
        const std::string received = listener.StopAndCollect();
        EXPECT_LT(hr, 0);
        EXPECT_FALSE(search);
        EXPECT_GE(listener.Connections(), 1);  // it did try: the StartTLS request arrived
        EXPECT_EQ(received.find("Pw-That-Must-Stay-Secret"), std::string::npos);
        EXPECT_EQ(received.find("administrator"), std::string::npos);
        // Only the anonymous root DSE read goes before TLS: no bind, nothing of the account.
        const std::vector<int> tags = listener.OperationTags();
        for (const int tag : tags) {
            EXPECT_TRUE(tag == 0x63 || tag == 0x77 || tag == 0x42) << "request " << tag;
        }
        EXPECT_LE(std::count(tags.begin(), tags.end(), 0x63), 1);
    }
}

TEST(DirectoryBindTest, AServerThatRefusesStartTlsOrClosesIsOneThatOffersNoTls) {
    // A real slapd without TLS refuses StartTLS; a listener closes the connection instead.
    velmoran::dirserver::Options options;
    options.tls = false;
    TestDirectory plain(Mailboxes(1), options);
    PlainListener closing(PlainListener::Answer::Close);
    for (const std::u16string& path : {plain.Path(), PathTo(closing.Port())}) {
        SCOPED_TRACE(WideToAnsi(path));
        ComPtr<IDirectorySearch> search;
        EXPECT_LT(Open(path, kAdminUser, kAdminPasswordW, search), 0);
        const std::string cause = WideToAnsi(velmoran::directory::LastErrorText());
        EXPECT_NE(cause.find("StartTLS: the server offers no TLS"), std::string::npos) << cause;
        EXPECT_EQ(cause.find("certificate"), std::string::npos) << cause;
    }
    EXPECT_EQ(plain.Server().CountSimpleBinds(), 0);
}

TEST(DirectoryBindTest, EmptyPasswordSendsNothingAtAll) {
    PlainListener listener(PlainListener::Answer::ProtocolError);
    ComPtr<IDirectorySearch> search;
    EXPECT_LT(Open(PathTo(listener.Port()), kAdminUser, u"", search), 0);
    EXPECT_LT(ADsOpenObject(PathTo(listener.Port()).c_str(), kAdminUser, nullptr,
                            ADS_SECURE_AUTHENTICATION, IID_IDirectorySearch, search.PutVoid()),
              0);
    EXPECT_TRUE(listener.StopAndCollect().empty());
    EXPECT_EQ(listener.Connections(), 0);
}

// ---- Binds against a real directory -------------------------------------------------------

TEST(DirectoryBindTest, NamesBindByTheirFormOneBindPerCall) {
    TestDirectory dir({Mailbox("alice")});
    struct Case {
        std::u16string user;
        std::u16string password;
        bool ok;
        int binds;  // bind operations the server saw for this call
    };
    const Case cases[] = {
        {u"VELMORAN\\administrator", u"Secret-1", true, 1},
        {u"administrator", u"Secret-1", true, 1},
        {u"administrator@velmoran.test", u"Secret-1", true, 1},
        {u"uid=administrator,ou=People,dc=velmoran,dc=test", u"Secret-1", true, 1},
        {u"ADMINISTRATOR", u"Secret-1", true, 1},
        {u"VELMORAN\\administrator", u"wrong", false, 1},
        {u"uid=administrator,ou=People,dc=velmoran,dc=test", u"wrong", false, 1},
        {u"alice", u"Secret-1", false, 1},  // no password at all: refused by the server
        // Not found (or not uniquely) by the one lookup: no bind at all.
        {u"nobody", u"Secret-1", false, 0},
        {u"*", u"Secret-1", false, 0},
        {u"admin*", u"Secret-1", false, 0},
        {u"administrator)(uid=*", u"Secret-1", false, 0},
        {u"x)(|(uid=*", u"Secret-1", false, 0},
        {u"VELMORAN\\", u"Secret-1", false, 0},
        {u"   ", u"Secret-1", false, 0},
        {u"\u7ba1\u7406\u8005", u"Secret-1", false, 0},
        {u"", u"Secret-1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToAnsi(c.user) + " / " + WideToAnsi(c.password));
        const int before = dir.Server().CountBinds();
        ComPtr<IDirectorySearch> search;
        const HRESULT hr = Open(dir.Path(), c.user, c.password, search);
        if (c.ok) {
            EXPECT_EQ(hr, S_OK) << WideToAnsi(velmoran::directory::LastErrorText());
            EXPECT_TRUE(search);
        } else {
            EXPECT_LT(hr, 0);
            EXPECT_FALSE(search);
        }
        EXPECT_EQ(dir.Server().CountBinds() - before, c.binds);
    }
}

TEST(DirectoryBindTest, NoTlsUnreachableOrUntrustedServerFailsWithoutBind) {
    {
        velmoran::dirserver::Options options;
        options.tls = false;
        TestDirectory plain({}, options);
        ComPtr<IDirectorySearch> search;
        EXPECT_LT(Open(plain.Path(), kAdminUser, kAdminPasswordW, search), 0);
        EXPECT_EQ(plain.Server().CountBinds(), 0);
    }
    {
        TestDirectory dir;
        const int port = dir.Server().LdapPort();
        dir.Server().Stop();
        ComPtr<IDirectorySearch> search;
        EXPECT_LT(Open(PathTo(port), kAdminUser, kAdminPasswordW, search), 0);
    }
    {
        TestDirectory dir;
        velmoran::testing::TempDir temp;
        const std::string otherCa = velmoran::testing::MakeUnrelatedCa(temp.Path().string());
        ::setenv("LDAPTLS_CACERT", otherCa.c_str(), 1);
        ComPtr<IDirectorySearch> search;
        EXPECT_LT(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), 0);
        EXPECT_LT(Open(dir.Path(), kAdminUser, kAdminPasswordW, search,
                       ADS_SECURE_AUTHENTICATION | ADS_USE_SSL),
                  0);
        EXPECT_EQ(dir.Server().CountBinds(), 0);
        ::setenv("LDAPTLS_CACERT", dir.Server().CaFile().c_str(), 1);
        EXPECT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    }
}

TEST(DirectoryBindTest, LdapsAndServerThatRefusesPlainBinds) {
    velmoran::dirserver::Options options;
    options.refusePlainBind = true;
    TestDirectory dir({}, options);
    ComPtr<IDirectorySearch> search;
    EXPECT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    const std::u16string ldaps = PathTo(dir.Server().LdapsPort());
    EXPECT_EQ(
        Open(ldaps, kAdminUser, kAdminPasswordW, search, ADS_SECURE_AUTHENTICATION | ADS_USE_SSL),
        S_OK);
    EXPECT_LT(Open(ldaps, kAdminUser, u"wrong", search, ADS_SECURE_AUTHENTICATION | ADS_USE_SSL),
              0);
}

// Each request goes out when it is written: with Nagle's algorithm the first one after the TLS
// handshake waits for the server's delayed acknowledgement (about 40 ms a connection).
TEST(DirectoryBindTest, ConnectionsSendWithoutNaglesDelay) {
    TestDirectory dir;
    struct Case {
        std::u16string path;
        DWORD flags;
    };
    const Case cases[] = {
        {dir.Path(), ADS_SECURE_AUTHENTICATION},
        {PathTo(dir.Server().LdapsPort()), ADS_SECURE_AUTHENTICATION | ADS_USE_SSL},
    };
    for (const auto& [path, flags] : cases) {
        ComPtr<IDirectorySearch> search;
        ASSERT_EQ(Open(path, kAdminUser, kAdminPasswordW, search, flags), S_OK) << WideToAnsi(path);
        LDAP* ld = velmoran::directory::detail::ConnectionOf(search.Get());
        ASSERT_NE(ld, nullptr);
        int fd = -1;
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_DESC, &fd), LDAP_OPT_SUCCESS);
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0) << WideToAnsi(path);
    }
}

// A directory that says it is Active Directory takes Kerberos only: the tests of its sign-in
// (every name form, a DN included, and no simple bind) are with the KDC's, in tests/kerberos.

// ---- Searches ----------------------------------------------------------------------------

TEST(DirectorySearchTest, PagingBringsEveryRowPastTheSizeLimit) {
    TestDirectory dir(Mailboxes(2500));
    ComPtr<IDirectorySearch> search;
    ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    const Rows paged =
        ReadAll(search.Get(), {IntPref(ADS_SEARCHPREF_SEARCH_SCOPE, ADS_SCOPE_SUBTREE),
                               IntPref(ADS_SEARCHPREF_PAGESIZE, 100000000)});
    ASSERT_EQ(paged.cns.size(), 2500u);
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(paged.cns[i], AnsiToWide("user" + std::to_string(i)));
    const Rows small = ReadAll(search.Get(), {IntPref(ADS_SEARCHPREF_PAGESIZE, 7)});
    EXPECT_EQ(small.cns.size(), 2500u);
    // Preferences hold for the object's later searches; a fresh object searches unpaged.
    ComPtr<IDirectorySearch> unpagedSearch;
    ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, unpagedSearch), S_OK);
    const Rows unpaged =
        ReadAll(unpagedSearch.Get(), {IntPref(ADS_SEARCHPREF_SEARCH_SCOPE, ADS_SCOPE_SUBTREE)});
    EXPECT_EQ(unpaged.cns.size(), 1000u);
}

TEST(DirectorySearchTest, ColumnsCarryTypesAndTextBeyondLatin1) {
    Recipient wide = Mailbox("wide");
    wide.cn = WideToAnsi(u"\u7ba1\u7406 \U0001F600 \u0141\u00f3d\u017a");
    wide.legacyExchangeDN = WideToAnsi(u"/o=\u0412\u0435\u043b/cn=\u65e5\u672c");
    wide.hidden = false;
    Recipient hidden = Mailbox("hidden");
    hidden.hidden = true;
    TestDirectory dir({wide, hidden});
    ComPtr<IDirectorySearch> search;
    ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    LPCWSTR attrs[] = {u"cn", u"legacyExchangeDN", u"msExchHideFromAddressLists"};
    ADS_SEARCH_HANDLE handle = nullptr;
    ASSERT_EQ(search->ExecuteSearch(u"(mailNickname=*)", attrs, 3, &handle), S_OK);
    ASSERT_EQ(search->GetFirstRow(handle), S_OK);
    ADS_SEARCH_COLUMN column;
    ASSERT_EQ(search->GetColumn(handle, u"cn", &column), S_OK);
    EXPECT_EQ(column.dwADsType, ADSTYPE_CASE_IGNORE_STRING);
    EXPECT_EQ(std::u16string(column.pADsValues[0].CaseIgnoreString),
              u"\u7ba1\u7406 \U0001F600 \u0141\u00f3d\u017a");
    EXPECT_EQ(search->FreeColumn(&column), S_OK);
    ASSERT_EQ(search->GetColumn(handle, u"LEGACYEXCHANGEDN", &column), S_OK);
    EXPECT_EQ(std::u16string(column.pADsValues[0].CaseIgnoreString),
              u"/o=\u0412\u0435\u043b/cn=\u65e5\u672c");
    EXPECT_EQ(search->FreeColumn(&column), S_OK);
    ASSERT_EQ(search->GetColumn(handle, u"msExchHideFromAddressLists", &column), S_OK);
    EXPECT_EQ(column.dwADsType, ADSTYPE_BOOLEAN);
    EXPECT_EQ(column.pADsValues[0].Boolean, 0);
    EXPECT_EQ(search->FreeColumn(&column), S_OK);
    EXPECT_EQ(search->GetColumn(handle, u"sn", &column), E_ADS_COLUMN_NOT_SET);
    EXPECT_EQ(search->FreeColumn(&column), E_ADS_BAD_PARAMETER);
    ASSERT_EQ(search->GetNextRow(handle), S_OK);
    ASSERT_EQ(search->GetColumn(handle, u"msExchHideFromAddressLists", &column), S_OK);
    EXPECT_EQ(column.pADsValues[0].Boolean, 1);
    EXPECT_EQ(search->FreeColumn(&column), S_OK);
    EXPECT_EQ(search->GetNextRow(handle), S_ADS_NOMORE_ROWS);
    EXPECT_EQ(search->GetNextRow(handle), S_ADS_NOMORE_ROWS);
    EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
    EXPECT_EQ(search->CloseSearchHandle(handle), E_ADS_BAD_PARAMETER);
    EXPECT_EQ(search->GetNextRow(handle), E_ADS_BAD_PARAMETER);
}

// A row is decoded once for all its columns: in whatever order, case and repetition they are
// asked for, each answers its own values, and the next row answers its own.
TEST(DirectorySearchTest, ColumnsAnswerInAnyOrderCaseOrRepetition) {
    Recipient first = Mailbox("first");
    first.mail = "first@velmoran.test";
    first.recipientTypeDetails = "2147483648";
    first.hidden = true;
    TestDirectory dir({first, Mailbox("second")});
    ComPtr<IDirectorySearch> search;
    ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    LPCWSTR attrs[] = {u"cn", u"mail", u"msExchRecipientTypeDetails",
                       u"msExchHideFromAddressLists"};
    ADS_SEARCH_HANDLE handle = nullptr;
    ASSERT_EQ(search->ExecuteSearch(u"(mailNickname=*)", attrs, 4, &handle), S_OK);
    // The column's single value as text, or nothing when the row has no such column.
    const auto read = [&](LPCWSTR name) -> std::optional<std::u16string> {
        ADS_SEARCH_COLUMN column;
        const HRESULT hr = search->GetColumn(handle, name, &column);
        if (hr == E_ADS_COLUMN_NOT_SET) return std::nullopt;
        EXPECT_EQ(hr, S_OK) << WideToAnsi(name);
        if (hr != S_OK) return u"failed";
        EXPECT_EQ(column.dwNumValues, 1u);
        const ADSVALUE& value = column.pADsValues[0];
        std::u16string text = value.dwType == ADSTYPE_BOOLEAN ? (value.Boolean ? u"TRUE" : u"FALSE")
                              : value.dwType == ADSTYPE_INTEGER
                                  ? AnsiToWide(std::to_string(value.Integer))
                                  : std::u16string(value.CaseIgnoreString);
        EXPECT_EQ(search->FreeColumn(&column), S_OK);
        return text;
    };
    struct Case {
        LPCWSTR name;
        std::optional<std::u16string> first;
        std::optional<std::u16string> second;
    };
    const Case cases[] = {
        {u"msExchHideFromAddressLists", u"TRUE", std::nullopt},
        {u"MAIL", u"first@velmoran.test", std::nullopt},
        {u"cn", u"first", u"second"},
        {u"msexchrecipienttypedetails", u"2147483648", std::nullopt},
        {u"CN", u"first", u"second"},
        {u"sn", std::nullopt, std::nullopt},
        {u"c\u00f1", std::nullopt, std::nullopt},
    };
    ASSERT_EQ(search->GetFirstRow(handle), S_OK);
    for (const Case& c : cases) EXPECT_EQ(read(c.name), c.first) << WideToAnsi(c.name);
    ASSERT_EQ(search->GetNextRow(handle), S_OK);
    for (const Case& c : cases) EXPECT_EQ(read(c.name), c.second) << WideToAnsi(c.name);
    ADS_SEARCH_COLUMN column;
    EXPECT_EQ(search->GetColumn(handle, u"", &column), E_ADS_BAD_PARAMETER);
    EXPECT_EQ(search->GetNextRow(handle), S_ADS_NOMORE_ROWS);
    EXPECT_EQ(search->GetColumn(handle, u"cn", &column), E_ADS_COLUMN_NOT_SET);
    EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
}

TEST(DirectorySearchTest, PreferencesAndBadFiltersAreReported) {
    TestDirectory dir({Mailbox("a")});
    ComPtr<IDirectorySearch> search;
    ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    ADS_SEARCHPREF_INFO prefs[3] = {IntPref(ADS_SEARCHPREF_TIMEOUT, 120),
                                    IntPref(ADS_SEARCHPREF_SORT_ON, 1),
                                    IntPref(ADS_SEARCHPREF_SEARCH_SCOPE, 9)};
    EXPECT_EQ(search->SetSearchPreference(prefs, 3), S_ADS_ERRORSOCCURRED);
    EXPECT_EQ(prefs[0].dwStatus, ADS_STATUS_S_OK);
    EXPECT_EQ(prefs[1].dwStatus, ADS_STATUS_INVALID_SEARCHPREF);
    EXPECT_EQ(prefs[2].dwStatus, ADS_STATUS_INVALID_SEARCHPREFVALUE);
    LPCWSTR attrs[] = {u"cn"};
    ADS_SEARCH_HANDLE handle = nullptr;
    EXPECT_LT(search->ExecuteSearch(u"(&(cn=a)", attrs, 1, &handle), 0);
    EXPECT_EQ(handle, nullptr);
    // An unknown attribute in a filter is no error: the row simply does not match.
    ASSERT_EQ(search->ExecuteSearch(u"(noSuchAttribute=1)", attrs, 1, &handle), S_OK);
    EXPECT_NE(search->GetFirstRow(handle), S_OK);
    EXPECT_EQ(search->CloseSearchHandle(handle), S_OK);
}

// A frozen server and a dead one: the row loop ends with the rows it has, after a bounded
// number of failed reads.
TEST(DirectorySearchTest, RowLoopEndsWhenTheServerFreezesOrDies) {
    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "dies" : "freezes");
        TestDirectory dir(Mailboxes(300));
        ComPtr<IDirectorySearch> search;
        ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
        const Rows rows =
            ReadAll(search.Get(),
                    {IntPref(ADS_SEARCHPREF_TIMEOUT, 1), IntPref(ADS_SEARCHPREF_PAGESIZE, 10)},
                    u"(&(mailnickname=*)(objectCategory=person))", [&](int row) {
                        if (row != 3) return;
                        if (dies)
                            dir.Server().Stop();
                        else
                            dir.Server().Pause();
                    });
        EXPECT_GE(rows.cns.size(), 3u);
        EXPECT_LT(rows.cns.size(), 300u);
        // Every row read plus at most three failed reads.
        EXPECT_LE(rows.nextCalls, static_cast<int>(rows.cns.size()) + 3);
        dir.Server().Resume();
    }
}

// The time limit bounds each wait for the server, not the whole search: a caller that pauses
// longer than the limit between rows (a paused scan) still gets every row.
TEST(DirectorySearchTest, ACallerSlowerThanTheTimeLimitLosesNoRow) {
    TestDirectory dir(Mailboxes(40));
    ComPtr<IDirectorySearch> search;
    ASSERT_EQ(Open(dir.Path(), kAdminUser, kAdminPasswordW, search), S_OK);
    const Rows rows = ReadAll(
        search.Get(), {IntPref(ADS_SEARCHPREF_TIMEOUT, 1), IntPref(ADS_SEARCHPREF_PAGESIZE, 10)},
        u"(&(mailnickname=*)(objectCategory=person))", [](int row) {
            if (row == 3 || row == 25) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
        });
    EXPECT_EQ(rows.cns.size(), 40u);
}

}  // namespace

namespace {

bool ProcessAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

TEST(DirServerTest, ServerProcessEndsWithTheObjectAndStopIsIdempotent) {
    pid_t pid = -1;
    {
        velmoran::dirserver::DirServer server{velmoran::dirserver::Options{}};
        pid = server.Pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(ProcessAlive(pid));
        EXPECT_GT(server.LdapsPort(), 0);
        EXPECT_TRUE(std::filesystem::exists(server.CaFile()));
    }
    EXPECT_FALSE(ProcessAlive(pid));
    velmoran::dirserver::DirServer server{velmoran::dirserver::Options{}};
    server.Stop();
    EXPECT_EQ(server.Pid(), -1);
    server.Stop();
}

TEST(DirServerTest, BadDataIsAClearError) {
    velmoran::dirserver::Options options;
    options.ldif =
        "dn: uid=x,ou=Nowhere,dc=other,dc=test\nobjectClass: velmoranRecipient\nuid: x\n\n";
    try {
        velmoran::dirserver::DirServer server(options);
        ADD_FAILURE() << "started with data outside its suffix";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("slapadd"), std::string::npos) << e.what();
    }
}

}  // namespace
