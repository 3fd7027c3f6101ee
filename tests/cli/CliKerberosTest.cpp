// velmoran-scan on Active Directory with no password anywhere: the account proves itself with
// the caller's own Kerberos credentials, a ticket that kinit put into the default cache before
// the run, or the client keytab. A real MIT KDC, a slapd that takes GSSAPI binds with its
// tickets only, and the server database of the directory's host.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "tests/kerberos/SignInFixture.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/TempDir.h"
#include "tests/support/kdc/TestKdc.h"
#include "tests/support/resolver/FakeDns.h"
#include "tools/process/Spawn.h"

namespace {

using namespace velmoran::testing;
namespace fs = std::filesystem;

std::string CliProgram() {
    const char* binary = std::getenv("VELMORAN_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/bin/velmoran-scan";
}

class CliKerberosTest : public ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(HostsWrapperProblem(), "");
        m_kdc = std::make_unique<TestKdc>();
        m_directory = std::make_unique<TestDirectory>(
            std::vector<velmoran::dirserver::Recipient>{},
            signin::ActiveDirectoryOptions(*m_kdc, {Mailbox("ann"), Mailbox("bob")}));
        m_server = m_kdc->ServiceHost() + ":" + std::to_string(m_directory->Server().LdapPort());
        // EXAMPLE is found as a search domain's name, as a NetBIOS domain is: the bind then
        // names that DNS domain, from which its Kerberos realm comes.
        ASSERT_TRUE(m_dns.SetSearchList({signin::kSearchDomain}));
        m_dns.Srv(std::string(signin::kDcPrefix) + "EXAMPLE." + signin::kSearchDomain,
                  m_kdc->ServiceHost(), m_directory->Server().LdapPort());
        m_dns.Srv("_kerberos._udp." + m_kdc->Realm(), m_kdc->ServiceHost(), m_kdc->Port());
        m_dns.Srv("_kerberos._tcp." + m_kdc->Realm(), m_kdc->ServiceHost(), m_kdc->Port());
        WriteLabServer(m_home.ServerFile(m_kdc->ServiceHost()),
                       {{"ann", Box::Ost, ""}, {"bob", Box::NonOst, ""}}, {}, m_kdc->ServiceHost());
        // The account's keys, for kinit and as a client keytab.
        m_kdc->Admin({"ktadd -k " + Keytab().string() + " -norandkey " +
                      std::string(TestKdc::kAdministrator)});
    }

    fs::path Keytab() const { return m_dir / "administrator.keytab"; }
    std::string Principal() const {
        return std::string(TestKdc::kAdministrator) + "@" + m_kdc->Realm();
    }
    int AsRequests() const { return signin::Count(m_kdc->ReadLog(), "AS_REQ"); }

    // The program with no password option and nothing on standard input, in an environment
    // whose Kerberos cache and client keytab are `cache` and `clientKeytab`.
    int RunCli(const std::string& cache, const std::string& clientKeytab, std::string& output) {
        std::vector<std::string> environment = {"KRB5CCNAME=" + cache};
        if (!clientKeytab.empty()) environment.push_back("KRB5_CLIENT_KTNAME=" + clientKeytab);
        velmoran::process::ChildSetup setup;
        setup.environment = velmoran::process::EnvironmentWith(environment);
        setup.log = m_dir / "cli.log";
        setup.dieWithParent = true;
        fs::remove(setup.log);
        const pid_t pid = velmoran::process::Spawn(
            {CliProgram(), "--server", m_server, "--user", "EXAMPLE\\administrator", "--output",
             (m_dir / "reports").string()},
            setup);
        const int status = velmoran::process::WaitForExit(pid);
        output = fs::exists(setup.log) ? ReadFileBytes(setup.log) : "";
        return status;
    }

    FakeDns m_dns;
    MessagingHome m_home;
    TempDir m_dir;
    std::unique_ptr<TestKdc> m_kdc;
    std::unique_ptr<TestDirectory> m_directory;
    std::string m_server;
};

// kinit before the run; the run itself asks the KDC for service tickets only, never for an
// initial ticket, since it has no password to ask with, and leaves the caller's cache to the
// caller.
TEST_F(CliKerberosTest, ATicketInTheDefaultCacheIsEnough) {
    const std::string cache = "FILE:" + (m_dir / "ccache").string();
    velmoran::process::ChildSetup kinit;
    kinit.environment = velmoran::process::EnvironmentWith(
        {"KRB5CCNAME=" + cache, "KRB5_CONFIG=" + m_kdc->ClientProfile().string()});
    ASSERT_EQ(velmoran::process::WaitForExit(velmoran::process::Spawn(
                  {"/usr/bin/kinit", "-k", "-t", Keytab().string(), Principal()}, kinit)),
              0);
    const std::string cacheBefore = ReadFileBytes(m_dir / "ccache");
    const int asBefore = AsRequests();

    std::string output;
    ASSERT_EQ(RunCli(cache, "", output), 0) << output;
    EXPECT_EQ(AsRequests(), asBefore) << m_kdc->ReadLog();
    EXPECT_EQ(ReadFileBytes(m_dir / "ccache"), cacheBefore);
    const std::string ost = ReadFileBytes(m_dir / "reports" / "ost-users.csv");
    EXPECT_NE(ost.find(LabDn("ann") + "\r\n"), std::string::npos) << ost;
    const std::string nonOst = ReadFileBytes(m_dir / "reports" / "non-ost-users.csv");
    EXPECT_NE(nonOst.find(LabDn("bob") + "\r\n"), std::string::npos) << nonOst;
}

// With no ticket in the cache, the client keytab gives the initial ticket; with neither, the
// run fails with the credential check's words and says what was missing.
TEST_F(CliKerberosTest, TheClientKeytabServesWhenTheCacheIsEmpty) {
    const std::string emptyCache = "FILE:" + (m_dir / "no-such-cache").string();
    std::string output;
    ASSERT_EQ(RunCli(emptyCache, "FILE:" + Keytab().string(), output), 0) << output;
    EXPECT_TRUE(fs::exists(m_dir / "reports" / "summary.json"));

    const int status = RunCli(emptyCache, "FILE:" + (m_dir / "no-keytab").string(), output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("velmoran-scan: Invalid credentials. ("), std::string::npos) << output;
    EXPECT_NE(output.find("no client keytab"), std::string::npos) << output;
}

}  // namespace
