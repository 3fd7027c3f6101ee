// The application's sign-in: the settings file and its key and secret files checked before use,
// and the token requests against the real Graph emulator (its own reading of the identity
// platform's documents) with a certificate and with a secret, each refusal turned into a cause
// that names what to fix, the token renewed as it nears its end, and neither the secret nor
// the token in anything the library says or prints.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/graph/AppSignIn.h"
#include "platform/graph/ClientAssertion.h"
#include "platform/graph/GraphError.h"
#include "platform/graph/M365Config.h"
#include "platform/messaging/Transport.h"
#include "tests/support/EnvironmentVariables.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/TestGraph.h"

namespace velmoran::graph {
namespace {

using testing::GraphEnvironment;
using testing::GraphOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::TestGraph;

constexpr const char* kOtherSecret = "Wrong~s3cr3t.not-the-one_9931";

// The sign-in asks nothing of the mailboxes.
GraphOptions Options() {
    return testing::OptionsWithoutMailboxes();
}

void Write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
    testing::WriteFileBytes(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A settings folder for one application: the files it names copied in, each 0600.
class AppFiles {
public:
    std::filesystem::path Secret(const GraphOptions& o, const std::string& secret) {
        Write(m_dir / "secret", secret + "\n");
        return Config(o.tenantId, o.clientId, "client_secret_file = secret\n");
    }
    std::filesystem::path Certificate(const GraphOptions& o, const std::filesystem::path& cert,
                                      const std::filesystem::path& key,
                                      const std::string& tenant = {}) {
        Write(m_dir / "app.pem", ReadFileBytes(cert), 0644);
        Write(m_dir / "app.key", ReadFileBytes(key));
        return Config(
            tenant.empty() ? o.tenantId : tenant, o.clientId,
            "certificate = app.pem\nprivate_key = " + (m_dir / "app.key").string() + "\n");
    }
    std::filesystem::path Config(const std::string& tenant, const std::string& clientId,
                                 const std::string& credential) {
        Write(m_dir / "microsoft365.conf", "# Velmoran's application\ntenant = " + tenant +
                                               "\n\nclient_id = " + clientId + "\n" + credential);
        return m_dir / "microsoft365.conf";
    }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
};

std::shared_ptr<AppSignIn> SignIn(const std::filesystem::path& config) {
    std::string error;
    auto signIn = AppSignIn::FromConfigFile(config, error);
    EXPECT_TRUE(signIn) << error;
    return signIn;
}

std::size_t TokenRequests(const TestGraph& graph) {
    std::size_t n = 0;
    for (const auto& line : graph.RequestLog()) {
        if (line.find("oauth2/v2.0/token") != std::string::npos) ++n;
    }
    return n;
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// What the Graph emulator answers to a mailbox's root folder asked for with `token`.
std::pair<long, std::string> GetRootFolder(const TestGraph& graph, const std::string& token) {
    std::string body;
    long status = 0;
    CURL* curl = curl_easy_init();
    const std::string url = graph.BaseUrl() + "/v1.0/users/ann@" + graph.Options().tenantName +
                            "/mailFolders/msgfolderroot";
    const std::string authorization = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, graph.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return {status, body};
}

class SignInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_graph = new TestGraph(Options()); }
    static void TearDownTestSuite() {
        delete s_graph;
        s_graph = nullptr;
    }
    static TestGraph* s_graph;
};
TestGraph* SignInTest::s_graph = nullptr;

TEST_F(SignInTest, CertificateAndSecretAreAccepted) {
    GraphEnvironment env(*s_graph);
    const GraphOptions& o = s_graph->Options();
    AppFiles certificate, secret;
    for (const auto& config :
         {certificate.Certificate(o, s_graph->ClientCertificateFile(), s_graph->ClientKeyFile()),
          secret.Secret(o, o.clientSecret)}) {
        SCOPED_TRACE(config.string());
        auto signIn = SignIn(config);
        ASSERT_TRUE(signIn);
        EXPECT_EQ(signIn->TokenUrl(), s_graph->TokenUrl());
        const std::size_t before = TokenRequests(*s_graph);
        Secret token;
        std::string cause;
        ASSERT_TRUE(signIn->AccessToken(token, cause)) << cause;
        EXPECT_FALSE(token.empty());
        // Kept: asked again, the same token without another request.
        Secret again;
        ASSERT_TRUE(signIn->AccessToken(again, cause)) << cause;
        EXPECT_EQ(again, token);
        EXPECT_EQ(TokenRequests(*s_graph), before + 1);
        // Refused where it was shown: a new one is asked for.
        signIn->Invalidate(token);
        ASSERT_TRUE(signIn->AccessToken(again, cause)) << cause;
        EXPECT_EQ(TokenRequests(*s_graph), before + 2);
    }
}

struct Refusal {
    const char* name;
    bool noConsent;
    int certificateDays;
    const char* credential;  // "secret", "other-secret", "certificate", "other-certificate"
    bool otherTenant;
    const char* cause;    // in the cause, whichever step gives it
    bool refusedLocally;  // the settings are refused before anything is sent
    // The identity platform issues a token without the permission; Graph refuses it.
    bool refusedByGraph = false;
};

const Refusal kRefusals[] = {
    {"wrong secret", false, 2, "other-secret", false, "client secret was refused", false},
    {"unregistered certificate", false, 2, "other-certificate", false,
     "certificate's signed assertion was refused", false},
    {"wrong tenant", false, 2, "secret", true, "tenant was not found", false},
    {"wrong tenant, certificate", false, 2, "certificate", true, "tenant was not found", false},
    {"expired certificate", false, 0, "certificate", false, "certificate has expired", true},
    {"no consent", true, 2, "secret", false, "administrator's consent", false, true},
};

TEST(SignInRefusalTest, EachRefusalHasAClearCause) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        GraphOptions options = Options();
        options.noConsent = r.noConsent;
        options.clientCertificateDays = r.certificateDays;
        TestGraph graph(options);
        GraphEnvironment env(graph);
        const GraphOptions& o = graph.Options();
        const std::string tenant =
            r.otherTenant ? "0b7d3e55-9a41-4c28-8f6e-2d5c1a9b7e03" : o.tenantId;
        AppFiles files;
        const std::string credential = r.credential;
        std::filesystem::path config;
        if (credential == "secret" || credential == "other-secret") {
            config = files.Secret(o, credential == "secret" ? o.clientSecret : kOtherSecret);
            if (r.otherTenant) {
                config = files.Config(tenant, o.clientId, "client_secret_file = secret\n");
            }
        } else if (credential == "certificate") {
            config =
                files.Certificate(o, graph.ClientCertificateFile(), graph.ClientKeyFile(), tenant);
        } else {
            config = files.Certificate(o, graph.OtherCertificateFile(), graph.OtherKeyFile());
        }
        std::string error;
        auto signIn = AppSignIn::FromConfigFile(config, error);
        if (r.refusedLocally) {
            EXPECT_FALSE(signIn);
            EXPECT_THAT(error, HasSubstr(r.cause));
            EXPECT_EQ(TokenRequests(graph), 0u);
            continue;
        }
        ASSERT_TRUE(signIn) << error;
        Secret token;
        std::string cause;
        if (r.refusedByGraph) {
            ASSERT_TRUE(signIn->AccessToken(token, cause)) << cause;
            const auto [status, body] = GetRootFolder(graph, std::string(token.view()));
            EXPECT_EQ(status, 403) << body;
            EXPECT_THAT(GraphErrorCause(status, body), HasSubstr(r.cause));
            continue;
        }
        EXPECT_FALSE(signIn->AccessToken(token, cause)) << "a token for a refused application";
        EXPECT_TRUE(token.empty());
        EXPECT_THAT(cause, HasSubstr(r.cause));
        EXPECT_THAT(cause, HasSubstr("AADSTS"));
        EXPECT_THAT(cause, Not(HasSubstr(kOtherSecret)));
        EXPECT_THAT(cause, Not(HasSubstr(o.clientSecret)));
        // The refusal stands for the run: asked again, the same cause and no new request.
        const std::size_t asked = TokenRequests(graph);
        std::string again;
        EXPECT_FALSE(signIn->AccessToken(token, again));
        EXPECT_EQ(again, cause);
        EXPECT_EQ(TokenRequests(graph), asked);
    }
}

// Hostile answers of the token endpoint, read without a network: every one ends in a token with a
// lifetime held to a minute and a day, or in a clear cause; none overflows, recurses or runs
// long (a description of "AADSTS" and 100,000 digits, 100,000 nested arrays).
TEST(TokenAnswerTest, EveryAnswerEndsInATokenOrACause) {
    M365Config config;
    config.tenant = "contoso.onmicrosoft.com";
    config.clientId = "2f0c1b7e-5a43-4d8e-9b61-3c7a2e9d5f10";
    std::string error;
    const auto signIn = AppSignIn::WithSecret(config, "s3cret", error);
    ASSERT_TRUE(signIn) << error;
    const auto token = [](const std::string& expiresIn) {
        return R"({"token_type": "Bearer", "access_token": "tok", "expires_in": )" + expiresIn +
               "}";
    };
    struct Case {
        const char* what;
        long status;
        std::string body;
        bool ok;
        long long lifetime;  // when ok
        std::string causeHolds;
    };
    const std::string digits(100000, '7');
    const Case cases[] = {
        {"an hour", 200, token("3599"), true, 3599, ""},
        {"near the largest signed integer", 200, token("9223372036854775807"), true, 86400, ""},
        {"the largest unsigned integer", 200, token("18446744073709551615"), true, 86400, ""},
        {"a number as a long string", 200, token("\"" + digits + "\""), true, 86400, ""},
        {"a second", 200, token("1"), true, 60, ""},
        {"negative", 200, token("-5"), false, 0, "no usable bearer token"},
        {"a float past any integer", 200, token("1e300"), false, 0, "no usable bearer token"},
        {"no lifetime", 200, R"({"token_type": "Bearer", "access_token": "tok"})", false, 0,
         "no usable bearer token"},
        {"a code with 100,000 digits", 400,
         R"({"error": "invalid_client", "error_description": "AADSTS)" + digits + R"(: no"})",
         false, 0, "The identity platform said: AADSTS777"},
        {"a code and the secret", 401,
         R"({"error": "invalid_client", "error_description": "AADSTS7000215: s3cret is wrong"})",
         false, 0, "the client secret was refused"},
        {"a code too large in error_codes", 400,
         R"({"error": "invalid_request", "error_codes": [18446744073709551615]})", false, 0,
         "HTTP 400 (invalid_request)"},
        {"100,000 nested arrays", 400, std::string(100000, '[') + std::string(100000, ']'), false,
         0, "without a JSON answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body;
        const AppSignIn::Renewal renewal = signIn->ReadAnswer(c.status, body);
        EXPECT_EQ(renewal.ok, c.ok) << renewal.cause;
        if (c.ok) {
            EXPECT_EQ(renewal.lifetime.count(), c.lifetime);
            continue;
        }
        EXPECT_THAT(renewal.cause, HasSubstr(c.causeHolds));
        EXPECT_THAT(renewal.cause, Not(HasSubstr("s3cret")));
    }
}

TEST(TokenAnswerTest, AadstsCodesAreReadByHandWithABoundedLength) {
    EXPECT_EQ(AadstsCodes("AADSTS7000215: Invalid client secret"),
              (std::vector<std::string>{"7000215"}));
    EXPECT_EQ(AadstsCodes("AADSTS90002 then AADSTS900023."),
              (std::vector<std::string>{"90002", "900023"}));
    EXPECT_TRUE(AadstsCodes("AADSTS" + std::string(100000, '1')).empty());
    EXPECT_TRUE(AadstsCodes("AADSTS: none, AADSTSx").empty());
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "AADSTS1 ";
    EXPECT_EQ(AadstsCodes(many).size(), 8u);
}

// Renewal tests cannot wait the minute a token is held to at least.
struct ShortTokenLifetimes {
    ShortTokenLifetimes() { velmoran::graph::SetShortestTokenLifetime(std::chrono::seconds(1)); }
    ~ShortTokenLifetimes() { velmoran::graph::SetShortestTokenLifetime(std::chrono::seconds(0)); }
};

// A token of a two-second life is kept for the first half of it, then renewed; threads asking
// together while none is kept send one request between them.
TEST(SignInRenewalTest, AnEndingTokenIsRenewedOnceForAllThreads) {
    GraphOptions options = Options();
    options.tokenLifetimeSeconds = 2;
    const ShortTokenLifetimes shortLifetimes;
    TestGraph graph(options);
    GraphEnvironment env(graph);
    AppFiles files;
    auto signIn = SignIn(
        files.Certificate(graph.Options(), graph.ClientCertificateFile(), graph.ClientKeyFile()));
    ASSERT_TRUE(signIn);

    std::vector<Secret> tokens(8);
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> threads;
        for (auto& t : tokens) {
            threads.emplace_back([&signIn, &t, &failures] {
                std::string cause;
                if (!signIn->AccessToken(t, cause)) ++failures;
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(TokenRequests(graph), 1u);
    for (const auto& t : tokens) EXPECT_EQ(t, tokens.front());

    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    Secret renewed;
    std::string cause;
    ASSERT_TRUE(signIn->AccessToken(renewed, cause)) << cause;
    EXPECT_EQ(TokenRequests(graph), 2u);
    EXPECT_NE(renewed, tokens.front());
}

// The endpoint gone while the kept token is due for renewal: the kept token serves until its
// end, then the cause says the endpoint could not be reached. A six-second token is renewed
// from its third second and used until shortly before its sixth.
TEST(SignInRenewalTest, AKeptTokenOutlastsAVanishedEndpointUntilItsEnd) {
    GraphOptions options = Options();
    options.tokenLifetimeSeconds = 6;
    const ShortTokenLifetimes shortLifetimes;
    TestGraph graph(options);
    GraphEnvironment env(graph);
    AppFiles files;
    auto signIn = SignIn(files.Secret(graph.Options(), graph.Options().clientSecret));
    ASSERT_TRUE(signIn);
    Secret token;
    std::string cause;
    ASSERT_TRUE(signIn->AccessToken(token, cause)) << cause;
    const auto start = std::chrono::steady_clock::now();
    graph.Stop();

    std::this_thread::sleep_until(start + std::chrono::milliseconds(3600));
    Secret kept;
    ASSERT_TRUE(signIn->AccessToken(kept, cause)) << cause;
    EXPECT_EQ(kept, token);

    std::this_thread::sleep_until(start + std::chrono::milliseconds(6000));
    Secret none;
    EXPECT_FALSE(signIn->AccessToken(none, cause));
    EXPECT_THAT(cause, HasSubstr("could not be reached"));
    EXPECT_THAT(cause, Not(HasSubstr(std::string(token.view()))));
}

// The token endpoint busy (503 with Retry-After) or its connection cut: asked again after the
// wait it asks for, a bounded number of times; the cause then says first that the platform is
// at fault. A wait it asks for is given up at the caller's abandon check.
TEST(SignInWaitTest, AServiceFaultIsAskedAgainBoundedAndStoppable) {
    struct Case {
        const char* what;
        int unavailable;
        int cut;
        bool ok;
        const char* causeStart;
    };
    for (const Case& c :
         {Case{"503 twice", 2, 0, true, ""}, Case{"cut once", 0, 1, true, ""},
          Case{"503 for good", 1000, 0, false, "the identity platform is unavailable (503)"},
          Case{"cut for good", 0, 1000, false, "the identity platform could not be reached"}}) {
        SCOPED_TRACE(c.what);
        GraphOptions options = Options();
        options.unavailableTokens = c.unavailable;
        options.cutTokens = c.cut;
        options.retryAfterSeconds = 0;
        TestGraph graph(options);
        GraphEnvironment env(graph);
        AppFiles files;
        auto signIn = SignIn(files.Secret(graph.Options(), graph.Options().clientSecret));
        ASSERT_TRUE(signIn);
        signIn->SetRetries(3, std::chrono::milliseconds(1000));
        Secret token;
        std::string cause;
        EXPECT_EQ(signIn->AccessToken(token, cause), c.ok) << cause;
        if (!c.ok) {
            EXPECT_EQ(cause.rfind(c.causeStart, 0), 0u) << cause;
            EXPECT_THAT(cause, HasSubstr("asked 3 times"));
        }
    }

    GraphOptions options = Options();
    options.unavailableTokens = 1000;
    options.retryAfterSeconds = 60;
    TestGraph graph(options);
    GraphEnvironment env(graph);
    AppFiles files;
    auto signIn = SignIn(files.Secret(graph.Options(), graph.Options().clientSecret));
    ASSERT_TRUE(signIn);
    const auto start = std::chrono::steady_clock::now();
    const auto soon = [start] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    };
    Secret token;
    std::string cause;
    EXPECT_FALSE(signIn->AccessToken(token, cause, soon));
    EXPECT_THAT(cause, HasSubstr("given up"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A token endpoint that accepts the connection and never answers: the caller's abandon check
// ends the wait, and without one the time limit does; a caller waiting for another thread's
// renewal gives up on its own check too.
TEST(SignInWaitTest, ASilentEndpointIsAbandonedOrTimedOut) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::setenv("VELMORAN_M365_LOGIN_URL", base.c_str(), 1);

    AppFiles files;
    GraphOptions o;
    auto signIn = SignIn(files.Secret(o, o.clientSecret));
    ::unsetenv("VELMORAN_M365_LOGIN_URL");
    ASSERT_TRUE(signIn);

    const auto start = std::chrono::steady_clock::now();
    const auto soon = [start] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    };
    Secret token;
    std::string cause;
    EXPECT_FALSE(signIn->AccessToken(token, cause, soon));
    EXPECT_THAT(cause, HasSubstr("given up"));

    signIn->SetTimeout(std::chrono::milliseconds(400));
    EXPECT_FALSE(signIn->AccessToken(token, cause));
    EXPECT_THAT(cause, HasSubstr("could not be reached"));
    EXPECT_THAT(cause, Not(HasSubstr(o.clientSecret)));

    // A thread waiting for another's renewal asks its own stop check meanwhile.
    signIn->SetTimeout(std::chrono::milliseconds(5000));
    std::atomic<bool> renewerDone{false};
    std::thread renewer([&] {
        Secret t;
        std::string c;
        signIn->AccessToken(t, c);
        renewerDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    const auto waited = [asked] {
        return std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(200);
    };
    std::string waiterCause;
    EXPECT_FALSE(signIn->AccessToken(token, waiterCause, waited));
    EXPECT_FALSE(renewerDone.load()) << "the waiter waited for the renewal's end";
    EXPECT_THAT(waiterCause, HasSubstr("given up"));
    renewer.join();
    ::close(listener);
}

// Every line the library could print or return, across success and refusals, searched for
// the secret and the tokens it obtained.
TEST_F(SignInTest, NeitherSecretNorTokenAppearsInOutput) {
    GraphEnvironment env(*s_graph);
    const GraphOptions& o = s_graph->Options();
    AppFiles good, bad;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string text, cause, error;
    Secret token;
    auto signIn = AppSignIn::FromConfigFile(good.Secret(o, o.clientSecret), error);
    text += error;
    if (signIn) {
        signIn->AccessToken(token, cause);
        text += cause;
    }
    auto wrong = AppSignIn::FromConfigFile(bad.Secret(o, kOtherSecret), error);
    text += error;
    Secret none;
    if (wrong) {
        wrong->AccessToken(none, cause);
        text += cause;
    }
    text += ::testing::internal::GetCapturedStdout();
    text += ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(token.empty()) << text;
    EXPECT_THAT(text, HasSubstr("client secret was refused"));
    EXPECT_THAT(text, Not(HasSubstr(o.clientSecret)));
    EXPECT_THAT(text, Not(HasSubstr(kOtherSecret)));
    EXPECT_THAT(text, Not(HasSubstr(std::string(token.view()))));
    // Nothing written next to the settings but what the test put there.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(good.Dir().Path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("microsoft365.conf", "secret"));
}

// ---- the settings file ----

struct ConfigCase {
    const char* name;
    const char* text;
    const char* error;
    mode_t secretMode = 0600;
};

const ConfigCase kConfigCases[] = {
    {"no tenant", "client_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\nclient_secret_file = s\n",
     "tenant is missing"},
    {"no client id", "tenant = contoso.onmicrosoft.com\nclient_secret_file = s\n",
     "client_id is missing"},
    {"no credential",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n",
     "no credential"},
    {"certificate without key",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "certificate = a.pem\n",
     "private_key is missing"},
    {"key without certificate",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "private_key = a.key\n",
     "certificate is missing"},
    {"both credentials",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "certificate = a.pem\nprivate_key = a.key\nclient_secret_file = s\n",
     "not both"},
    {"line without equals", "tenant contoso.onmicrosoft.com\n", "line 1: expected \"key = value\""},
    {"unknown key", "# comment\n\ntennant = contoso.onmicrosoft.com\n",
     "line 3: unknown key \"tennant\""},
    {"empty value", "tenant =\n", "line 1: tenant has no value"},
    {"key twice", "tenant = a.example\ntenant = b.example\n", "line 2: tenant is given twice"},
    {"client id not a GUID", "client_id = my-app\n", "line 1: client_id must be"},
    {"tenant with a slash", "tenant = contoso.com/../x\n", "line 1: tenant must be"},
    {"secret file missing",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "client_secret_file = nothing-here\n",
     "nothing-here: cannot be read"},
    {"secret file group-readable",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "client_secret_file = s\n",
     "group or others may read or write it (mode 0640)", 0640},
    {"secret file others-writable",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "client_secret_file = s\n",
     "(mode 0602)", 0602},
    {"secret file a folder",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "client_secret_file = .\n",
     "not a regular file"},
    {"key file not a key",
     "tenant = contoso.onmicrosoft.com\nclient_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
     "certificate = s\nprivate_key = s\n",
     "holds no PEM certificate"},
};

TEST(M365ConfigTest, EachBadSettingIsRefusedWithItsReason) {
    for (const ConfigCase& c : kConfigCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Write(dir / "s", "Vq8~s3cr3t.config-case\n", c.secretMode);
        Write(dir / "microsoft365.conf", c.text);
        std::string error;
        EXPECT_FALSE(AppSignIn::FromConfigFile(dir / "microsoft365.conf", error));
        EXPECT_THAT(error, HasSubstr(c.error));
        EXPECT_THAT(error, Not(HasSubstr("s3cr3t")));
    }
}

TEST(M365ConfigTest, MissingFileSaysWhatToCreate) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(LoadM365Config(dir / "microsoft365.conf", error));
    EXPECT_THAT(error, HasSubstr("does not exist"));
    // The manual is installed; README is not.
    EXPECT_THAT(error, HasSubstr("microsoft365.conf(5)"));
    EXPECT_THAT(error, Not(HasSubstr("README")));
}

TEST(M365ConfigTest, UnreadableOrForeignSecretFileIsRefused) {
    TempDir dir;
    Write(dir / "s", "Vq8~s3cr3t.config-case\n", 0600);
    std::string error;
    if (::geteuid() == 0) {
        // Root reads any file; a file of another owner shows the owner rule instead.
        ASSERT_EQ(::chown((dir / "s").c_str(), 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(ReadPrivateFile(dir / "s", error));
        EXPECT_THAT(error, HasSubstr("not owned by this user"));
    } else {
        ASSERT_EQ(::chmod((dir / "s").c_str(), 0), 0);
        EXPECT_FALSE(ReadPrivateFile(dir / "s", error));
        EXPECT_THAT(error, HasSubstr("cannot be read"));
    }
    EXPECT_THAT(error, Not(HasSubstr("s3cr3t")));
}

TEST(M365ConfigTest, PathsAreTakenFromTheSettingsFolderAndXdgConfigHome) {
    TempDir dir;
    Write(dir / "microsoft365.conf",
          "tenant = 5d1f8a3c-2b7e-4f60-9c14-8a2e6b0d3f71\n"
          "client_id = 8c4e2a61-7f3b-4d95-b0a8-1e6c9d2f5a47\n"
          "  certificate = app.pem  \nprivate_key=/keys/app.key\n");
    std::string error;
    const auto config = LoadM365Config(dir / "microsoft365.conf", error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->certificateFile, dir / "app.pem");
    EXPECT_EQ(config->privateKeyFile, "/keys/app.key");
    EXPECT_TRUE(config->clientSecretFile.empty());

    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    EXPECT_EQ(DefaultM365ConfigPath(), dir / "velmoran" / "microsoft365.conf");
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// The environment variables the search reads, set for the object's life and put back after.
struct SearchEnvironment {
    SearchEnvironment(const char* configHomeValue, const char* homeValue,
                      const char* configDirsValue)
        : configHome("XDG_CONFIG_HOME", configHomeValue),
          home("HOME", homeValue),
          configDirs("XDG_CONFIG_DIRS", configDirsValue) {}
    testing::ScopedEnv configHome;
    testing::ScopedEnv home;
    testing::ScopedEnv configDirs;
};

// The user's folder first, then each system folder of XDG_CONFIG_DIRS in its order, then
// /etc/velmoran; the first file that exists is read, and a file named on the command line
// comes before all of them. Relative folders are no places to look.
TEST(M365ConfigTest, TheFirstFileFoundOfTheUsersAndTheSystemsFoldersIsRead) {
    TempDir dir;
    const std::string user = (dir / "user").string();
    const std::string home = (dir / "home").string();
    const std::string first = (dir / "xdg1").string();
    const std::string second = (dir / "xdg2").string();
    const std::string dirs = first + ":relative:" + second;
    const auto file = [](const std::string& folder) {
        return std::filesystem::path(folder) / "velmoran" / "microsoft365.conf";
    };
    const std::filesystem::path etc = "/etc/velmoran/microsoft365.conf";
    struct Case {
        const char* what;
        const char* configHome;
        const char* home;
        const char* configDirs;
        std::vector<std::string> present;  // folders holding the file
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"the user's folder wins",
         user.c_str(),
         home.c_str(),
         dirs.c_str(),
         {user, first, second},
         file(user)},
        {"~/.config without XDG_CONFIG_HOME",
         nullptr,
         home.c_str(),
         dirs.c_str(),
         {home + "/.config", first},
         file(home + "/.config")},
        {"a relative XDG_CONFIG_HOME is ignored",
         "relative",
         home.c_str(),
         dirs.c_str(),
         {home + "/.config"},
         file(home + "/.config")},
        {"the first system folder",
         user.c_str(),
         home.c_str(),
         dirs.c_str(),
         {first, second},
         file(first)},
        {"the second system folder",
         user.c_str(),
         home.c_str(),
         dirs.c_str(),
         {second},
         file(second)},
        {"no home folder at all", nullptr, nullptr, dirs.c_str(), {second}, file(second)},
        {"none found: the user's, to be named missing",
         user.c_str(),
         home.c_str(),
         dirs.c_str(),
         {},
         file(user)},
        {"none found and no home: the first system folder's",
         nullptr,
         nullptr,
         dirs.c_str(),
         {},
         file(first)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.Path());
        std::filesystem::create_directories(dir.Path());
        for (const std::string& folder : c.present) {
            std::filesystem::create_directories(file(folder).parent_path());
            Write(file(folder), "tenant = x\n", 0644);
        }
        const SearchEnvironment environment(c.configHome, c.home, c.configDirs);
        // Unless the machine itself holds one there.
        if (!std::filesystem::exists(etc)) {
            EXPECT_EQ(DefaultM365ConfigPath(), c.expected);
        }
        const std::vector<std::filesystem::path> candidates = M365ConfigCandidates();
        EXPECT_EQ(candidates.back(), etc);
        for (const std::filesystem::path& candidate : candidates)
            EXPECT_TRUE(candidate.is_absolute()) << candidate;
    }
    // XDG_CONFIG_DIRS unset or empty: /etc/xdg.
    for (const char* configDirs : {static_cast<const char*>(nullptr), ""}) {
        const SearchEnvironment environment(user.c_str(), home.c_str(), configDirs);
        EXPECT_EQ(M365ConfigCandidates(),
                  (std::vector<std::filesystem::path>{file(user), file("/etc/xdg"), etc}));
    }
    const SearchEnvironment environment(user.c_str(), home.c_str(), dirs.c_str());
    std::filesystem::create_directories(file(user).parent_path());
    Write(file(user), "tenant = x\n", 0644);
    SetM365ConfigFile(dir / "named.conf");
    EXPECT_EQ(DefaultM365ConfigPath(), dir / "named.conf");
    SetM365ConfigFile({});
    EXPECT_EQ(DefaultM365ConfigPath(), file(user));
}

TEST(M365ConfigTest, OnlyAnHttpsLoginAddressIsTaken) {
    AppFiles files;
    GraphOptions o;
    const auto config = files.Secret(o, o.clientSecret);
    ::setenv("VELMORAN_M365_LOGIN_URL", "http://127.0.0.1:9", 1);
    std::string error;
    EXPECT_FALSE(AppSignIn::FromConfigFile(config, error));
    EXPECT_THAT(error, HasSubstr("must be an https:// address"));
    ::unsetenv("VELMORAN_M365_LOGIN_URL");
}

TEST(ClientAssertionTest, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
    EXPECT_EQ(Base64Url(std::string("")), "");
    EXPECT_EQ(Base64Url(std::string("f")), "Zg");
    EXPECT_EQ(Base64Url(std::string("fo")), "Zm8");
    EXPECT_EQ(Base64Url(std::string("foo")), "Zm9v");
    EXPECT_EQ(Base64Url(std::string("\xfb\xff\xfe", 3)), "-__-");
}

}  // namespace
}  // namespace velmoran::graph
