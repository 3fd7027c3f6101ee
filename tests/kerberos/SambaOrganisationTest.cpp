// An organisation laid out as real ones are: the Samba domain controller on its address, and
// the Exchange server (the Exchange emulator) under a host name of its own, exch01, which is
// what the administrator types. Verify, then Generate as the window runs them: the search goes
// to the domain's controller, the mailboxes to the Exchange server over EWS, signed in as the
// server offers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/ews/EwsTransport.h"
#include "scan/CredentialCheck.h"
#include "scan/ScanThread.h"
#include "scan/StopFlag.h"
#include "tests/kerberos/SambaEnvironment.h"
#include "tests/kerberos/SignInFixture.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/exchange/TestExchange.h"
#include "tests/support/resolver/FakeDns.h"

namespace {

using namespace velmoran::testing;

constexpr const char* kExchangeHost = "exch01.corp.example.test";
// A load-balanced namespace of the Exchange servers, which has no service principal of its own.
constexpr const char* kNamespaceHost = "mail.corp.test";
// The Exchange server's own name's principal, which the tests add.
constexpr const char* kServicePrincipal = "HTTP/exch01.corp.example.test";

std::vector<std::u16string> Sorted(std::vector<std::u16string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The Exchange server's mailboxes: the administrator's own, and each of the domain's.
void WriteExchangeServer(const std::filesystem::path& file) {
    std::string error;
    auto b = velmoran::messaging::ServerBuilder::Create(file, "EXCH01", error);
    if (!b) throw std::runtime_error(error);
    const std::int64_t admin =
        b->AddMailbox("/o=Corp/ou=First Administrative Group/cn=Recipients/cn=Administrator",
                      "Administrator", "Administrator");
    b->AddFolder(admin, b->RootFolder(admin), "Top of Information Store");
    for (const SambaMailbox& m : TestSambaDc::Mailboxes()) {
        const std::int64_t id = b->AddMailbox(m.legacyExchangeDN, m.account, m.account);
        // mbx2 works without an offline store; the others with one.
        const std::optional<std::string> ost =
            m.account == "mbx2" ? std::nullopt : std::optional<std::string>("OST-" + m.account);
        b->AddFolder(id, b->RootFolder(id), "Top of Information Store", ost);
    }
    b->AddAdministrator("Administrator");
    if (!b->Commit()) throw std::runtime_error(b->Error());
}

std::vector<std::u16string> Expected(const std::vector<std::string>& accounts) {
    std::vector<std::u16string> out;
    for (const SambaMailbox& m : TestSambaDc::Mailboxes()) {
        if (std::find(accounts.begin(), accounts.end(), m.account) != accounts.end())
            out.push_back(AnsiToWide(m.legacyExchangeDN));
    }
    return Sorted(out);
}

class SambaOrganisationTest : public ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(HostsWrapperProblem(), "");
        ASSERT_NE(SambaController(), nullptr) << SambaProblem();
        g_nStop.store(0);
        velmoran::ews::RegisterEwsTransport();
        WriteExchangeServer(m_dir / "exchange.sqlite");
    }

    // The Exchange emulator as exch01, offering `auth`.
    std::unique_ptr<TestExchange> StartExchange(
        const std::string& auth, const std::filesystem::path& keytab = {},
        const std::string& host = kExchangeHost,
        const std::string& password = TestSambaDc::kAdminPassword) {
        m_host = host;
        ExchangeOptions options;
        options.database = m_dir / "exchange.sqlite";
        options.auth = auth;
        options.basicPasswords = {{"Administrator", password}};
        options.keytab = keytab;
        options.serviceHost = host;
        options.certificateNames = {host};
        options.netbiosDomain = TestSambaDc::kNetBiosDomain;
        options.dnsDomain = TestSambaDc::kDnsDomain;
        options.mailDomain = TestSambaDc::kDnsDomain;
        auto exchange = std::make_unique<TestExchange>(options);
        m_environment = std::make_unique<ExchangeEnvironment>(*exchange);
        // The typed host itself, on the emulator's port.
        ::setenv("VELMORAN_EXCHANGE_URL",
                 ("https://" + host + ":" + std::to_string(exchange->Port())).c_str(), 1);
        return exchange;
    }

    // Verify, then Generate, as the window runs them with the three fields.
    void VerifyThenGenerate(const std::u16string& user, LabWindow& window) {
        signin::EditFields fields(AnsiToWide(m_host), user,
                                  AnsiToWide(TestSambaDc::kAdminPassword));
        ASSERT_TRUE(VerifyCredentials(fields))
            << (m_boxes.Messages().empty() ? std::string()
                                           : WideToAnsi(m_boxes.Messages()[0].detail));
        window.server = AnsiToWide(m_host);
        window.user = user;
        window.password = AnsiToWide(TestSambaDc::kAdminPassword);
        EXPECT_EQ(ScanThreadProc(&window), 0u);
    }

    // The keytab of the Exchange server's HTTP/ principal, which samba-tool adds once per program.
    static std::filesystem::path ServiceKeytab() {
        static const TempDir folder;
        static const std::filesystem::path keytab = [] {
            const std::filesystem::path file = folder / "http.keytab";
            SambaController()->AddServicePrincipal("exch01svc", kServicePrincipal, file);
            return file;
        }();
        return keytab;
    }

    static int Schemes(const TestExchange& exchange, const std::string& scheme) {
        int n = 0;
        for (const std::string& line : exchange.RequestLog())
            if (line.find("scheme=" + scheme) != std::string::npos) ++n;
        return n;
    }

    std::string m_host;
    TempDir m_dir;
    MessagingHome m_home;
    RecordingMessageBoxes m_boxes;
    std::unique_ptr<ExchangeEnvironment> m_environment;
};

TEST_F(SambaOrganisationTest, EachAccountFormListsTheSameMailboxesThroughTheTypedExchangeServer) {
    // A server that offers Basic alone takes it, whatever form the account is typed in.
    const auto exchange = StartExchange("basic");
    for (const char16_t* user : {u"CORP\\Administrator", u"corp.example.test\\Administrator",
                                 u"Administrator@corp.example.test"}) {
        SCOPED_TRACE(WideToAnsi(user));
        LabWindow window;
        VerifyThenGenerate(user, window);
        EXPECT_EQ(Sorted(window.lists[0]), Expected({"mbx1", "mbx4"}));
        EXPECT_EQ(Sorted(window.lists[1]), Expected({"mbx2"}));
        EXPECT_EQ(window.lists[2], std::vector<std::u16string>{});
        EXPECT_TRUE(m_boxes.Messages().empty())
            << WideToAnsi(m_boxes.Messages()[0].text + u" " + m_boxes.Messages()[0].detail);
        m_boxes.Clear();
    }
    EXPECT_GT(Schemes(*exchange, "basic"), 0);
}

TEST_F(SambaOrganisationTest, NegotiateSignsInWithTheDirectoryBindsTicketWhereTheServerHasItsSpn) {
    const auto exchange = StartExchange("negotiate", ServiceKeytab(), kExchangeHost);
    LabWindow window;
    VerifyThenGenerate(u"CORP\\Administrator", window);
    EXPECT_EQ(Sorted(window.lists[0]), Expected({"mbx1", "mbx4"}));
    EXPECT_EQ(Sorted(window.lists[1]), Expected({"mbx2"}));
    EXPECT_EQ(window.lists[2], std::vector<std::u16string>{});
    EXPECT_TRUE(m_boxes.Messages().empty())
        << WideToAnsi(m_boxes.Messages()[0].text + u" " + m_boxes.Messages()[0].detail);
    std::string log;
    for (const std::string& line : exchange->RequestLog()) log += line + "\n";
    EXPECT_GT(Schemes(*exchange, "negotiate"), 0) << log << exchange->Output();
}

// The servers' namespace is typed, which has no HTTP/ principal, while they offer Windows
// authentication as an EWS virtual directory does by default: NTLMv2 with the typed password,
// in every account form; a server that also offers Basic still gets NTLM.
TEST_F(SambaOrganisationTest, NtlmSignsInWhereTheTypedNameHasNoServicePrincipal) {
    for (const char* auth : {"negotiate,ntlm", "ntlm,basic"}) {
        SCOPED_TRACE(auth);
        const auto exchange = StartExchange(auth, ServiceKeytab(), kNamespaceHost);
        for (const char16_t* user : {u"CORP\\Administrator", u"Administrator@corp.example.test"}) {
            SCOPED_TRACE(WideToAnsi(user));
            LabWindow window;
            VerifyThenGenerate(user, window);
            EXPECT_EQ(Sorted(window.lists[0]), Expected({"mbx1", "mbx4"}));
            EXPECT_EQ(Sorted(window.lists[1]), Expected({"mbx2"}));
            EXPECT_EQ(window.lists[2], std::vector<std::u16string>{});
            EXPECT_TRUE(m_boxes.Messages().empty())
                << WideToAnsi(m_boxes.Messages()[0].text + u" " + m_boxes.Messages()[0].detail);
            m_boxes.Clear();
        }
        EXPECT_GT(Schemes(*exchange, "ntlm"), 0);
        EXPECT_EQ(Schemes(*exchange, "basic"), 0);
        m_environment.reset();
    }
}

// The Exchange server holds another password for the account than the domain (Verify passes at
// the domain controller): the logon fails, and its cause names the scheme that was tried.
TEST_F(SambaOrganisationTest, AnNtlmPasswordTheServerRefusesGivesTheCauseWithTheScheme) {
    const auto exchange = StartExchange("ntlm", {}, kExchangeHost, "Not-The-Domains-Password-1");
    LabWindow window;
    VerifyThenGenerate(u"CORP\\Administrator", window);
    EXPECT_EQ(window.lists[0], std::vector<std::u16string>{});
    EXPECT_EQ(window.lists[1], std::vector<std::u16string>{});
    const auto shown = m_boxes.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Exchange login failed.");
    EXPECT_NE(WideToAnsi(shown[0].detail).find("NTLM"), std::string::npos)
        << WideToAnsi(shown[0].detail);
}

}  // namespace
