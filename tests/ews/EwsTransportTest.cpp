// The EWS transport against the real Exchange emulator over HTTPS on 127.0.0.1: the scan's
// calls (OpenMailbox, RootFolder, Subfolders) for each kind of mailbox, the server's failures
// and throttling, impersonation refused, Basic and Negotiate (against a real KDC), a
// certificate for another host, the work-ahead list and a stop while requests are in flight.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/ews/EwsTransport.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/messaging/Transport.h"
#include "tests/support/ProcessCounts.h"
#include "tests/support/TempDir.h"
#include "tests/support/exchange/TestExchange.h"
#include "tests/support/kdc/TestKdc.h"

namespace velmoran::ews {
namespace {

using messaging::LogonCredential;
using messaging::MailboxConnection;
using messaging::ServerConnection;
using velmoran::testing::ExchangeEnvironment;
using velmoran::testing::ExchangeOptions;
using velmoran::testing::TestExchange;
using velmoran::testing::TestKdc;
namespace limits = velmoran::ews::testing;

constexpr const char* kAdmin = "administrator";

std::string Dn(const std::string& cn) {
    return "/o=Velmoran/ou=Exchange Administrative Group (FYDIBOHF23SPDLT)/cn=Recipients/cn=" + cn;
}

std::string RandomPassword() {
    std::random_device rd;
    return "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// The organisation: the administrator, one mailbox of each kind, `bulk` plain ones, and
// "wide", an OST user whose root holds `wide` folders before its Top of Information Store.
std::filesystem::path MakeDatabase(const std::filesystem::path& dir, int bulk = 0, int wide = 0) {
    using namespace messaging;
    std::string error;
    const std::filesystem::path file = dir / "exchange.sqlite";
    auto b = ServerBuilder::Create(file, "EXCH01", error);
    if (!b) throw std::runtime_error(error);
    const auto add = [&](const std::string& cn, MailboxSwitches switches, int ost) {
        const std::int64_t box = b->AddMailbox(Dn(cn), cn, "User " + cn, switches);
        const std::int64_t root = b->RootFolder(box);
        b->AddFolder(box, root, "Finder");
        if (ost >= 0) {
            b->AddFolder(box, root, "Top of Information Store",
                         ost ? std::optional<std::string>(std::string("\x01\x00\xFE", 3) + cn)
                             : std::nullopt);
        }
    };
    add(kAdmin, {}, 1);
    b->AddAdministrator(kAdmin);
    add("ann", {}, 1);
    add("bob", {}, 0);
    add("carl", {true, false, false}, 1);
    add("dora", {false, true, false}, 1);
    add("emil", {false, false, true}, 1);
    add("fay", {}, -1);
    for (int i = 0; i < bulk; ++i) add("user" + std::to_string(i), {}, i % 3 == 0 ? 0 : 1);
    if (wide > 0) {
        const std::int64_t box = b->AddMailbox(Dn("wide"), "wide", "User wide", {});
        const std::int64_t root = b->RootFolder(box);
        for (int i = 0; i < wide; ++i) b->AddFolder(box, root, "Folder " + std::to_string(i));
        b->AddFolder(box, root, "Top of Information Store", std::string("OST-wide"));
    }
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

// The work-ahead list of `dns` as a directory without addresses gives it.
std::vector<messaging::MailboxName> Names(const std::vector<std::string>& dns) {
    std::vector<messaging::MailboxName> out;
    for (const std::string& dn : dns) out.push_back({dn, {}});
    return out;
}

// The work-ahead list of `cns` with each one's address, as the directory gives it.
std::vector<messaging::MailboxName> Addressed(const std::vector<std::string>& cns) {
    std::vector<messaging::MailboxName> out;
    for (const std::string& cn : cns) out.push_back({Dn(cn), cn + "@velmoran.test"});
    return out;
}

// What the scan would file the mailbox as.
std::string Describe(ServerConnection& server, const std::string& dn) {
    std::shared_ptr<MailboxConnection> box;
    if (FAILED(server.OpenMailbox(dn, true, box)) || !box) return "Login failed";
    std::string root;
    if (FAILED(box->RootFolder(root))) return "Failed to get Root Container";
    std::vector<messaging::FolderEntry> folders;
    if (FAILED(box->Subfolders(root, folders))) return "Failed to get Hierarchy Table";
    std::string names;
    for (const auto& f : folders) {
        names += f.displayName + (f.hasSubfolders ? "+" : "") + ";";
        if (f.displayName == "Top of Information Store")
            return (f.ostId ? "OST " + *f.ostId : std::string("Non-OST")) + " [" + names + "]";
    }
    return "no Top [" + names + "]";
}

struct Logon {
    HRESULT hr = E_FAIL;
    std::shared_ptr<ServerConnection> server;
    std::string error;
};

Logon LogOn(std::shared_ptr<const LogonCredential> credential) {
    RegisterEwsTransport();
    messaging::LogonCredentialScope scope(std::move(credential));
    Logon out;
    out.hr = messaging::LogonToServer("localhost", kAdmin, out.server);
    out.error = messaging::LastTransportError();
    return out;
}

std::shared_ptr<LogonCredential> Basic(const std::string& password) {
    auto c = std::make_shared<LogonCredential>();
    c->user = std::string("VELMORAN\\") + kAdmin;
    c->password = Secret(password);
    return c;
}

class EwsTransport : public ::testing::Test {
protected:
    void SetUp() override {
        limits::SetRequestTimeout(std::chrono::seconds(30));
        limits::SetServerWaits(std::chrono::minutes(5), 8);
        unsetenv("VELMORAN_EWS_IN_FLIGHT");
        m_password = RandomPassword();
    }

    // An emulator on the organisation with the administrator's Basic password.
    void Start(ExchangeOptions options = {}, int bulk = 0, int wide = 0) {
        options.database = MakeDatabase(m_dir.Path(), bulk, wide);
        if (options.keytab.empty()) options.basicPasswords[kAdmin] = m_password;
        m_exchange = std::make_unique<TestExchange>(std::move(options));
        m_env = std::make_unique<ExchangeEnvironment>(*m_exchange);
    }

    void TearDown() override {
        m_env.reset();
        m_exchange.reset();
    }

    // A cause names the Exchange server's address that was contacted, not the host as typed.
    bool NamesServer(const std::string& why) const {
        return why.rfind(m_exchange->BaseUrl() + "/", 0) == 0;
    }

    std::size_t CountLog(const std::string& part) const {
        const auto log = m_exchange->RequestLog();
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    velmoran::testing::TempDir m_dir;
    std::string m_password;
    std::unique_ptr<TestExchange> m_exchange;
    std::unique_ptr<ExchangeEnvironment> m_env;
};

const std::vector<std::pair<std::string, std::string>> kExpected = {
    {"ann", std::string("OST \x01\x00\xFE", 7) + "ann [Finder;Top of Information Store;]"},
    {"bob", "Non-OST [Finder;Top of Information Store;]"},
    {"carl", "Login failed"},
    {"dora", "Failed to get Root Container"},
    {"emil", "Failed to get Hierarchy Table"},
    {"fay", "no Top [Finder;]"},
    {"nobody", "Login failed"},
};

TEST_F(EwsTransport, EachKindOfMailboxOverBasic) {
    Start();
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error << m_exchange->Output();
    ServerConnection& server = *logon.server;
    EXPECT_EQ(server.ServerName(), "localhost");
    for (const auto& [cn, expected] : kExpected)
        EXPECT_EQ(Describe(server, Dn(cn)), expected) << cn;

    // A failure says which server and why; the password is nowhere in it.
    std::shared_ptr<MailboxConnection> box;
    EXPECT_EQ(server.OpenMailbox(Dn("nobody"), true, box), MAPI_E_NOT_FOUND);
    const std::string why = messaging::LastTransportError();
    EXPECT_EQ(why.rfind(m_exchange->BaseUrl() + "/autodiscover/autodiscover.xml: ", 0), 0u) << why;
    EXPECT_EQ(why.find(m_password), std::string::npos);
    EXPECT_EQ(server.OpenMailbox(Dn("carl"), true, box), MAPI_E_NO_ACCESS);
    // Another's mailbox without the administrative right is not even asked for.
    EXPECT_EQ(server.OpenMailbox(Dn("ann"), false, box), MAPI_E_NO_ACCESS);

    // The own store: listed as the default, its root's subfolders through GetFolder/FindFolder.
    std::vector<messaging::StoreListing> stores;
    ASSERT_EQ(server.StoreList(stores), S_OK);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_TRUE(stores[0].own && stores[0].isDefault);
    ASSERT_EQ(server.OpenMailbox(stores[0].mailbox.legacyDn, false, box), S_OK);
    std::string root;
    ASSERT_EQ(box->RootFolder(root), S_OK);
    std::vector<messaging::FolderEntry> folders;
    ASSERT_EQ(box->Subfolders(root, folders), S_OK);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1].displayName, "Top of Information Store");
    EXPECT_TRUE(folders[1].ostId);
    messaging::FolderEntry top;
    EXPECT_EQ(box->Folder(folders[1].id, top), S_OK);
    EXPECT_EQ(top.displayName, "Top of Information Store");

    // Every request after the first (the anonymous one that learns the schemes) carried
    // credentials.
    EXPECT_EQ(CountLog("auth=no"), 1u);
}

TEST_F(EwsTransport, LogonFailures) {
    Start();
    {
        Logon wrong = LogOn(Basic("not-" + m_password));
        EXPECT_EQ(wrong.hr, MAPI_E_LOGON_FAILED);
        EXPECT_FALSE(wrong.server);
        EXPECT_EQ(wrong.error.rfind(m_exchange->BaseUrl() + "/EWS/Exchange.asmx: ", 0), 0u)
            << wrong.error;
        EXPECT_NE(wrong.error.find("401"), std::string::npos) << wrong.error;
        EXPECT_EQ(wrong.error.find(m_password), std::string::npos);
    }
    {
        Logon none = LogOn(nullptr);
        EXPECT_EQ(none.hr, MAPI_E_LOGON_FAILED);
        EXPECT_FALSE(none.server);
    }
    {
        // No server at the address.
        const int port = m_exchange->Port();
        m_env.reset();
        m_exchange->Stop();
        setenv("VELMORAN_EXCHANGE_URL", ("https://localhost:" + std::to_string(port)).c_str(), 1);
        Logon down = LogOn(Basic(m_password));
        unsetenv("VELMORAN_EXCHANGE_URL");
        EXPECT_EQ(down.hr, MAPI_E_NETWORK_ERROR);
        EXPECT_FALSE(down.server);
        EXPECT_EQ(down.error.rfind(
                      "https://localhost:" + std::to_string(port) + "/EWS/Exchange.asmx: ", 0),
                  0u)
            << down.error;
    }
    {
        setenv("VELMORAN_EXCHANGE_URL", "http://localhost:1", 1);
        Logon plain = LogOn(Basic(m_password));
        unsetenv("VELMORAN_EXCHANGE_URL");
        EXPECT_EQ(plain.hr, MAPI_E_NETWORK_ERROR);
        EXPECT_NE(plain.error.find("https"), std::string::npos) << plain.error;
    }
}

TEST_F(EwsTransport, ServesHostsByTheOneHostRule) {
    RegisterEwsTransport();
    std::shared_ptr<ServerConnection> out;
    for (const char* bad :
         {"", "exch 01", "exch01:0", "exch01:99999", "exch01:x", "a/b", "-x.test"}) {
        messaging::LogonCredentialScope scope(nullptr);
        EXPECT_EQ(messaging::LogonToServer(bad, kAdmin, out), MAPI_E_NETWORK_ERROR) << bad;
        EXPECT_NE(messaging::LastTransportError().find("no Exchange transport"), std::string::npos)
            << bad;
    }
}

TEST_F(EwsTransport, ACertificateForAnotherHostFailsBeforeAnyCredentialIsSent) {
    ExchangeOptions options;
    options.certificateNames = {"exch99.example.test"};
    Start(std::move(options));
    Logon logon = LogOn(Basic(m_password));
    EXPECT_EQ(logon.hr, MAPI_E_NETWORK_ERROR);
    EXPECT_FALSE(logon.server);
    EXPECT_TRUE(NamesServer(logon.error)) << logon.error;
    // The handshake failed: not one request reached the server.
    EXPECT_EQ(CountLog("auth=yes"), 0u);
    EXPECT_EQ(m_exchange->RequestLog().size(), 0u);
}

TEST_F(EwsTransport, ImpersonationRefusedOnceMeansDelegateAccessForTheRest) {
    ExchangeOptions options;
    options.denyImpersonation = true;
    Start(std::move(options));
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    for (const auto& [cn, expected] : kExpected)
        EXPECT_EQ(Describe(*logon.server, Dn(cn)), expected) << cn;
    // One request refused (the first mailbox's, as a SOAP fault), then one FindFolder per
    // mailbox the server knows, each by delegate access.
    const auto log = m_exchange->RequestLog();
    EXPECT_EQ(CountLog(" 500 "), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(CountLog(" FindFolder auth=yes 200 "), 6u) << ::testing::PrintToString(log);
}

// The 401's challenges as servers write them: the scheme follows the rule whatever the
// layout (Negotiate, NTLM, Basic, the strongest the logon can use), and the cause of a failed
// logon names the scheme it tried.
TEST_F(EwsTransport, ChallengesAsHttpWritesThem) {
    struct Case {
        std::vector<std::string> headers;
        HRESULT logon;
        const char* why;  // a word of the refusal
    };
    // This emulator checks Basic answers only: a logon that chooses NTLM fails, and says so.
    const std::vector<Case> cases = {
        {{"Basic realm=\"corp\", Negotiate"}, S_OK, ""},
        {{"Negotiate", "Basic realm=\"corp\""}, S_OK, ""},
        {{"Negotiate"}, MAPI_E_LOGON_FAILED, "Kerberos"},
        {{"Basic realm=\"corp\"", "NTLM, negotiate"}, MAPI_E_LOGON_FAILED, "NTLM"},
        {{"NTLM"}, MAPI_E_LOGON_FAILED, "NTLM"},
        {{"Digest realm=\"corp\""}, MAPI_E_LOGON_FAILED, "offers Digest"},
        {{"Basic realm=\"corp, Negotiate\", charset=\"UTF-8\""}, S_OK, ""},
        {{"Bearer realm=\"x\", error=\"invalid_token\", basic realm=corp"}, S_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.headers));
        ExchangeOptions options;
        options.challengeHeaders = c.headers;
        Start(std::move(options));
        Logon logon = LogOn(Basic(m_password));
        EXPECT_EQ(logon.hr, c.logon) << logon.error;
        EXPECT_NE(logon.error.find(c.why), std::string::npos) << logon.error;
        EXPECT_EQ(logon.error.find(m_password), std::string::npos);
        if (c.logon == S_OK) {
            EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
        } else if (std::string_view(c.why) != "NTLM") {
            // The anonymous request and nothing after it: no credential went out.
            EXPECT_EQ(CountLog("auth=yes"), 0u);
            EXPECT_EQ(m_exchange->RequestLog().size(), 1u);
        }
        logon.server.reset();
        TearDown();
    }
}

// Impersonation refused in each documented way, for some mailboxes or for the account: every
// mailbox is filed as when impersonation is allowed, the refused ones asked again by delegate
// access, and only the account-wide refusal makes delegate access first for the rest.
TEST_F(EwsTransport, ImpersonationRefusedAnyWayIsAskedAgainByDelegateAccess) {
    const std::vector<std::string> known = {"ann", "bob", "carl", "dora", "emil", "fay"};
    struct Case {
        std::string code;
        std::vector<std::string> refusedFor;  // empty: every mailbox
        // Per known mailbox: FindFolder requests by impersonation and by delegate access.
        std::function<std::pair<std::size_t, std::size_t>(const std::string& cn)> requests;
    };
    // carl's mailbox is not the account's to open: impersonating him is refused as well, and
    // delegate access is denied, so he is asked both ways and filed "Login failed".
    const auto perMailbox = [](const std::string& cn) {
        const bool refused = cn == "ann" || cn == "dora" || cn == "carl";
        return std::pair<std::size_t, std::size_t>{1, refused ? 1 : 0};
    };
    // Refused for the first three in a row (any of the codes): delegate access first after.
    const auto everyMailbox = [](const std::string& cn) {
        const bool tried = cn == "ann" || cn == "bob" || cn == "carl";
        return std::pair<std::size_t, std::size_t>{tried ? 1 : 0, 1};
    };
    const auto accountWide = [](const std::string& cn) {
        return cn == "ann" ? std::pair<std::size_t, std::size_t>{1, 1}
                           : std::pair<std::size_t, std::size_t>{0, 1};
    };
    const std::vector<Case> cases = {
        {"ErrorImpersonateUserDenied", {"ann@velmoran.test", Dn("dora")}, perMailbox},
        {"ErrorImpersonationFailed", {"ann@velmoran.test", Dn("dora")}, perMailbox},
        {"ErrorImpersonationDenied",
         {"ann@velmoran.test", Dn("dora")},
         [](const std::string& cn) {
             // Refused for ann as for the account: delegate access first from then on.
             return cn == "ann" ? std::pair<std::size_t, std::size_t>{1, 1}
                                : std::pair<std::size_t, std::size_t>{0, 1};
         }},
        {"ErrorImpersonateUserDenied", {}, everyMailbox},
        {"ErrorImpersonationFailed", {}, everyMailbox},
        {"ErrorImpersonationDenied", {}, accountWide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + (c.refusedFor.empty() ? " for every mailbox" : " for ann and dora"));
        ExchangeOptions options;
        options.impersonationRefusalCode = c.code;
        options.impersonationRefusedFor = c.refusedFor;
        Start(std::move(options));
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        for (const auto& [cn, expected] : kExpected)
            EXPECT_EQ(Describe(*logon.server, Dn(cn)), expected) << cn;
        const auto log = m_exchange->RequestLog();
        for (const std::string& cn : known) {
            const std::string box = " mailbox=" + cn + "@velmoran.test access=";
            const auto [impersonated, delegated] = c.requests(cn);
            EXPECT_EQ(CountLog(box + "impersonate"), impersonated)
                << cn << ::testing::PrintToString(log);
            EXPECT_EQ(CountLog(box + "delegate"), delegated) << cn << ::testing::PrintToString(log);
        }
        logon.server.reset();
        TearDown();
    }
}

// A root with more children than the server answers at once is read page by page, whole and
// in the server's order, through the work-ahead and an open of its own.
TEST_F(EwsTransport, ARootOfManyChildrenIsReadWhole) {
    ExchangeOptions options;
    options.folderPageSize = 250;
    Start(std::move(options), 0, 600);
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    std::vector<messaging::MailboxName> listed = {{Dn("wide"), "wide@velmoran.test"}};
    logon.server->WorkAhead(listed);
    for (int pass = 0; pass < 2; ++pass) {  // listed, then opened on its own
        SCOPED_TRACE(pass);
        std::shared_ptr<MailboxConnection> box;
        ASSERT_EQ(logon.server->OpenMailbox(Dn("wide"), true, box), S_OK)
            << messaging::LastTransportError();
        std::string root;
        ASSERT_EQ(box->RootFolder(root), S_OK);
        std::vector<messaging::FolderEntry> folders;
        ASSERT_EQ(box->Subfolders(root, folders), S_OK) << messaging::LastTransportError();
        ASSERT_EQ(folders.size(), 601u);
        for (std::size_t i = 0; i < 600; ++i)
            EXPECT_EQ(folders[i].displayName, "Folder " + std::to_string(i));
        EXPECT_EQ(folders[600].displayName, "Top of Information Store");
        EXPECT_EQ(folders[600].ostId, std::optional<std::string>("OST-wide"));
    }
    // Three pages each time.
    EXPECT_EQ(CountLog("FindFolder auth=yes 200 mailbox=wide@velmoran.test"), 6u)
        << ::testing::PrintToString(m_exchange->RequestLog());
}

// The server gone after some mailboxes: the next open finds no server (and the account's own
// root unanswered too), and the session is over for it and for every open after; the cause
// names the server's address.
TEST_F(EwsTransport, AServerGoneEndsTheSessionWithoutAskingAgain) {
    ExchangeOptions options;
    options.vanishAfter = 6;  // the logon's two requests, then ann's and bob's two each
    Start(std::move(options));
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
    EXPECT_EQ(Describe(*logon.server, Dn("bob")), kExpected[1].second);
    for (const char* cn : {"carl", "dora", "emil"}) {
        SCOPED_TRACE(cn);
        std::shared_ptr<MailboxConnection> box;
        EXPECT_EQ(logon.server->OpenMailbox(Dn(cn), true, box), MAPI_E_END_OF_SESSION);
        EXPECT_TRUE(NamesServer(messaging::LastTransportError()))
            << messaging::LastTransportError();
    }
}

// Answers as another server writes them: a SearchFolder among the root's children (kept in
// the server's order, the Top row still found), property tags in lower-case hex.
TEST_F(EwsTransport, AnswersAsAnotherServerWritesThem) {
    struct Case {
        const char* what;
        std::function<void(ExchangeOptions&)> set;
        std::string ann;
    };
    const std::string ost = std::string("OST \x01\x00\xFE", 7) + "ann ";
    const std::vector<Case> cases = {
        {"a search folder in the root", [](ExchangeOptions& o) { o.searchFolderInRoot = true; },
         ost + "[Finder;Reminders;Top of Information Store;]"},
        {"lower-case tags", [](ExchangeOptions& o) { o.lowerCaseHexTags = true; },
         kExpected[0].second},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExchangeOptions options;
        c.set(options);
        Start(std::move(options));
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        EXPECT_EQ(Describe(*logon.server, Dn("ann")), c.ann);
        EXPECT_EQ(Describe(*logon.server, Dn("bob")).rfind("Non-OST [", 0), 0u);
        logon.server.reset();
        TearDown();
    }
}

// The server's failures and throttling: each case gives the logon's answer and ann's and
// bob's, never a crash or a hang.
TEST_F(EwsTransport, ServerFailuresAndThrottling) {
    struct Case {
        const char* what;
        std::function<void(ExchangeOptions&)> set;
        std::chrono::milliseconds timeout;
        HRESULT logon;
        std::string ann;  // empty: either answer (the switch hits requests by count)
        std::string bob;
    };
    const std::string annOk = kExpected[0].second;
    const std::string bobOk = kExpected[1].second;
    const std::vector<Case> cases = {
        {"busy, then served",
         [](ExchangeOptions& o) {
             o.busy = 3;
             o.busyBackOffMs = 50;
         },
         std::chrono::seconds(30), S_OK, annOk, bobOk},
        {"busy past the bound",
         [](ExchangeOptions& o) {
             o.busy = 100;
             o.busyBackOffMs = 10;
         },
         std::chrono::seconds(30), MAPI_E_NETWORK_ERROR, "", ""},
        {"503, then served",
         [](ExchangeOptions& o) {
             o.unavailable = 2;
             o.retryAfterSeconds = 0;
         },
         std::chrono::seconds(30), S_OK, annOk, bobOk},
        {"no answer in time", [](ExchangeOptions& o) { o.delayMs = 3000; },
         std::chrono::milliseconds(300), MAPI_E_NETWORK_ERROR, "", ""},
        {"malformed for ann", [](ExchangeOptions& o) { o.malformedFor = {"ann@velmoran.test"}; },
         std::chrono::seconds(30), S_OK, "Login failed", bobOk},
        {"cut for ann", [](ExchangeOptions& o) { o.cutFor = {"ann@velmoran.test"}; },
         std::chrono::seconds(30), S_OK, "Login failed", bobOk},
        {"huge for ann", [](ExchangeOptions& o) { o.hugeFor = {"ann@velmoran.test"}; },
         std::chrono::seconds(30), S_OK, "Login failed", bobOk},
        {"not primary for ann", [](ExchangeOptions& o) { o.nonPrimaryFor = {"ann@velmoran.test"}; },
         std::chrono::seconds(30), S_OK, "Login failed", bobOk},
        {"moving ann", [](ExchangeOptions& o) { o.moveInProgressFor = {"ann@velmoran.test"}; },
         std::chrono::seconds(30), S_OK, "Login failed", bobOk},
        {"connections dropped", [](ExchangeOptions& o) { o.drop = 3; }, std::chrono::seconds(30),
         S_OK, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExchangeOptions options;
        c.set(options);
        Start(std::move(options));
        limits::SetRequestTimeout(c.timeout);
        Logon logon = LogOn(Basic(m_password));
        if (c.what == std::string("connections dropped") && logon.hr != S_OK) {
            // The logon's own request may be the one dropped.
            EXPECT_EQ(logon.hr, MAPI_E_NETWORK_ERROR);
        } else {
            ASSERT_EQ(logon.hr, c.logon) << logon.error;
        }
        if (logon.server) {
            const std::string ann = Describe(*logon.server, Dn("ann"));
            const std::string annWhy = messaging::LastTransportError();
            const std::string bob = Describe(*logon.server, Dn("bob"));
            if (!c.ann.empty()) {
                EXPECT_EQ(ann, c.ann) << annWhy;
            } else {
                EXPECT_TRUE(ann == annOk || ann == "Login failed") << ann;
            }
            if (!c.bob.empty()) {
                EXPECT_EQ(bob, c.bob);
            } else {
                EXPECT_TRUE(bob == bobOk || bob == "Login failed") << bob;
            }
            if (ann == "Login failed") {
                EXPECT_TRUE(NamesServer(annWhy)) << annWhy;
            }
        } else {
            EXPECT_TRUE(NamesServer(logon.error)) << logon.error;
        }
        logon.server.reset();
        TearDown();
    }
}

std::vector<std::string> ScanAll(ServerConnection& server, const std::vector<std::string>& dns) {
    std::vector<std::string> out;
    for (const std::string& dn : dns) out.push_back(Describe(server, dn));
    return out;
}

// The first mailbox of the list has a directory address and an Autodiscover that fails: it is
// opened by its address, as any other, and Autodiscover is never asked.
TEST_F(EwsTransport, ADirectoryAddressOpensTheMailboxWhateverItsPlace) {
    ExchangeOptions options;
    options.malformedFor = {Dn("ann")};  // Autodiscover names the mailbox by its legacyExchangeDN
    Start(std::move(options));
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    logon.server->WorkAhead(Addressed({"ann", "bob"}));
    EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
    EXPECT_EQ(Describe(*logon.server, Dn("bob")), kExpected[1].second);
    EXPECT_EQ(CountLog("Autodiscover"), 0u) << ::testing::PrintToString(m_exchange->RequestLog());
    // Without an address only Autodiscover can name the mailbox: its failure is the cause.
    EXPECT_EQ(Describe(*logon.server, Dn("ann")), "Login failed");
    EXPECT_NE(messaging::LastTransportError().find("Autodiscover"), std::string::npos)
        << messaging::LastTransportError();
}

// The server's BackOffMilliseconds is waited out, also when it asks for far longer than a
// request's time limit (a 60 s back-off, cut to the bound, a short test value of the 5 minutes);
// a mailbox throttled past its waits fails with the server's words, and the others go on.
TEST_F(EwsTransport, ThrottlingIsWaitedOutToTheBoundThenTheMailboxFailsWithItsCause) {
    struct Case {
        const char* what;
        int busy;                       // the first N requests throttled
        std::vector<std::string> for_;  // these throttled every time
        int backOffMs;
        std::chrono::milliseconds bound;
        std::chrono::milliseconds atLeast;  // the waits the logon made
        std::string ann;
    };
    const std::vector<Case> cases = {
        {"a 60 s back-off, the bound 300 ms",
         2,
         {},
         60000,
         std::chrono::milliseconds(300),
         std::chrono::milliseconds(600),
         kExpected[0].second},
        {"a back-off within the bound, waited in full",
         2,
         {},
         700,
         std::chrono::minutes(5),
         std::chrono::milliseconds(1400),
         kExpected[0].second},
        {"ann throttled past her waits",
         0,
         {"ann@velmoran.test"},
         20,
         std::chrono::minutes(5),
         std::chrono::milliseconds(0),
         "Login failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExchangeOptions options;
        options.busy = c.busy;
        options.busyFor = c.for_;
        options.busyBackOffMs = c.backOffMs;
        Start(std::move(options));
        limits::SetServerWaits(c.bound, 3);
        const auto start = std::chrono::steady_clock::now();
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
        EXPECT_EQ(Describe(*logon.server, Dn("ann")), c.ann);
        const std::string why = messaging::LastTransportError();
        EXPECT_EQ(Describe(*logon.server, Dn("bob")), kExpected[1].second);
        if (!c.for_.empty()) {
            EXPECT_NE(why.find("ErrorServerBusy"), std::string::npos) << why;
            EXPECT_NE(why.find("after 4 tries"), std::string::npos) << why;
            // Autodiscover, then the first FindFolder and one after each of the 3 waits.
            EXPECT_EQ(CountLog("FindFolder auth=yes 500 mailbox=ann@"), 4u)
                << ::testing::PrintToString(m_exchange->RequestLog());
        }
        logon.server.reset();
        TearDown();
    }
}

// A stop ends a wait the server asked for at once, on the opening thread and on the
// work-ahead's; the connection's end does too.
TEST_F(EwsTransport, AStopCutsTheServersWaitShort) {
    ExchangeOptions options;
    options.busyFor = {"ann@velmoran.test"};
    options.busyBackOffMs = 60000;
    Start(std::move(options));
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    const messaging::AbandonCheck previous =
        messaging::SetCallAbandonCheck([&stop] { return stop.load(); });
    logon.server->WorkAhead(Addressed({"ann", "bob"}));
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    std::shared_ptr<MailboxConnection> box;
    EXPECT_EQ(logon.server->OpenMailbox(Dn("ann"), true, box), MAPI_E_USER_CANCEL);
    stopper.join();
    stop = false;
    // Without a list: waited for on this thread.
    Logon direct = LogOn(Basic(m_password));
    ASSERT_EQ(direct.hr, S_OK) << direct.error;
    stopper = std::thread([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    EXPECT_EQ(direct.server->OpenMailbox(Dn("ann"), true, box), MAPI_E_USER_CANCEL);
    stopper.join();
    messaging::SetCallAbandonCheck(previous);
    // A work-ahead waiting when the session goes.
    {
        Logon other = LogOn(Basic(m_password));
        ASSERT_EQ(other.hr, S_OK) << other.error;
        other.server->WorkAhead(Addressed({"ann"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A server that refuses impersonation to everyone, whatever the code, costs three refused
// requests in all, however many are in flight; the mailboxes are filed as without the refusal.
TEST_F(EwsTransport, ImpersonationRefusedEverywhereCostsThreeRequestsNotOnePerMailbox) {
    std::vector<std::string> cns;
    for (int i = 0; i < 30; ++i) cns.push_back("user" + std::to_string(i));
    std::vector<std::string> dns;
    for (const std::string& cn : cns) dns.push_back(Dn(cn));
    std::vector<std::string> plain;
    {
        Start({}, 30);
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        logon.server->WorkAhead(Addressed(cns));
        plain = ScanAll(*logon.server, dns);
        logon.server.reset();
        TearDown();
    }
    for (const char* code :
         {"ErrorImpersonateUserDenied", "ErrorImpersonationFailed", "ErrorImpersonationDenied"}) {
        SCOPED_TRACE(code);
        ExchangeOptions options;
        options.impersonationRefusalCode = code;
        Start(std::move(options), 30);
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        logon.server->WorkAhead(Addressed(cns));
        EXPECT_EQ(ScanAll(*logon.server, dns), plain);
        const std::size_t refused = CountLog("access=impersonate");
        // The account-wide code switches at its first answer; up to three were on trial.
        EXPECT_GE(refused, 1u);
        EXPECT_LE(refused, 3u) << ::testing::PrintToString(m_exchange->RequestLog());
        if (std::string(code) != "ErrorImpersonationDenied") {
            EXPECT_EQ(refused, 3u);
        }
        EXPECT_EQ(CountLog("access=delegate"), cns.size());
        logon.server.reset();
        TearDown();
    }
}

// The in-flight setting is a whole number from 1 to 64; anything else fails the logon with a
// cause that names the setting and its value, before any request.
TEST_F(EwsTransport, AnInFlightSettingOutOfRangeIsRefusedByName) {
    Start();
    for (const char* value : {"0", "65", "-3", "eight", "8 ", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        setenv("VELMORAN_EWS_IN_FLIGHT", value, 1);
        Logon logon = LogOn(Basic(m_password));
        EXPECT_EQ(logon.hr, MAPI_E_INVALID_PARAMETER);
        EXPECT_FALSE(logon.server);
        EXPECT_NE(logon.error.find("VELMORAN_EWS_IN_FLIGHT is \"" + std::string(value) + "\""),
                  std::string::npos)
            << logon.error;
    }
    EXPECT_TRUE(m_exchange->RequestLog().empty());
    for (const char* value : {"1", "64"}) {
        setenv("VELMORAN_EWS_IN_FLIGHT", value, 1);
        EXPECT_EQ(LogOn(Basic(m_password)).hr, S_OK) << value;
    }
    unsetenv("VELMORAN_EWS_IN_FLIGHT");
}

TEST_F(EwsTransport, WorkAheadGivesTheAnswersOfOneAtATime) {
    Start({}, 60);
    std::vector<std::string> dns;
    for (int i = 0; i < 60; ++i) {
        dns.push_back(Dn("user" + std::to_string(i)));
        if (i % 10 == 0) dns.push_back(Dn(kExpected[static_cast<std::size_t>(i / 10)].first));
    }
    // A name no request can carry fails at once, in its place.
    dns.insert(dns.begin() + 5, Dn(std::string("bad\x01name")));
    std::vector<std::string> serial;
    {
        setenv("VELMORAN_EWS_IN_FLIGHT", "1", 1);
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        serial = ScanAll(*logon.server, dns);
        unsetenv("VELMORAN_EWS_IN_FLIGHT");
    }
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    logon.server->WorkAhead(Names(dns));
    EXPECT_EQ(ScanAll(*logon.server, dns), serial);
    EXPECT_EQ(serial[1], kExpected[0].second);
    EXPECT_EQ(serial[5], "Login failed");
    // A mailbox that is not on the list is done on demand; one skipped over is not waited for.
    EXPECT_EQ(Describe(*logon.server, Dn("bob")), kExpected[1].second);
}

// The work-ahead list with each mailbox's address as the directory gives it: one FindFolder
// per mailbox and one Autodiscover for the server's EWS address; Autodiscover again only for
// a mailbox whose address the server does not take as given (not there, not its primary
// address). The answers are those of the list without addresses.
TEST_F(EwsTransport, AddressesFromTheDirectorySpareAutodiscover) {
    ExchangeOptions options;
    options.nonPrimaryFor = {"user7@velmoran.test"};
    Start(std::move(options), 30);
    std::vector<std::string> dns;
    for (int i = 0; i < 30; ++i) dns.push_back(Dn("user" + std::to_string(i)));
    for (const auto& [cn, expected] : kExpected) dns.push_back(Dn(cn));
    std::vector<std::string> without;
    {
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        logon.server->WorkAhead(Names(dns));
        without = ScanAll(*logon.server, dns);
    }
    const std::size_t autodiscoverBefore = CountLog("Autodiscover");
    const std::size_t findFolderBefore = CountLog("FindFolder");
    std::vector<messaging::MailboxName> named;
    for (const std::string& dn : dns) {
        const std::string cn = dn.substr(dn.rfind("cn=") + 3);
        // user3's directory entry names an address the server does not know.
        named.push_back({dn, (cn == "user3" ? "stale" : cn) + "@velmoran.test"});
    }
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    logon.server->WorkAhead(named);
    EXPECT_EQ(ScanAll(*logon.server, dns), without);
    // Only user3 (unknown address), user7 (not primary) and nobody (no such mailbox anywhere):
    // the EWS address is the one the logon went to.
    EXPECT_EQ(CountLog("Autodiscover") - autodiscoverBefore, 3u)
        << ::testing::PrintToString(m_exchange->RequestLog());
    // One per mailbox, and a second for user3 and user7 after Autodiscover, and for carl by
    // delegate access (his impersonation refused) as without addresses.
    EXPECT_EQ(CountLog("FindFolder") - findFolderBefore, dns.size() + 3)
        << ::testing::PrintToString(m_exchange->RequestLog());
}

// Autodiscover answers that redirect a mailbox the server does not hold. To a hybrid's address
// in Exchange Online: the open answers so, with that address, for the session to open it
// there. Any other redirect ends the mailbox with a cause that says where it pointed and why it
// was not followed; a redirectUrl on this server is followed until it goes round.
TEST_F(EwsTransport, AutodiscoverRedirectsGoToTheCloudOrEndWithACause) {
    const std::string cloud = "cloudy@velmorantest.mail.onmicrosoft.com";
    ExchangeOptions options;
    options.redirectAddrFor = {{Dn("cloudy"), cloud},
                               {Dn("quiet"), "quiet@velmorantest.mail.onmicrosoft.com"},
                               {Dn("elsewhere"), "elsewhere@other.example"},
                               {Dn("lookalike"), "lookalike@mail.onmicrosoft.com.other.example"}};
    options.redirectUrlFor = {{Dn("looping"), "/Autodiscover/Autodiscover.xml"},
                              {Dn("insecure"), "http://localhost/autodiscover/autodiscover.xml"},
                              {Dn("away"), "https://other.example/autodiscover/autodiscover.xml"}};
    Start(std::move(options));
    struct Case {
        std::string cn;
        bool withAddress;  // the directory gave an address (FindFolder first)
        HRESULT hr;
        std::string cloudAddress;
        std::string cause;
    };
    const Case cases[] = {
        {"cloudy", true, messaging::kMailboxInExchangeOnline, cloud,
         "in Exchange Online as " + cloud},
        {"quiet", false, messaging::kMailboxInExchangeOnline,
         "quiet@velmorantest.mail.onmicrosoft.com", "Exchange Online"},
        {"elsewhere", true, MAPI_E_CALL_FAILED, "", "elsewhere@other.example, an address outside"},
        {"lookalike", false, MAPI_E_CALL_FAILED, "", "outside Exchange Online"},
        {"looping", true, MAPI_E_CALL_FAILED, "", "loop"},
        {"insecure", false, MAPI_E_CALL_FAILED, "", "not an https:// address"},
        {"away", true, MAPI_E_CALL_FAILED, "", "another server than the typed one"},
    };
    Logon logon = LogOn(Basic(m_password));
    ASSERT_EQ(logon.hr, S_OK) << logon.error;
    std::vector<messaging::MailboxName> names;
    for (const Case& c : cases)
        names.push_back({Dn(c.cn), c.withAddress ? c.cn + "@velmoran.test" : std::string()});
    logon.server->WorkAhead(names);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cn);
        std::shared_ptr<MailboxConnection> box;
        EXPECT_EQ(logon.server->OpenMailbox(Dn(c.cn), true, box), c.hr);
        EXPECT_FALSE(box);
        const std::string why = messaging::LastTransportError();
        EXPECT_NE(why.find(c.cause), std::string::npos) << why;
        EXPECT_EQ(why.find(m_password), std::string::npos);
        EXPECT_EQ(logon.server->CloudAddress(Dn(c.cn)), c.cloudAddress);
    }
    // The loop was seen at its second answer; the other redirects were not followed at all.
    EXPECT_EQ(CountLog("cn=looping"), 2u) << ::testing::PrintToString(m_exchange->RequestLog());
    EXPECT_EQ(CountLog("cn=insecure"), 1u);
    // The mailboxes the server holds open as before on the same connection.
    EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
}

// The work-ahead list as a directory may give it (a mailbox listed twice) and a scan opening
// mailboxes other than as announced: listed twice and opened twice, opened out of the listed
// order, opened without being listed, opened twice but listed once. Every open gives what a
// connection without a list gives, while up to eight requests are in flight.
TEST_F(EwsTransport, WorkAheadOpensInAnyOrderGiveTheAnswersOfOneAtATime) {
    const auto u = [](int i) { return Dn("user" + std::to_string(i)); };
    std::vector<std::string> far;
    for (int i = 0; i < 45; ++i) far.push_back(u(i));
    far.insert(far.begin() + 2, Dn("ann"));
    far.push_back(Dn("ann"));
    struct Case {
        const char* what;
        std::vector<std::string> listed;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"listed twice side by side",
         {Dn("ann"), Dn("ann"), Dn("bob"), Dn("carl"), Dn("carl"), u(1), Dn("bob")},
         {Dn("ann"), Dn("ann"), Dn("bob"), Dn("carl"), Dn("carl"), u(1), Dn("bob")}},
        {"listed twice further apart than the window", far, far},
        {"opened out of the listed order",
         {u(0), u(1), u(2), u(3), u(4), Dn("ann"), Dn("bob"), Dn("emil")},
         {u(3), u(0), Dn("emil"), u(1), Dn("ann"), u(4), u(2), Dn("bob")}},
        {"opened without being listed",
         {u(0), u(1), u(2), u(3)},
         {u(0), Dn("nobody"), Dn("dora"), u(1), u(7), u(2), u(3), Dn("fay")}},
        {"opened twice, listed once",
         {u(0), Dn("ann"), u(1), u(2)},
         {u(0), Dn("ann"), Dn("ann"), u(1), u(2), Dn("ann")}},
    };
    ExchangeOptions options;
    options.delayMs = 20;
    Start(std::move(options), 45);
    std::map<std::string, std::string> serial;
    {
        setenv("VELMORAN_EWS_IN_FLIGHT", "1", 1);
        Logon logon = LogOn(Basic(m_password));
        unsetenv("VELMORAN_EWS_IN_FLIGHT");
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        for (const Case& c : cases)
            for (const std::string& dn : c.opened)
                if (!serial.count(dn)) serial[dn] = Describe(*logon.server, dn);
    }
    EXPECT_EQ(serial[Dn("ann")], kExpected[0].second);
    EXPECT_EQ(serial[Dn("emil")], "Failed to get Hierarchy Table");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        logon.server->WorkAhead(Names(c.listed));
        for (std::size_t i = 0; i < c.opened.size(); ++i)
            EXPECT_EQ(Describe(*logon.server, c.opened[i]), serial[c.opened[i]]) << i;
    }
}

TEST_F(EwsTransport, AStopWhileRequestsAreInFlightLeavesNoThreadOrSocket) {
    ExchangeOptions options;
    options.delayMs = 1500;
    Start(std::move(options), 20);
    // A sanitizer's runtime starts a thread of its own at the process's first thread; one
    // thread made and joined here puts it into the count that the run is compared with.
    std::thread([] {}).join();
    const std::size_t threads = velmoran::testing::ThreadCount();
    const std::size_t sockets = velmoran::testing::SocketCount();
    {
        // Stopped during the logon: no session.
        int asked = 0;
        const messaging::AbandonCheck previous =
            messaging::SetCallAbandonCheck([&asked] { return ++asked >= 2; });
        Logon stopped = LogOn(Basic(m_password));
        messaging::SetCallAbandonCheck(previous);
        EXPECT_EQ(stopped.hr, MAPI_E_USER_CANCEL);
        EXPECT_FALSE(stopped.server);
    }
    EXPECT_EQ(velmoran::testing::ThreadCount(), threads);
    EXPECT_EQ(velmoran::testing::SocketCount(), sockets);
    {
        Logon logon = LogOn(Basic(m_password));
        ASSERT_EQ(logon.hr, S_OK) << logon.error;
        std::vector<std::string> dns;
        for (int i = 0; i < 20; ++i) dns.push_back(Dn("user" + std::to_string(i)));
        logon.server->WorkAhead(Names(dns));
        // The scan's stop: the check says yes the second time it is asked.
        int asked = 0;
        const messaging::AbandonCheck previous =
            messaging::SetCallAbandonCheck([&asked] { return ++asked >= 2; });
        std::shared_ptr<MailboxConnection> box;
        EXPECT_EQ(logon.server->OpenMailbox(dns[0], true, box), MAPI_E_USER_CANCEL);
        EXPECT_FALSE(box);
        messaging::SetCallAbandonCheck(previous);
        EXPECT_GE(velmoran::testing::ThreadCount(), threads + 1);
    }
    EXPECT_EQ(velmoran::testing::ThreadCount(), threads);
    EXPECT_EQ(velmoran::testing::SocketCount(), sockets);
}

TEST_F(EwsTransport, NegotiateWithTheKerberosIdentity) {
    TestKdc kdc({"EXAMPLE.TEST", "localhost"});
    setenv("KRB5_CONFIG", kdc.ClientProfile().c_str(), 1);
    ExchangeOptions options;
    options.keytab = kdc.HttpKeytab();
    options.auth = "negotiate";
    options.environment = {"KRB5_CONFIG=" + kdc.ClientProfile().string()};
    Start(std::move(options));

    kerberos::KerberosOutcome outcome;
    std::shared_ptr<const kerberos::KerberosIdentity> identity =
        kerberos::KerberosIdentity::Obtain({kAdmin, kdc.Realm()}, TestKdc::kPassword, {}, outcome);
    ASSERT_TRUE(identity) << outcome.detail;

    {
        // A password alone does not go to a server that asks for Kerberos.
        auto passwordOnly = Basic(TestKdc::kPassword);
        Logon refused = LogOn(passwordOnly);
        EXPECT_EQ(refused.hr, MAPI_E_LOGON_FAILED);
        EXPECT_NE(refused.error.find("Kerberos"), std::string::npos) << refused.error;
    }
    auto credential = std::make_shared<LogonCredential>();
    credential->user = std::string("EXAMPLE\\") + kAdmin;
    credential->kerberos = identity;
    Logon logon = LogOn(credential);
    ASSERT_EQ(logon.hr, S_OK) << logon.error << m_exchange->Output();
    EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
    EXPECT_EQ(Describe(*logon.server, Dn("carl")), "Login failed");
    EXPECT_GT(CountLog("auth=yes"), 0u);
    // The service ticket came from the KDC into the identity's cache, no file was made.
    EXPECT_NE(kdc.ReadLog().find("HTTP/localhost"), std::string::npos);
}

// Negotiate offered after Basic in one header, to a logon that has both a Kerberos identity
// and a password: Kerberos, and the password stays home.
TEST_F(EwsTransport, NegotiateWhereverItStandsAmongTheChallenges) {
    TestKdc kdc({"EXAMPLE.TEST", "localhost"});
    setenv("KRB5_CONFIG", kdc.ClientProfile().c_str(), 1);
    ExchangeOptions options;
    options.keytab = kdc.HttpKeytab();
    options.auth = "negotiate";
    options.challengeHeaders = {"Basic realm=\"corp\", Negotiate"};
    options.environment = {"KRB5_CONFIG=" + kdc.ClientProfile().string()};
    Start(std::move(options));

    kerberos::KerberosOutcome outcome;
    std::shared_ptr<const kerberos::KerberosIdentity> identity =
        kerberos::KerberosIdentity::Obtain({kAdmin, kdc.Realm()}, TestKdc::kPassword, {}, outcome);
    ASSERT_TRUE(identity) << outcome.detail;
    auto credential = Basic(TestKdc::kPassword);
    credential->kerberos = identity;
    Logon logon = LogOn(credential);
    ASSERT_EQ(logon.hr, S_OK) << logon.error << m_exchange->Output();
    EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
    EXPECT_NE(kdc.ReadLog().find("HTTP/localhost"), std::string::npos);
}

// The logon's context travels in the call: its credential signs in, its failure sink gets the
// cause (the thread's last error stays as it was), and its stop check ends the logon.
TEST_F(EwsTransport, TheLogonsContextTravelsInTheCall) {
    Start();
    RegisterEwsTransport();
    messaging::SetLastTransportError("untouched");
    std::vector<std::string> said;
    messaging::CallContext context;
    context.credential = Basic("not-" + m_password);
    context.failure = [&said](std::string text) { said.push_back(std::move(text)); };
    std::shared_ptr<ServerConnection> server;
    EXPECT_EQ(messaging::LogonToServer("localhost", kAdmin, context, server), MAPI_E_LOGON_FAILED);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find("Basic"), std::string::npos) << said.back();
    EXPECT_EQ(messaging::LastTransportError(), "untouched");

    context.credential = Basic(m_password);
    EXPECT_EQ(messaging::LogonToServer("localhost", kAdmin, context, server), S_OK) << said.back();
    ASSERT_TRUE(server);
    server.reset();

    context.stop = [] { return true; };
    EXPECT_EQ(messaging::LogonToServer("localhost", kAdmin, context, server), MAPI_E_USER_CANCEL);
    EXPECT_NE(said.back().find("stopped"), std::string::npos) << said.back();
    messaging::SetLastTransportError({});
}

// Windows sign-in as an on-premises EWS directory offers it: NTLM with the typed password in
// every account form, its cause on a wrong password, Basic only when it is offered alone, and
// the scheme each request came with in the emulator's log.
TEST_F(EwsTransport, EachSchemeAsTheServerOffersIt) {
    struct Case {
        const char* auth;  // the emulator's --auth
        std::string user;
        bool rightPassword;
        HRESULT logon;
        const char* scheme;  // in the emulator's log, or a word of the cause
    };
    const std::string admin = kAdmin;
    const Case cases[] = {
        {"ntlm", "VELMORAN\\" + admin, true, S_OK, "scheme=ntlm"},
        {"ntlm", "velmoran.test\\" + admin, true, S_OK, "scheme=ntlm"},
        {"ntlm", admin + "@velmoran.test", true, S_OK, "scheme=ntlm"},
        {"ntlm", "VELMORAN\\" + admin, false, MAPI_E_LOGON_FAILED, "NTLM"},
        {"ntlm,basic", "VELMORAN\\" + admin, true, S_OK, "scheme=ntlm"},
        {"basic", "VELMORAN\\" + admin, true, S_OK, "scheme=basic"},
        {"basic", "VELMORAN\\" + admin, false, MAPI_E_LOGON_FAILED, "Basic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + " " + c.user + (c.rightPassword ? "" : " wrong"));
        ExchangeOptions options;
        options.auth = c.auth;
        Start(std::move(options));
        auto credential = Basic(c.rightPassword ? m_password : "not-" + m_password);
        credential->user = c.user;
        Logon logon = LogOn(credential);
        EXPECT_EQ(logon.hr, c.logon) << logon.error << m_exchange->Output();
        EXPECT_EQ(logon.error.find(m_password), std::string::npos);
        if (c.logon == S_OK) {
            EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
            EXPECT_GT(CountLog(c.scheme), 0u);
        } else {
            EXPECT_NE(logon.error.find(c.scheme), std::string::npos) << logon.error;
        }
        logon.server.reset();
        TearDown();
    }
}

// A run without a password (a ticket or keytab) signs in with Negotiate only: a server that asks
// for NTLM alone gets nothing, and the cause says why.
TEST_F(EwsTransport, ARunWithoutAPasswordSaysSoWhenTheServerAsksForNtlm) {
    TestKdc kdc({"EXAMPLE.TEST", "localhost"});
    setenv("KRB5_CONFIG", kdc.ClientProfile().c_str(), 1);
    kerberos::KerberosOutcome outcome;
    std::shared_ptr<const kerberos::KerberosIdentity> identity =
        kerberos::KerberosIdentity::Obtain({kAdmin, kdc.Realm()}, TestKdc::kPassword, {}, outcome);
    ASSERT_TRUE(identity) << outcome.detail;
    ExchangeOptions options;
    options.auth = "ntlm";
    Start(std::move(options));
    auto credential = std::make_shared<LogonCredential>();
    credential->user = std::string("EXAMPLE\\") + kAdmin;
    credential->kerberos = identity;
    Logon logon = LogOn(credential);
    EXPECT_EQ(logon.hr, MAPI_E_LOGON_FAILED);
    EXPECT_NE(logon.error.find("Negotiate only"), std::string::npos) << logon.error;
    EXPECT_EQ(CountLog("auth=yes"), 0u);
}

// The server's default (Negotiate and NTLM) to a logon with both a Kerberos identity and the
// password: Negotiate where its HTTP/<host> principal exists; NTLM where the name the client
// uses has none (here the server's address instead of its name), as a load-balanced namespace
// without an SPN is signed in to.
TEST_F(EwsTransport, NegotiateWhereTheServiceHasAPrincipalElseNtlm) {
    TestKdc kdc({"EXAMPLE.TEST", "localhost"});
    setenv("KRB5_CONFIG", kdc.ClientProfile().c_str(), 1);
    kerberos::KerberosOutcome outcome;
    std::shared_ptr<const kerberos::KerberosIdentity> identity =
        kerberos::KerberosIdentity::Obtain({kAdmin, kdc.Realm()}, TestKdc::kPassword, {}, outcome);
    ASSERT_TRUE(identity) << outcome.detail;
    for (const bool spn : {true, false}) {
        SCOPED_TRACE(spn ? "HTTP/localhost" : "no principal for 127.0.0.1");
        ExchangeOptions options;
        options.auth = "default";
        options.keytab = kdc.HttpKeytab();
        options.basicPasswords[kAdmin] = m_password;
        options.environment = {"KRB5_CONFIG=" + kdc.ClientProfile().string()};
        Start(std::move(options));
        if (!spn) {
            const std::string byAddress = "https://127.0.0.1:" + std::to_string(m_exchange->Port());
            setenv("VELMORAN_EXCHANGE_URL", byAddress.c_str(), 1);
        }
        auto credential = Basic(m_password);
        credential->kerberos = identity;
        Logon logon = LogOn(credential);
        ASSERT_EQ(logon.hr, S_OK) << logon.error << m_exchange->Output();
        EXPECT_EQ(Describe(*logon.server, Dn("ann")), kExpected[0].second);
        EXPECT_GT(CountLog(spn ? "scheme=negotiate" : "scheme=ntlm"), 0u);
        EXPECT_EQ(CountLog(spn ? "scheme=ntlm" : "scheme=negotiate"), 0u);
        logon.server.reset();
        TearDown();
    }
}

}  // namespace
}  // namespace velmoran::ews
