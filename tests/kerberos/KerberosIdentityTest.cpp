// Initial tickets from a real MIT KDC that the library finds by the realm's DNS service records
// (through the resolver wrapper), into memory-only credential caches; every way it can fail
// ends in its own outcome and in bounded time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <profile.h>

#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "tests/support/ProcessCounts.h"
#include "tests/support/TempDir.h"
#include "tests/support/Watchdog.h"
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

// A stop made from another thread while `call` waits on a KDC that never answers, far below
// the wait limit; the watchdog turns a wait for the library's own timeout into a failure.
KerberosOutcome StoppedWhileWaiting(
    const std::function<KerberosOutcome(const ObtainOptions&)>& call) {
    std::atomic<bool> stop{false};
    ObtainOptions options;
    options.limit = 60s;
    options.stopRequested = [&stop] { return stop.load(); };
    return testing::WithinWatchdog([&] { return call(options); }, 300ms, [&stop] { stop = true; },
                                   std::chrono::seconds(20));
}

// The threads of this process before a test's exchange: a thread is started and joined first, so
// that the sanitizer's own helper, which starts with the process's first thread, is among them.
std::size_t ThreadsBefore() {
    std::thread([] {}).join();
    return testing::ThreadCount();
}

// Until the exchanges left behind since `before` have ended and been joined.
void AwaitLeftExchanges(int before) {
    for (int i = 0; i < 600 && KerberosIdentity::AbandonedExchanges() > before; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(KerberosIdentity::AbandonedExchanges(), before);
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

// The KDC's clock a day ahead of this machine's: the library takes the KDC's time for its
// requests, and the identity says how far apart the clocks are.
TEST_F(KerberosIdentityTest, TheKdcsClockOffsetIsMeasured) {
    if (testing::FakeClockLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    // This machine's own KDC: no offset worth the name.
    PublishKdc(m_kdc->Port());
    KerberosOutcome outcome;
    auto same = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome);
    ASSERT_NE(same, nullptr) << outcome.detail;
    EXPECT_LE(std::chrono::abs(same->KdcClockOffset()), std::chrono::seconds(5));

    testing::KdcOptions options;
    options.clockOffset = "+1d";
    TestKdc skewed(options);
    testing::FakeDns dns;
    dns.Srv("_kerberos._udp." + skewed.Realm(), "dc1.example.test", skewed.Port());
    dns.Srv("_kerberos._tcp." + skewed.Realm(), "dc1.example.test", skewed.Port());
    auto identity = KerberosIdentity::Obtain({TestKdc::kAdministrator, skewed.Realm()},
                                             TestKdc::kPassword, {}, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail;
    const auto offset = identity->KdcClockOffset();
    EXPECT_GT(offset, std::chrono::hours(23)) << offset.count();
    EXPECT_LT(offset, std::chrono::hours(25)) << offset.count();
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

TEST_F(KerberosIdentityTest, AStopDuringTheInitialTicketRequestNeedsNoAnswerAndLeavesNoThread) {
    SilentKdc silent;
    PublishKdc(silent.Port());
    const std::size_t threads = ThreadsBefore();
    const int before = KerberosIdentity::AbandonedExchanges();
    const KerberosOutcome outcome = StoppedWhileWaiting([&](const ObtainOptions& options) {
        KerberosOutcome o;
        EXPECT_EQ(Obtain(TestKdc::kAdministrator, TestKdc::kPassword, o, options), nullptr);
        return o;
    });
    EXPECT_EQ(outcome.error, KerberosError::Stopped) << outcome.detail;
    EXPECT_TRUE(silent.Asked());
    EXPECT_EQ(KerberosIdentity::AbandonedExchanges(), before + 1);

    // The KDC stays silent: the exchange ends with the library's own timeout, and is joined.
    AwaitLeftExchanges(before);
    EXPECT_EQ(testing::ThreadCount(), threads);
}

TEST_F(KerberosIdentityTest, AStopDuringTheServiceTicketRequestNeedsNoAnswerAndLeavesNoThread) {
    PublishKdc(m_kdc->Port());
    KerberosOutcome outcome;
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail << "\n" << m_kdc->ReadLog();
    const std::string host = m_kdc->ServiceHost();
    const std::size_t threads = ThreadsBefore();
    const int before = KerberosIdentity::AbandonedExchanges();

    m_kdc->Freeze();
    outcome = StoppedWhileWaiting([&](const ObtainOptions& options) {
        KerberosOutcome o;
        EXPECT_FALSE(identity->AddServiceTicket("ldap", host, host, options, o));
        return o;
    });
    EXPECT_EQ(outcome.error, KerberosError::Stopped) << outcome.detail;
    EXPECT_EQ(KerberosIdentity::AbandonedExchanges(), before + 1);

    // The identity goes before the KDC answers: the late ticket lands in the exchange's own
    // cache, never in the one destroyed with the identity.
    const std::string cache = identity->CacheName();
    identity.reset();
    m_kdc->Thaw();
    AwaitLeftExchanges(before);
    EXPECT_EQ(testing::ThreadCount(), threads);
    EXPECT_NE(m_kdc->ReadLog().find("TGS_REQ"), std::string::npos) << m_kdc->ReadLog();
    EXPECT_FALSE(CacheHolds(cache, "administrator@EXAMPLE.TEST"));
}

TEST_F(KerberosIdentityTest, TheServiceTicketAskedForOnItsOwnThreadLandsInTheIdentitysCache) {
    PublishKdc(m_kdc->Port());
    KerberosOutcome outcome;
    auto identity = Obtain(TestKdc::kAdministrator, TestKdc::kPassword, outcome);
    ASSERT_NE(identity, nullptr) << outcome.detail << "\n" << m_kdc->ReadLog();
    const std::string host = m_kdc->ServiceHost();
    const ObtainOptions options;
    EXPECT_TRUE(identity->AddServiceTicket("ldap", host, host, options, outcome)) << outcome.detail;
    EXPECT_EQ(outcome.error, KerberosError::None);
    krb5_context context = nullptr;
    ASSERT_EQ(krb5_init_context(&context), 0);
    krb5_ccache ccache = nullptr;
    ASSERT_EQ(krb5_cc_resolve(context, identity->CacheName().c_str(), &ccache), 0);
    krb5_principal server = nullptr;
    ASSERT_EQ(krb5_parse_name(context, ("ldap/" + host + "@" + m_kdc->Realm()).c_str(), &server),
              0);
    krb5_creds wanted{};
    wanted.server = server;
    ASSERT_EQ(krb5_cc_get_principal(context, ccache, &wanted.client), 0);
    krb5_creds found{};
    EXPECT_EQ(krb5_cc_retrieve_cred(context, ccache, 0, &wanted, &found), 0);
    krb5_free_cred_contents(context, &found);
    krb5_free_principal(context, wanted.client);
    krb5_free_principal(context, server);
    krb5_cc_close(context, ccache);
    krb5_free_context(context);

    // An unknown service is told apart.
    EXPECT_FALSE(identity->AddServiceTicket("ldap", "nohost.example.test", "nohost.example.test",
                                            options, outcome));
    EXPECT_EQ(outcome.error, KerberosError::UnknownPrincipal) << outcome.detail;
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
