#pragma once
// The fixture of signing in to a directory that says it is Active Directory: a real slapd that
// takes SASL GSSAPI binds only as Kerberos tickets of a real KDC, the KDC's and the directory's
// service records, and a check that no ticket was left in a file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "scan/CredentialCheck.h"
#include "scan/MailboxScan.h"
#include "scan/StopFlag.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/kdc/TestKdc.h"
#include "tests/support/resolver/FakeDns.h"
#include "tests/support/slapd/TestDirectory.h"

namespace velmoran::testing::signin {

using velmoran::testing::CredentialCacheFilesInTmp;
using velmoran::testing::SilentKdc;
using velmoran::testing::TestKdc;

constexpr const char* kBaseDn = "dc=example,dc=test";
// The resolver's search list of this test program.
#ifdef VELMORAN_SEARCH_DOMAIN
constexpr const char* kSearchDomain = VELMORAN_SEARCH_DOMAIN;
#else
constexpr const char* kSearchDomain = "test";
#endif
constexpr const char* kDcPrefix = "_ldap._tcp.dc._msdcs.";

// A directory that says it is Active Directory, of the realm of `kdc`, holding the login
// account and `recipients`: GSSAPI binds with the KDC's tickets only, and the domain's NetBIOS
// name EXAMPLE, published as Active Directory does, in a crossRef below the partitions
// container of its configuration naming context.
inline velmoran::dirserver::Options ActiveDirectoryOptions(
    const TestKdc& kdc, const std::vector<velmoran::dirserver::Recipient>& recipients,
    const std::string& baseDn = kBaseDn) {
    velmoran::dirserver::Options options;
    options.baseDn = baseDn;
    options.dnsNames = {kdc.ServiceHost()};
    options.rootDseLines = {"supportedCapabilities: 1.2.840.113556.1.4.800"};
    options.gssapi = velmoran::dirserver::GssapiOptions{};
    options.gssapi->keytab = kdc.LdapKeytab();
    options.gssapi->profile = kdc.ClientProfile();
    options.gssapi->host = kdc.ServiceHost();
    options.gssapi->realm = kdc.Realm();
    const std::string configuration = "cn=Configuration," + options.baseDn;
    options.rootDseLines.push_back("configurationNamingContext: " + configuration);
    options.ldif =
        velmoran::testing::DirectoryLdif(recipients, options.baseDn) + "dn: " + configuration +
        "\nobjectClass: organizationalRole\ncn: Configuration\n\n"
        "dn: cn=Partitions," +
        configuration +
        "\nobjectClass: organizationalRole\ncn: Partitions\n\n"
        "dn: cn=EXAMPLE,cn=Partitions," +
        configuration + "\nobjectClass: crossRef\ncn: EXAMPLE\nnCName: " + options.baseDn +
        "\nnETBIOSName: EXAMPLE\n\n";
    return options;
}

inline const std::u16string kPassword = AnsiToWide(TestKdc::kPassword);

class EditFields : public CEditFieldReader {
public:
    EditFields(std::u16string server, std::u16string user, std::u16string password)
        : m_texts{{IDC_EDIT_SERVER, std::move(server)},
                  {IDC_EDIT_USER, std::move(user)},
                  {IDC_EDIT_PASSWORD, std::move(password)}} {}
    std::u16string GetDlgItemText(int id) override { return m_texts.at(id); }

private:
    std::map<int, std::u16string> m_texts;
};

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ActiveDirectorySignInTest : public velmoran::testing::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(velmoran::testing::HostsWrapperProblem(), "");
        g_nStop.store(0);
        m_cachesBefore = CredentialCacheFilesInTmp();
        // As the program does at its start.
        velmoran::kerberos::KerberosProfile::ApplyToProcess();
        velmoran::testing::KdcOptions kdcOptions;
        kdcOptions.clockOffset = m_kdcClockOffset;
        m_kdc = std::make_unique<TestKdc>(kdcOptions);
        velmoran::dirserver::Options options =
            ActiveDirectoryOptions(*m_kdc, {velmoran::testing::Mailbox("m1")}, m_baseDn);
        options.gssapi->channelBinding = m_channelBinding;
        options.gssapi->securityProperties = m_saslSecurityProperties;
        options.tlsAtMost12 = m_tlsAtMost12;
        m_directory = std::make_unique<velmoran::testing::TestDirectory>(
            std::vector<velmoran::dirserver::Recipient>{}, options);
        m_server = AnsiToWide(m_kdc->ServiceHost() + ":" +
                              std::to_string(m_directory->Server().LdapPort()));
        // NetBIOS names are looked for under the search list's domain. The resolver reads the
        // list once per process, so each list has a test program of its own.
        m_dns.SetSearchList({kSearchDomain});
        for (const char* domain : {"EXAMPLE.test", "example.test", "Example.test", "EXAMPLE.TEST"})
            m_dns.Srv(kDcPrefix + std::string(domain), m_kdc->ServiceHost(),
                      m_directory->Server().LdapPort());
    }

    void TearDown() override {
        g_nStop.store(0);
        // Tickets lived in memory only: no cache file, neither the default one nor in /tmp.
        const char* cache = std::getenv("KRB5CCNAME");
        ASSERT_NE(cache, nullptr);
        EXPECT_FALSE(std::filesystem::exists(std::string(cache).substr(5))) << cache;
        EXPECT_EQ(CredentialCacheFilesInTmp(), m_cachesBefore);
    }

    void AddKdcRecords(int port = 0) {
        if (port == 0) port = m_kdc->Port();
        m_dns.Srv("_kerberos._udp." + m_kdc->Realm(), m_kdc->ServiceHost(), port);
        m_dns.Srv("_kerberos._tcp." + m_kdc->Realm(), m_kdc->ServiceHost(), port);
    }

    std::u16string Path() const { return u"LDAP://" + m_server; }

    HRESULT Open(const std::u16string& user, const std::u16string& password) {
        IDirectorySearch* search = nullptr;
        const HRESULT hr =
            ADsOpenObject(Path().c_str(), user.c_str(), password.c_str(), ADS_SECURE_AUTHENTICATION,
                          IID_IDirectorySearch, reinterpret_cast<void**>(&search));
        if (search) search->Release();
        return hr;
    }

    int AsRequests() const { return Count(m_kdc->ReadLog(), "AS_REQ"); }

    // The credential check and the scan with EXAMPLE\\administrator on the typed server: both
    // sign in, the scan finds the one mailbox, nothing is shown.
    void ExpectCheckAndScanSignIn() {
        EditFields fields(m_server, u"EXAMPLE\\administrator", kPassword);
        EXPECT_TRUE(VerifyCredentials(fields));
        CMailboxScan scan;
        scan.SetCredentials(m_server, u"EXAMPLE\\administrator", kPassword);
        EXPECT_TRUE(scan.EnumerateMailboxes());
        EXPECT_EQ(scan.m_arrMailboxes.size(), 1u);
        EXPECT_TRUE(m_boxes.Messages().empty());
    }

    // The TLS channel binding the directory checks, and whether it holds its sessions to TLS
    // 1.2; a derived fixture sets them before SetUp.
    velmoran::dirserver::ChannelBinding m_channelBinding =
        velmoran::dirserver::ChannelBinding::None;
    bool m_tlsAtMost12 = false;
    // The KDC's clock off from this machine's (TestKdc's clockOffset); empty: the same.
    std::string m_kdcClockOffset;
    // The directory's naming context (the KDC's realm is EXAMPLE.TEST whatever it is).
    std::string m_baseDn = kBaseDn;
    // The directory's sasl-secprops ("minssf=56": a bind must set up a security layer).
    std::string m_saslSecurityProperties;
    velmoran::testing::FakeDns m_dns;
    std::unique_ptr<TestKdc> m_kdc;
    std::unique_ptr<velmoran::testing::TestDirectory> m_directory;
    std::u16string m_server;
    std::set<std::string> m_cachesBefore;
    velmoran::testing::RecordingMessageBoxes m_boxes;
};

}  // namespace velmoran::testing::signin
