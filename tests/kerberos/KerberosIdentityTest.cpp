// Initial tickets from a real MIT KDC that the library finds by the realm's DNS service records
// (through the resolver wrapper), into memory-only credential caches; every way it can fail
// ends in its own outcome and in bounded time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <profile.h>

#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "tests/support/TempDir.h"
#include "tests/support/kdc/TestKdc.h"
#include "tests/support/resolver/FakeDns.h"

namespace velmoran::kerberos {
namespace {

using testing::CredentialCacheFilesInTmp;
using testing::SilentKdc;
using testing::TestKdc;
using namespace std::chrono_literals;

std::string DefaultCacheFile() {
    const char* name = std::getenv("KRB5CCNAME");
    std::string file = name != nullptr ? name : "";
    if (file.rfind("FILE:", 0) == 0) file.erase(0, 5);
    return file;
}

// Whether the cache `name` holds credentials of `principal`, asked through a library context of
// its own (a memory cache is shared by every context of the process).
bool CacheHolds(const std::string& name, const std::string& principal) {
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) return false;
    krb5_ccache cache = nullptr;
    krb5_principal holder = nullptr;
    bool holds = false;
    if (krb5_cc_resolve(context, name.c_str(), &cache) == 0) {
        if (krb5_cc_get_principal(context, cache, &holder) == 0) {
            char* text = nullptr;
            if (krb5_unparse_name(context, holder, &text) == 0) {
                holds = principal == text;
                krb5_free_unparsed_name(context, text);
            }
            krb5_free_principal(context, holder);
        }
        krb5_cc_close(context, cache);
    }
    krb5_free_context(context);
    return holds;
}

class KerberosIdentityTest : public testing::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(testing::HostsWrapperProblem(), "");
        m_cachesBefore = CredentialCacheFilesInTmp();
        m_kdc = std::make_unique<TestKdc>();
    }

    void TearDown() override {
        // No credential cache file, neither the default one nor any in /tmp.
        const std::string defaultCache = DefaultCacheFile();
        ASSERT_FALSE(defaultCache.empty()) << "the tests run with KRB5CCNAME set";
        EXPECT_FALSE(std::filesystem::exists(defaultCache));
        EXPECT_EQ(CredentialCacheFilesInTmp(), m_cachesBefore);
    }

    // The realm's KDC is known only through these records.
    void PublishKdc(int port) {
        m_dns.Srv("_kerberos._udp." + m_kdc->Realm(), "dc1.example.test", port);
        m_dns.Srv("_kerberos._tcp." + m_kdc->Realm(), "dc1.example.test", port);
    }

    std::unique_ptr<KerberosIdentity> Obtain(const std::string& account,
                                             const std::string& password, KerberosOutcome& outcome,
                                             ObtainOptions options = {}) {
        return KerberosIdentity::Obtain({account, m_kdc->Realm()}, password, options, outcome);
    }

    testing::FakeDns m_dns;
    std::unique_ptr<TestKdc> m_kdc;
    std::set<std::string> m_cachesBefore;
};

TEST_F(KerberosIdentityTest, RightPasswordGivesATicketInAMemoryCacheThatGoesWithTheIdentity) {
    PublishKdc(m_kdc->Port());
    KerberosOutcome outcome;
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail << "\n" << m_kdc->ReadLog();
    EXPECT_EQ(outcome.error, KerberosError::None);
    EXPECT_EQ(identity->Principal().ToString(), "administrator@EXAMPLE.TEST");
    const std::string cache = identity->CacheName();
    EXPECT_EQ(cache.rfind("MEMORY:", 0), 0u) << cache;
    EXPECT_TRUE(CacheHolds(cache, "administrator@EXAMPLE.TEST"));
    EXPECT_NE(m_kdc->ReadLog().find("ISSUE: authtime"), std::string::npos);
    std::string detail;
    EXPECT_NE(identity->GssCredential(&detail), GSS_C_NO_CREDENTIAL) << detail;

    identity.reset();
    EXPECT_FALSE(CacheHolds(cache, "administrator@EXAMPLE.TEST"));
}

TEST_F(KerberosIdentityTest, TheKdcIsFoundThroughEitherServiceRecord) {
    for (const bool udp : {true, false}) {
        testing::FakeDns dns;
        if (udp) {
            dns.Srv("_kerberos._udp." + m_kdc->Realm(), "dc1.example.test", m_kdc->Port());
        } else {
            dns.Srv("_kerberos._tcp." + m_kdc->Realm(), "dc1.example.test", m_kdc->Port());
        }
        KerberosOutcome outcome;
        auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome);
        EXPECT_NE(identity, nullptr) << (udp ? "udp: " : "tcp: ") << outcome.detail;
    }
}

TEST_F(KerberosIdentityTest, EachRefusalHasItsOwnOutcome) {
    PublishKdc(m_kdc->Port());
    const struct {
        const char* account;
        const char* password;
        KerberosError error;
    } cases[] = {
        {TestKdc::kAdministrator, "Wrong-1", KerberosError::WrongPassword},
        {"nobody", TestKdc::kPassword, KerberosError::UnknownPrincipal},
        {TestKdc::kDisabled, TestKdc::kPassword, KerberosError::Disabled},
        {TestKdc::kExpired, TestKdc::kPassword, KerberosError::PasswordExpired},
    };
    for (const auto& c : cases) {
        KerberosOutcome outcome;
        auto identity = Obtain(c.account, c.password, outcome);
        EXPECT_EQ(identity, nullptr) << c.account;
        EXPECT_EQ(outcome.error, c.error) << c.account << ": " << outcome.detail;
        EXPECT_FALSE(outcome.detail.empty()) << c.account;
        EXPECT_EQ(outcome.detail.find(c.password), std::string::npos);
    }
}

TEST_F(KerberosIdentityTest, AnEmptyPasswordIsRefusedWithoutARequest) {
    PublishKdc(m_kdc->Port());
    KerberosOutcome outcome;
    auto identity = Obtain(TestKdc::kAdministrator, "", outcome);
    EXPECT_EQ(identity, nullptr);
    EXPECT_EQ(outcome.error, KerberosError::WrongPassword);
    EXPECT_EQ(m_kdc->ReadLog().find("AS_REQ"), std::string::npos) << m_kdc->ReadLog();
}

TEST_F(KerberosIdentityTest, AKdcThatIsDownIsUnreachable) {
    PublishKdc(m_kdc->Port());
    m_kdc->Stop();
    KerberosOutcome outcome;
    ObtainOptions options;
    options.limit = 60s;  // a watchdog: a refused connection must end the exchange itself
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome, options);
    EXPECT_EQ(identity, nullptr);
    EXPECT_EQ(outcome.error, KerberosError::KdcUnreachable) << outcome.detail;
    EXPECT_NE(outcome.detail.find("EXAMPLE.TEST"), std::string::npos) << outcome.detail;
}

TEST_F(KerberosIdentityTest, ARealmWithoutServiceRecordsHasNoKdc) {
    KerberosOutcome outcome;
    ObtainOptions options;
    options.limit = 60s;
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome, options);
    EXPECT_EQ(identity, nullptr);
    EXPECT_EQ(outcome.error, KerberosError::NoKdc) << outcome.detail;
}

TEST_F(KerberosIdentityTest, ASilentKdcEndsTheWaitAtTheLimitAndTheExchangeEndsLater) {
    SilentKdc silent;
    PublishKdc(silent.Port());
    const int before = KerberosIdentity::AbandonedExchanges();
    KerberosOutcome outcome;
    ObtainOptions options;
    options.limit = 1s;
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome, options);
    EXPECT_EQ(identity, nullptr);
    EXPECT_EQ(outcome.error, KerberosError::KdcUnreachable) << outcome.detail;
    EXPECT_EQ(KerberosIdentity::AbandonedExchanges(), before + 1);

    // Once the silent KDC is gone the library gives up on it, and the left exchange cleans up.
    silent.Close();
    for (int i = 0; i < 600 && KerberosIdentity::AbandonedExchanges() > before; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(KerberosIdentity::AbandonedExchanges(), before);
}

TEST_F(KerberosIdentityTest, AStopRequestEndsTheWait) {
    SilentKdc silent;
    PublishKdc(silent.Port());
    const int before = KerberosIdentity::AbandonedExchanges();
    int asked = 0;
    KerberosOutcome outcome;
    ObtainOptions options;
    options.limit = 60s;
    options.slice = 20ms;
    options.stopRequested = [&] { return ++asked == 3; };
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome, options);
    EXPECT_EQ(identity, nullptr);
    EXPECT_EQ(outcome.error, KerberosError::Stopped);
    EXPECT_EQ(asked, 3);
    silent.Close();
    for (int i = 0; i < 600 && KerberosIdentity::AbandonedExchanges() > before; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(KerberosIdentity::AbandonedExchanges(), before);
}

TEST(KerberosProfile, OwnSettingsComeBeforeTheUsersAndTheRestOfTheUsersStillApplies) {
    testing::TempDir dir;
    const auto user = dir / "user.conf";
    testing::WriteFileBytes(user,
                            "[libdefaults]\n dns_lookup_kdc = false\n rdns = true\n"
                            " dns_canonicalize_hostname = true\n clockskew = 123\n");
    KerberosProfile profile(user.string());
    EXPECT_EQ(profile.Path(), profile.OwnFile() + ":" + user.string());
    krb5_context context = nullptr;
    ASSERT_EQ(profile.NewContext(&context), 0);
    profile_t settings = nullptr;
    ASSERT_EQ(krb5_get_profile(context, &settings), 0);
    const auto boolean = [&](const char* name) {
        int value = -1;
        profile_get_boolean(settings, "libdefaults", name, nullptr, -1, &value);
        return value;
    };
    EXPECT_EQ(boolean("dns_lookup_kdc"), 1);
    EXPECT_EQ(boolean("rdns"), 0);
    EXPECT_EQ(boolean("dns_canonicalize_hostname"), 0);
    int skew = 0;
    profile_get_integer(settings, "libdefaults", "clockskew", nullptr, 0, &skew);
    EXPECT_EQ(skew, 123);
    profile_release(settings);
    krb5_free_context(context);

    // The process's profile takes the user's from KRB5_CONFIG, and /etc/krb5.conf without it.
    EXPECT_EQ(KerberosProfile::Instance().Path(),
              KerberosProfile::Instance().OwnFile() + ":" + std::getenv("KRB5_CONFIG"));
    const KerberosProfile systemOnly("");
    EXPECT_EQ(systemOnly.Path(), systemOnly.OwnFile() + ":/etc/krb5.conf");
}

}  // namespace
}  // namespace velmoran::kerberos
