// The Graph emulator over HTTPS on 127.0.0.1, driven by libcurl with requests written from the
// Microsoft Graph and identity platform documentation: the token endpoint with a secret and
// with signed client assertions, Graph's answers for each kind of user and mailbox, $batch,
// the users list and its pages, and the switches that make it throttle, fail and vanish.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/graph/GraphDirectory.h"
#include "tests/support/TempDir.h"
#include "tests/support/graph/TestGraph.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOstBytes = "\x01\x02\xff\x00ost";
constexpr const char* kMailDomain = "velmoran.test";
constexpr const char* kScope = "https://graph.microsoft.com/.default";
constexpr const char* kAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// alice: an IPM subtree with the offline-store identifier and six folders below it; bob: one
// without; denied: the administrative right refused; noipm: no folder marked as the IPM
// subtree; hierfail: its folder hierarchy fails.
void BuildServer(const fs::path& file) {
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXCH01", error);
    ASSERT_NE(b, nullptr) << error;
    const auto alice = b->AddMailbox("/o=V/cn=alice", "alice", "Alice");
    const auto top = b->AddFolder(alice, b->RootFolder(alice), "Top of Information Store",
                                  std::string(kOstBytes, 7));
    b->MarkIpmSubtree(top);
    for (const char* name : {"Inbox", "Sent Items", "Deleted Items", "Drafts", "Outbox", "Notes"})
        b->AddFolder(alice, top, name);
    b->AddFolder(alice, b->RootFolder(alice), "Finder");
    const auto bob = b->AddMailbox("/o=V/cn=bob", "bob", "Bob");
    b->MarkIpmSubtree(b->AddFolder(bob, b->RootFolder(bob), "Top of Information Store"));
    const auto denied = b->AddMailbox("/o=V/cn=denied", "denied", "Denied", {.denyAdmin = true});
    b->MarkIpmSubtree(b->AddFolder(denied, b->RootFolder(denied), "Top of Information Store"));
    const auto noipm = b->AddMailbox("/o=V/cn=noipm", "noipm", "No IPM");
    b->AddFolder(noipm, b->RootFolder(noipm), "Top of Information Store");
    const auto hier =
        b->AddMailbox("/o=V/cn=hierfail", "hierfail", "Hier", {.failHierarchy = true});
    b->MarkIpmSubtree(b->AddFolder(hier, b->RootFolder(hier), "Top of Information Store"));
    for (const char* account : {"notrest", "blocked"}) {
        const auto id = b->AddMailbox(std::string("/o=V/cn=") + account, account, account);
        b->MarkIpmSubtree(b->AddFolder(id, b->RootFolder(id), "Top of Information Store"));
    }
    ASSERT_TRUE(b->Commit()) << b->Error();
}

// 25 users in order: u01..u25; u05 has no mailbox and no mail, u07 is hidden from the address
// lists; the others' mailboxes are alice's (the list is about users, not folders).
std::string UsersJson() {
    json users = json::array();
    for (int i = 1; i <= 25; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "u%02d", i);
        const std::string upn = std::string(name) + "@velmorantest.onmicrosoft.com";
        json u = {{"id", "00000000-0000-0000-0001-0000000000" + std::string(name + 1)},
                  {"userPrincipalName", upn},
                  {"displayName", std::string("User ") + name},
                  {"mail", upn},
                  {"mailbox", "alice"}};
        if (i == 5) {
            u["mail"] = nullptr;
            u["mailbox"] = nullptr;
        }
        if (i == 7) u["showInAddressList"] = false;
        users.push_back(u);
    }
    return json({{"users", users}}).dump();
}

std::string B64Url(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += a[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += a[(buffer << (6 - bits)) & 63];
    return out;
}

// base64url of the digest of the certificate's DER form.
std::string Thumbprint(const fs::path& certFile, const EVP_MD* md) {
    FILE* f = std::fopen(certFile.c_str(), "rb");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    X509_digest(cert, md, digest, &size);
    X509_free(cert);
    return B64Url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string SignRs256(const fs::path& keyFile, const std::string& input) {
    FILE* f = std::fopen(keyFile.c_str(), "rb");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(512, '\0');
    std::size_t size = sig.size();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    sig.resize(size);
    return sig;
}

// A client assertion as the identity platform documents it; each field can be spoiled.
struct Assertion {
    fs::path key;           // the private key that signs
    fs::path thumbprintOf;  // the certificate whose thumbprint the header names
    bool sha256 = false;    // x5t#S256 instead of x5t
    bool padded = false;    // the thumbprint with its base64 '=' padding, as some clients send it
    std::string aud;
    std::string iss;
    std::string sub;
    long expOffset = 600;
    long nbfOffset = -60;
    std::string alg = "RS256";
};

std::string MakeAssertion(const Assertion& a) {
    json header = {{"alg", a.alg}, {"typ", "JWT"}};
    std::string thumbprint = Thumbprint(a.thumbprintOf, a.sha256 ? EVP_sha256() : EVP_sha1());
    while (a.padded && thumbprint.size() % 4 != 0) thumbprint += '=';
    header[a.sha256 ? "x5t#S256" : "x5t"] = thumbprint;
    const long now = static_cast<long>(std::time(nullptr));
    const json claims = {{"aud", a.aud},
                         {"iss", a.iss},
                         {"sub", a.sub},
                         {"jti", "5f0e6a8c-1d2b-4c3e-9f7a-0b1c2d3e4f50"},
                         {"nbf", now + a.nbfOffset},
                         {"exp", now + a.expOffset}};
    const std::string input = B64Url(header.dump()) + "." + B64Url(claims.dump());
    return input + "." + B64Url(SignRs256(a.key, input));
}

// An assertion the tenant accepts: the application's key, its certificate's x5t, the token
// endpoint as audience, the client id as issuer and subject.
Assertion GoodAssertion(const TestGraph& g) {
    Assertion a;
    a.key = g.ClientKeyFile();
    a.thumbprintOf = g.ClientCertificateFile();
    a.aud = g.TokenUrl();
    a.iss = a.sub = g.Options().clientId;
    return a;
}

struct Http {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string text;
    json body;
    std::string headers;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string Escape(const std::string& text) {
    CURL* curl = curl_easy_init();
    char* e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
    std::string out = e;
    curl_free(e);
    curl_easy_cleanup(curl);
    return out;
}

// One request; `url` is absolute or a path below BaseUrl().
Http Call(const TestGraph& g, const std::string& method, const std::string& url,
          const std::string& body = {}, const std::string& contentType = {},
          const std::string& token = {}, const std::vector<std::string>& extra = {}) {
    Http result;
    CURL* curl = curl_easy_init();
    const std::string full = url.starts_with("https://") ? url : g.BaseUrl() + url;
    curl_slist* headers = nullptr;
    if (!contentType.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    if (!token.empty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, g.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.text);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    result.body = json::parse(result.text, nullptr, false);
    return result;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + Escape(v);
    return out;
}

Http TokenRequest(const TestGraph& g, const std::string& tenant,
                  const std::vector<std::pair<std::string, std::string>>& fields) {
    return Call(g, "POST", "/" + tenant + "/oauth2/v2.0/token", Form(fields),
                "application/x-www-form-urlencoded");
}

Http SecretToken(const TestGraph& g, const std::string& secret) {
    return TokenRequest(g, g.Options().tenantId,
                        {{"client_id", g.Options().clientId},
                         {"scope", kScope},
                         {"client_secret", secret},
                         {"grant_type", "client_credentials"}});
}

Http CertificateToken(const TestGraph& g, const std::string& tenant, const Assertion& a) {
    return TokenRequest(g, tenant,
                        {{"client_id", g.Options().clientId},
                         {"scope", kScope},
                         {"client_assertion_type", kAssertionType},
                         {"client_assertion", MakeAssertion(a)},
                         {"grant_type", "client_credentials"}});
}

std::string AccessToken(const TestGraph& g) {
    const Http r = SecretToken(g, g.Options().clientSecret);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("access_token", "");
}

class GraphEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuildServer(m_dir / "server.sqlite");
        m_options.database = m_dir / "server.sqlite";
        m_options.mailDomains = {kMailDomain, "velmorantest.mail.onmicrosoft.com"};
        m_options.usersJson = UsersJson();
    }
    TempDir m_dir;
    GraphOptions m_options;
};

// ----- the token endpoint

enum class Spoil {
    None,
    Padded,
    Sha256,
    OtherKey,
    OtherCert,
    Expired,
    NotYet,
    WrongAud,
    WrongIss,
    Alg
};

struct AssertionCase {
    const char* name;
    Spoil spoil;
    long status;
    const char* error;
    int code;
};

TEST_F(GraphEmulatorTest, ClientAssertionsAreCheckedAsTheIdentityPlatformDocumentsThem) {
    TestGraph g(m_options);
    const AssertionCase cases[] = {
        {"x5t", Spoil::None, 200, "", 0},
        {"x5t with its base64 padding", Spoil::Padded, 200, "", 0},
        {"x5t#S256", Spoil::Sha256, 200, "", 0},
        {"signed by another key under the registered thumbprint", Spoil::OtherKey, 401,
         "invalid_client", 700027},
        {"a certificate the tenant does not know", Spoil::OtherCert, 401, "invalid_client", 700027},
        {"expired an hour ago", Spoil::Expired, 401, "invalid_client", 700024},
        {"valid only from tomorrow", Spoil::NotYet, 401, "invalid_client", 700024},
        {"audience of another endpoint", Spoil::WrongAud, 401, "invalid_client", 50013},
        {"issued by another application", Spoil::WrongIss, 401, "invalid_client", 700021},
        {"HS256", Spoil::Alg, 401, "invalid_client", 700027},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Assertion a = GoodAssertion(g);
        switch (c.spoil) {
            case Spoil::Padded:
                a.padded = true;
                break;
            case Spoil::Sha256:
                a.sha256 = true;
                break;
            case Spoil::OtherKey:
                a.key = g.OtherKeyFile();
                break;
            case Spoil::OtherCert:
                a.key = g.OtherKeyFile();
                a.thumbprintOf = g.OtherCertificateFile();
                break;
            case Spoil::Expired:
                a.expOffset = -3600;
                a.nbfOffset = -7200;
                break;
            case Spoil::NotYet:
                a.nbfOffset = 86400;
                a.expOffset = 90000;
                break;
            case Spoil::WrongAud:
                a.aud = g.BaseUrl() + "/common/oauth2/v2.0/token";
                break;
            case Spoil::WrongIss:
                a.iss = a.sub = "11111111-2222-3333-4444-555555555555";
                break;
            case Spoil::Alg:
                a.alg = "HS256";
                break;
            case Spoil::None:
                break;
        }
        const Http r = CertificateToken(g, g.Options().tenantId, a);
        EXPECT_EQ(r.status, c.status) << r.text;
        if (c.status == 200) {
            EXPECT_EQ(r.body.value("token_type", ""), "Bearer");
            EXPECT_FALSE(r.body.value("access_token", "").empty());
            EXPECT_GT(r.body.value("expires_in", 0), 0);
        } else {
            EXPECT_EQ(r.body.value("error", ""), c.error);
            ASSERT_TRUE(r.body.contains("error_codes")) << r.text;
            EXPECT_EQ(r.body["error_codes"][0].get<int>(), c.code);
            EXPECT_TRUE(r.body.value("error_description", "")
                            .starts_with("AADSTS" + std::to_string(c.code) + ":"));
        }
    }
}

TEST_F(GraphEmulatorTest, TheAssertionAudienceMayNameTheTenantByItsName) {
    TestGraph g(m_options);
    Assertion a = GoodAssertion(g);
    a.aud = g.BaseUrl() + "/" + g.Options().tenantName + "/oauth2/v2.0/token";
    const Http r = CertificateToken(g, g.Options().tenantName, a);
    EXPECT_EQ(r.status, 200) << r.text;
}

TEST_F(GraphEmulatorTest, AnExpiredRegisteredCertificateIsRefused) {
    m_options.clientCertificateDays = 0;
    TestGraph g(m_options);
    Assertion a = GoodAssertion(g);
    const Http r = CertificateToken(g, g.Options().tenantId, a);
    EXPECT_EQ(r.status, 401) << r.text;
    EXPECT_EQ(r.body["error_codes"][0].get<int>(), 700027);
    EXPECT_NE(r.body.value("error_description", "").find("expired"), std::string::npos);
}

struct FormCase {
    const char* name;
    std::string tenant;  // "id", "name" or a literal
    std::vector<std::pair<std::string, std::string>> fields;
    long status;
    const char* error;
    int code;
};

TEST_F(GraphEmulatorTest, SecretsTenantsClientsAndScopesAreCheckedWithTheDocumentedErrors) {
    TestGraph g(m_options);
    const std::string id = g.Options().clientId;
    const std::string secret = g.Options().clientSecret;
    const auto fields = [&](std::string client, std::string scope, std::string s,
                            std::string grant = "client_credentials") {
        std::vector<std::pair<std::string, std::string>> f = {
            {"client_id", client}, {"scope", scope}, {"grant_type", grant}};
        if (!s.empty()) f.emplace_back("client_secret", s);
        return f;
    };
    const FormCase cases[] = {
        {"the right secret", "id", fields(id, kScope, secret), 200, "", 0},
        {"the tenant by its name", "name", fields(id, kScope, secret), 200, "", 0},
        {"the tenant's name in capitals", "VELMORANTEST.ONMICROSOFT.COM",
         fields(id, kScope, secret), 200, "", 0},
        {"a wrong secret", "id", fields(id, kScope, secret + "x"), 401, "invalid_client", 7000215},
        {"a secret one character short", "id", fields(id, kScope, secret.substr(1)), 401,
         "invalid_client", 7000215},
        {"no secret and no assertion", "id", fields(id, kScope, ""), 401, "invalid_client",
         7000218},
        {"an unknown tenant", "contoso.onmicrosoft.com", fields(id, kScope, secret), 400,
         "invalid_request", 90002},
        {"an unknown tenant id", "00000000-1111-2222-3333-444444444444", fields(id, kScope, secret),
         400, "invalid_request", 90002},
        {"an unknown application", "id",
         fields("99999999-8888-7777-6666-555555555555", kScope, secret), 400, "unauthorized_client",
         700016},
        {"a scope without /.default", "id",
         fields(id, "https://graph.microsoft.com/Mail.Read", secret), 400, "invalid_scope",
         1002012},
        {"another resource", "id", fields(id, "https://outlook.office365.com/.default", secret),
         400, "invalid_scope", 500011},
        {"another grant", "id", fields(id, kScope, secret, "password"), 400,
         "unsupported_grant_type", 70003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tenant = c.tenant == "id"     ? g.Options().tenantId
                                   : c.tenant == "name" ? g.Options().tenantName
                                                        : c.tenant;
        const Http r = TokenRequest(g, tenant, c.fields);
        EXPECT_EQ(r.status, c.status) << r.text;
        if (c.status == 200) {
            EXPECT_FALSE(r.body.value("access_token", "").empty());
        } else {
            EXPECT_EQ(r.body.value("error", ""), c.error) << r.text;
            ASSERT_TRUE(r.body.contains("error_codes")) << r.text;
            EXPECT_EQ(r.body["error_codes"][0].get<int>(), c.code);
        }
    }
}

// ----- Graph with and without a token

TEST_F(GraphEmulatorTest, GraphRefusesAMissingUnknownOrExpiredToken) {
    m_options.tokenLifetimeSeconds = 1;
    TestGraph g(m_options);
    const std::string path = "/v1.0/users/alice@velmoran.test/mailFolders/msgfolderroot";
    const std::string token = AccessToken(g);
    EXPECT_EQ(Call(g, "GET", path, {}, {}, token).status, 200);
    for (const std::string& t : {std::string(), std::string("not-a-token-it-issued"), token}) {
        if (t == token) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        const Http r = Call(g, "GET", path, {}, {}, t);
        EXPECT_EQ(r.status, 401) << t << r.text;
        EXPECT_EQ(r.body["error"].value("code", ""), "InvalidAuthenticationToken");
    }
    // A new token after the old one expired works again: renewal mid-run.
    EXPECT_EQ(Call(g, "GET", path, {}, {}, AccessToken(g)).status, 200);
}

TEST_F(GraphEmulatorTest, WithoutAdminConsentEveryGraphRequestIsForbidden) {
    m_options.noConsent = true;
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const Http folder =
        Call(g, "GET", "/v1.0/users/alice@velmoran.test/mailFolders/msgfolderroot", {}, {}, token);
    EXPECT_EQ(folder.status, 403);
    EXPECT_EQ(folder.body["error"].value("code", ""), "ErrorAccessDenied");
    const Http users = Call(g, "GET", "/v1.0/users", {}, {}, token);
    EXPECT_EQ(users.status, 403);
    EXPECT_EQ(users.body["error"].value("code", ""), "Authorization_RequestDenied");
}

// ----- mail folders

const std::string kExpand =
    "$expand=" +
    std::string("singleValueExtendedProperties(%24filter%3Did%20eq%20'Binary%200x7C04')");

struct FolderCase {
    const char* name;
    std::string user;
    std::string folder;
    long status;
    const char* code;  // the error code, or "" for an answer
    bool ost;
};

TEST_F(GraphEmulatorTest, FoldersAnswerWithOrWithoutTheOfflineStoreProperty) {
    m_options.notEnabledFor = {"notrest@velmoran.test"};
    m_options.accessDeniedFor = {"blocked@velmoran.test"};
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const FolderCase cases[] = {
        {"alice's Top of Information Store", "alice@velmoran.test", "msgfolderroot", 200, "", true},
        {"a user named in capitals", "ALICE@VELMORAN.TEST", "MsgFolderRoot", 200, "", true},
        {"a user by its userPrincipalName", "u01@velmorantest.onmicrosoft.com", "msgfolderroot",
         200, "", true},
        {"a user by its id", "00000000-0000-0000-0001-000000000001", "msgfolderroot", 200, "",
         true},
        {"bob's, without the property", "bob@velmoran.test", "msgfolderroot", 200, "", false},
        {"a well-known folder below it", "alice@velmoran.test", "inbox", 200, "", false},
        {"the tenant's routing address", "alice@velmorantest.mail.onmicrosoft.com", "msgfolderroot",
         200, "", true},
        {"an unknown user", "carol@velmoran.test", "msgfolderroot", 404, "ErrorInvalidUser", false},
        {"an address at another domain", "alice@elsewhere.test", "msgfolderroot", 404,
         "ErrorInvalidUser", false},
        {"a user without a mailbox", "u05@velmorantest.onmicrosoft.com", "msgfolderroot", 404,
         "MailboxNotEnabledForRESTAPI", false},
        {"a mailbox not enabled for REST", "notrest@velmoran.test", "msgfolderroot", 404,
         "MailboxNotEnabledForRESTAPI", false},
        {"access denied by switch", "blocked@velmoran.test", "msgfolderroot", 403,
         "ErrorAccessDenied", false},
        {"access denied by the mailbox", "denied@velmoran.test", "msgfolderroot", 403,
         "ErrorAccessDenied", false},
        {"a mailbox without an IPM subtree", "noipm@velmoran.test", "msgfolderroot", 404,
         "ErrorItemNotFound", false},
        {"a malformed folder id", "alice@velmoran.test", "not-an-id", 400,
         "ErrorInvalidIdMalformed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Http r = Call(g, "GET",
                            "/v1.0/users/" + Escape(c.user) + "/mailFolders/" + c.folder +
                                "?$select=displayName&" + kExpand,
                            {}, {}, token);
        EXPECT_EQ(r.status, c.status) << r.text;
        if (c.status != 200) {
            EXPECT_EQ(r.body["error"].value("code", ""), c.code) << r.text;
            continue;
        }
        EXPECT_FALSE(r.body.value("id", "").empty());
        EXPECT_FALSE(r.body.contains("childFolderCount")) << "only the selected properties";
        if (c.ost) {
            ASSERT_TRUE(r.body.contains("singleValueExtendedProperties")) << r.text;
            const json& p = r.body["singleValueExtendedProperties"][0];
            std::string id = p.value("id", "");
            for (char& ch : id)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(id, "binary 0x7c04");
            EXPECT_EQ(p.value("value", ""), "AQL/AG9zdA==");  // base64 of the stored bytes
        } else {
            EXPECT_FALSE(r.body.contains("singleValueExtendedProperties")) << r.text;
        }
    }
}

TEST_F(GraphEmulatorTest, ChildFoldersArePagedAndTheirIdsOpenTheFolders) {
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const Http root =
        Call(g, "GET", "/v1.0/users/alice@velmoran.test/mailFolders/msgfolderroot", {}, {}, token);
    ASSERT_EQ(root.status, 200) << root.text;
    EXPECT_EQ(root.body.value("displayName", ""), "Top of Information Store");
    EXPECT_EQ(root.body.value("childFolderCount", -1), 6);
    std::vector<std::string> names;
    std::string next =
        "/v1.0/users/alice@velmoran.test/mailFolders/msgfolderroot/childFolders?$top=4";
    int pages = 0;
    while (!next.empty() && pages < 10) {
        const Http r = Call(g, "GET", next, {}, {}, token);
        ASSERT_EQ(r.status, 200) << r.text;
        ++pages;
        for (const auto& f : r.body["value"]) {
            names.push_back(f.value("displayName", ""));
            EXPECT_EQ(f.value("parentFolderId", ""), root.body.value("id", ""));
        }
        next = r.body.value("@odata.nextLink", "");
        if (!next.empty()) {
            EXPECT_TRUE(next.starts_with(g.BaseUrl() + "/v1.0/")) << next;
        }
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Sent Items", "Deleted Items", "Drafts",
                                               "Outbox", "Notes"}));
    // The root's id reads the same folder; bob's mailbox does not know it.
    const std::string id = root.body.value("id", "");
    const Http again =
        Call(g, "GET", "/v1.0/users/alice@velmoran.test/mailFolders/" + id + "?" + kExpand, {}, {},
             token);
    EXPECT_EQ(again.status, 200) << again.text;
    EXPECT_TRUE(again.body.contains("singleValueExtendedProperties"));
    EXPECT_EQ(Call(g, "GET", "/v1.0/users/bob@velmoran.test/mailFolders/" + id, {}, {}, token)
                  .body["error"]
                  .value("code", ""),
              "ErrorItemNotFound");
    const Http hier =
        Call(g, "GET", "/v1.0/users/hierfail@velmoran.test/mailFolders/msgfolderroot/childFolders",
             {}, {}, token);
    EXPECT_EQ(hier.status, 500);
}

// ----- $batch

json FolderBatch(int count, const std::string& user = "alice@velmoran.test") {
    json requests = json::array();
    for (int i = 1; i <= count; ++i) {
        requests.push_back(
            {{"id", std::to_string(i)},
             {"method", "GET"},
             {"url",
              "/users/" + user + "/mailFolders/msgfolderroot?$select=displayName&" + kExpand}});
    }
    return {{"requests", requests}};
}

TEST_F(GraphEmulatorTest, ABatchOfTwentyIsAnsweredAndMalformedOnesRefused) {
    m_options.reverseBatch = true;
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const Http twenty =
        Call(g, "POST", "/v1.0/$batch", FolderBatch(20).dump(), "application/json", token);
    ASSERT_EQ(twenty.status, 200) << twenty.text;
    ASSERT_EQ(twenty.body["responses"].size(), 20u);
    // Answered in another order than asked: the ids pair them up.
    EXPECT_EQ(twenty.body["responses"][0].value("id", ""), "20");
    for (const auto& r : twenty.body["responses"]) {
        EXPECT_EQ(r.value("status", 0), 200);
        EXPECT_TRUE(r["body"].contains("singleValueExtendedProperties"));
    }
    json duplicate = FolderBatch(2);
    duplicate["requests"][1]["id"] = "1";
    json unknownDependency = FolderBatch(2);
    unknownDependency["requests"][1]["dependsOn"] = {"7"};
    json twoDependencies = FolderBatch(3);
    twoDependencies["requests"][2]["dependsOn"] = {"1", "2"};
    json cycle = FolderBatch(2);
    cycle["requests"][0]["dependsOn"] = {"2"};
    cycle["requests"][1]["dependsOn"] = {"1"};
    const struct {
        const char* name;
        std::string body;
        std::string type;
    } refused[] = {
        {"21 requests", FolderBatch(21).dump(), "application/json"},
        {"no requests", R"({"requests": []})", "application/json"},
        {"not JSON", "requests=1", "application/json"},
        {"no requests array", R"({"request": {}})", "application/json"},
        {"an id twice", duplicate.dump(), "application/json"},
        {"a dependency not in the batch", unknownDependency.dump(), "application/json"},
        {"dependencies in a cycle", cycle.dump(), "application/json"},
        {"a request depending on two", twoDependencies.dump(), "application/json"},
        {"not sent as JSON", FolderBatch(2).dump(), "text/plain"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Http r = Call(g, "POST", "/v1.0/$batch", c.body, c.type, token);
        EXPECT_EQ(r.status, 400) << r.text;
        EXPECT_EQ(r.body["error"].value("code", ""), "BadRequest");
    }
    // An absolute url is refused inside the batch, the rest answered.
    json absolute = FolderBatch(2);
    absolute["requests"][0]["url"] = g.BaseUrl() + "/v1.0/users";
    const Http mixed = Call(g, "POST", "/v1.0/$batch", absolute.dump(), "application/json", token);
    ASSERT_EQ(mixed.status, 200) << mixed.text;
    for (const auto& r : mixed.body["responses"])
        EXPECT_EQ(r.value("status", 0), r.value("id", "") == "1" ? 400 : 200);
    // A batch without a token is refused as a whole.
    EXPECT_EQ(Call(g, "POST", "/v1.0/$batch", FolderBatch(2).dump(), "application/json").status,
              401);
}

TEST_F(GraphEmulatorTest, ThrottlingAndFailuresAreAnsweredPerRequestInsideABatch) {
    m_options.throttleEvery = 3;
    m_options.retryAfterSeconds = 7;
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    json batch = FolderBatch(6);
    batch["requests"].push_back({{"id", "unknown"},
                                 {"method", "GET"},
                                 {"url", "/users/nobody@velmoran.test/mailFolders/msgfolderroot"}});
    batch["requests"].push_back({{"id", "after-unknown"},
                                 {"method", "GET"},
                                 {"dependsOn", {"unknown"}},
                                 {"url", "/users/bob@velmoran.test/mailFolders/msgfolderroot"}});
    const Http r = Call(g, "POST", "/v1.0/$batch", batch.dump(), "application/json", token);
    ASSERT_EQ(r.status, 200) << r.text;
    std::map<std::string, json> byId;
    for (const auto& x : r.body["responses"]) byId[x.value("id", "")] = x;
    for (const char* id : {"3", "6"}) {
        EXPECT_EQ(byId[id].value("status", 0), 429) << id;
        EXPECT_EQ(byId[id]["headers"].value("Retry-After", ""), "7");
        EXPECT_EQ(byId[id]["body"]["error"].value("code", ""), "TooManyRequests");
    }
    for (const char* id : {"1", "2", "4", "5"}) EXPECT_EQ(byId[id].value("status", 0), 200) << id;
    EXPECT_EQ(byId["unknown"].value("status", 0), 404);
    EXPECT_EQ(byId["after-unknown"].value("status", 0), 424);
}

TEST_F(GraphEmulatorTest, SwitchesThrottleFailAndVanishTopLevelRequests) {
    m_options.throttleFirst = 1;
    m_options.unavailable = 1;
    m_options.retryAfterSeconds = 2;
    m_options.vanishAfter = 5;  // the token request, 429, 503, 200, 200; then nothing
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const std::string path = "/v1.0/users/bob@velmoran.test/mailFolders/msgfolderroot";
    const Http throttled = Call(g, "GET", path, {}, {}, token);
    EXPECT_EQ(throttled.status, 429);
    EXPECT_NE(throttled.headers.find("Retry-After: 2"), std::string::npos) << throttled.headers;
    const Http unavailable = Call(g, "GET", path, {}, {}, token);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_NE(unavailable.headers.find("Retry-After: 2"), std::string::npos);
    EXPECT_EQ(Call(g, "GET", path, {}, {}, token).status, 200);
    EXPECT_EQ(Call(g, "GET", path, {}, {}, token).status, 200);
    const Http gone = Call(g, "GET", path, {}, {}, token);
    EXPECT_NE(gone.code, CURLE_OK);
    EXPECT_EQ(gone.status, 0);
}

// ----- users

struct UsersRun {
    std::string failedUrl;  // the page that did not answer 200
    std::vector<std::string> upns;
    std::vector<json> users;
    int pages = 0;
    Http last;
};

UsersRun ListAll(const TestGraph& g, const std::string& token, const std::string& first,
                 const std::vector<std::string>& headers = {}) {
    UsersRun run;
    std::string next = first;
    while (!next.empty() && run.pages < 50) {
        run.last = Call(g, "GET", next, {}, {}, token, headers);
        if (run.last.status != 200) {
            run.failedUrl = next;
            break;
        }
        ++run.pages;
        for (const auto& u : run.last.body["value"]) {
            run.upns.push_back(u.value("userPrincipalName", ""));
            run.users.push_back(u);
        }
        next = run.last.body.value("@odata.nextLink", "");
    }
    return run;
}

TEST_F(GraphEmulatorTest, UsersArePagedInAStableOrderWithTheirMailAndAddressListMark) {
    m_options.usersPageSize = 10;
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const UsersRun run = ListAll(
        g, token, "/v1.0/users?$select=id,userPrincipalName,mail,showInAddressList&$top=999");
    ASSERT_EQ(run.last.status, 200) << run.last.text;
    EXPECT_EQ(run.pages, 3);
    ASSERT_EQ(run.upns.size(), 25u);
    EXPECT_EQ(run.upns.front(), "u01@velmorantest.onmicrosoft.com");
    EXPECT_EQ(run.upns.back(), "u25@velmorantest.onmicrosoft.com");
    EXPECT_TRUE(run.users[4]["mail"].is_null());
    EXPECT_EQ(run.users[6]["showInAddressList"], false);
    EXPECT_TRUE(run.users[0]["showInAddressList"].is_null());
    EXPECT_FALSE(run.users[0].contains("displayName")) << "only the selected properties";
    // The same list twice: the same order.
    EXPECT_EQ(ListAll(g, token, "/v1.0/users?$select=userPrincipalName&$top=7").upns, run.upns);
}

TEST_F(GraphEmulatorTest, UsersFiltersNeedAdvancedQueriesWhereTheDirectoryDemandsThem) {
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const Http plain = Call(g, "GET", "/v1.0/users?$filter=mail%20ne%20null", {}, {}, token);
    EXPECT_EQ(plain.status, 400) << plain.text;
    EXPECT_EQ(plain.body["error"].value("code", ""), "Request_UnsupportedQuery");
    const UsersRun run =
        ListAll(g, token, "/v1.0/users?$filter=mail%20ne%20null&$count=true&$top=4",
                {"ConsistencyLevel: eventual"});
    ASSERT_EQ(run.last.status, 200) << run.last.text;
    EXPECT_EQ(run.upns.size(), 24u);
    EXPECT_EQ(std::count(run.upns.begin(), run.upns.end(), "u05@velmorantest.onmicrosoft.com"), 0);
    const Http counted = Call(g, "GET", "/v1.0/users?$filter=mail%20ne%20null&$count=true&$top=4",
                              {}, {}, token, {"ConsistencyLevel: eventual"});
    EXPECT_EQ(counted.body.value("@odata.count", -1), 24);
    EXPECT_FALSE(
        Call(g, "GET", "/v1.0/users?$count=true", {}, {}, token).body.contains("@odata.count"));
    // The address-list mark filters with the advanced query parameters only; a null mark is
    // neither true nor false.
    EXPECT_EQ(
        Call(g, "GET", "/v1.0/users?$filter=showInAddressList%20eq%20false", {}, {}, token).status,
        400);
    const UsersRun hidden =
        ListAll(g, token, "/v1.0/users?$filter=showInAddressList%20eq%20false&$count=true",
                {"ConsistencyLevel: eventual"});
    EXPECT_EQ(hidden.upns, std::vector<std::string>{"u07@velmorantest.onmicrosoft.com"});
    EXPECT_EQ(ListAll(g, token, "/v1.0/users?$filter=showInAddressList%20ne%20false&$count=true",
                      {"ConsistencyLevel: eventual"})
                  .upns.size(),
              24u);
    const Http bad = Call(g, "GET", "/v1.0/users?$top=1000", {}, {}, token);
    EXPECT_EQ(bad.status, 400);
    const Http token2 = Call(g, "GET", "/v1.0/users?$skiptoken=bm9wZQ", {}, {}, token);
    EXPECT_EQ(token2.status, 400);
    const Http one =
        Call(g, "GET", "/v1.0/users/u07@velmorantest.onmicrosoft.com?$select=showInAddressList", {},
             {}, token);
    EXPECT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["showInAddressList"], false);
    EXPECT_EQ(
        Call(g, "GET", "/v1.0/users/nobody@x.test", {}, {}, token).body["error"].value("code", ""),
        "Request_ResourceNotFound");
}

// Users whose object ids sort the other way round from their names: ann..fay with ids f..a.
std::string ShuffledUsersJson() {
    json users = json::array();
    const char* names[] = {"ann", "bea", "cat", "dan", "eve", "fay"};
    const char* shown[] = {"Zora", "Yuri", "Xena", "Walt", "Vera", "Ugo"};
    for (int i = 0; i < 6; ++i) {
        const std::string upn = std::string(names[i]) + "@velmorantest.onmicrosoft.com";
        users.push_back({{"id", std::string(1, static_cast<char>('f' - i)) +
                                    "0000000-0000-0000-0000-000000000000"},
                         {"userPrincipalName", upn},
                         {"displayName", shown[i]},
                         {"mail", upn},
                         {"mailbox", "alice"}});
    }
    return json({{"users", users}}).dump();
}

// The users' names: the part of the userPrincipalName (else of the mail) before '@'.
std::vector<std::string> Names(const UsersRun& run) {
    std::vector<std::string> out;
    for (const json& u : run.users) {
        std::string address = u.value("userPrincipalName", "");
        if (address.empty() && u.contains("mail") && u["mail"].is_string())
            address = u["mail"].get<std::string>();
        out.push_back(address.substr(0, address.find('@')));
    }
    return out;
}

// The directory sorts by $orderby only; without it the order is its own (by object id), so a
// request that drops or misspells its $orderby sees another order or an error.
TEST_F(GraphEmulatorTest, UsersComeInTheOrderOrderbyAsksAndTheDirectoryRefusesWhatItRefuses) {
    m_options.usersJson = ShuffledUsersJson();
    m_options.usersPageSize = 4;
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const std::string base = "/v1.0/users?$select=userPrincipalName,displayName";
    using Order = std::vector<std::string>;
    EXPECT_EQ(Names(ListAll(g, token, base)), (Order{"fay", "eve", "dan", "cat", "bea", "ann"}));
    EXPECT_EQ(Names(ListAll(g, token, base + "&$orderby=userPrincipalName")),
              (Order{"ann", "bea", "cat", "dan", "eve", "fay"}));
    EXPECT_EQ(Names(ListAll(g, token, base + "&$orderby=userPrincipalName%20desc")),
              (Order{"fay", "eve", "dan", "cat", "bea", "ann"}));
    EXPECT_EQ(Names(ListAll(g, token, base + "&$orderby=displayName")),
              (Order{"fay", "eve", "dan", "cat", "bea", "ann"}));
    EXPECT_EQ(Names(ListAll(g, token, base + "&$orderby=mail&$count=true",
                            {"ConsistencyLevel: eventual"})),
              (Order{"ann", "bea", "cat", "dan", "eve", "fay"}));

    const struct {
        const char* query;
        std::vector<std::string> headers;
        const char* code;
        const char* message;
    } refused[] = {
        {"$orderby=nosuch",
         {},
         "BadRequest",
         "Could not find a property named 'nosuch' on type 'microsoft.graph.user'."},
        {"$orderby=userPrincipleName",
         {},
         "BadRequest",
         "Could not find a property named 'userPrincipleName' on type 'microsoft.graph.user'."},
        {"$orderby=jobTitle",
         {},
         "Request_UnsupportedQuery",
         "Sorting not supported for current query."},
        {"$orderby=mail",
         {},
         "Request_UnsupportedQuery",
         "Sorting not supported for current query."},
        {"$orderby=displayName&$filter=userType%20eq%20'Member'",
         {},
         "Request_UnsupportedQuery",
         "Sorting not supported for current query."},
        {"$orderby=displayName%20sideways", {}, "BadRequest", nullptr},
        {"$oderby=userPrincipalName",
         {},
         "Request_BadRequest",
         "Unrecognized query argument specified: '$oderby'."},
        {"$skip=2", {}, "Request_BadRequest", "'$skip' is not supported by the service."},
        {"$search=%22displayName:Ve%22",
         {},
         "Request_UnsupportedQuery",
         "Request with $search query parameter only works through MSGraph with a special request "
         "header: 'ConsistencyLevel: eventual'"},
        {"$search=displayName:Ve",
         {"ConsistencyLevel: eventual"},
         "Request_UnsupportedQuery",
         nullptr},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.query);
        const Http a =
            Call(g, "GET", "/v1.0/users?" + std::string(r.query), {}, {}, token, r.headers);
        EXPECT_EQ(a.status, 400) << a.text;
        EXPECT_EQ(a.body["error"].value("code", ""), r.code) << a.text;
        if (r.message) {
            EXPECT_EQ(a.body["error"].value("message", ""), r.message);
        }
    }
    // $search with the header: terms of the name, without case, ANDed or ORed.
    EXPECT_EQ(Names(ListAll(g, token, base + "&$search=%22displayName:ve%22",
                            {"ConsistencyLevel: eventual"})),
              Order{"eve"});
    EXPECT_EQ(
        Names(ListAll(g, token,
                      base + "&$orderby=userPrincipalName&$search=%22displayName:ve%22%20OR%20"
                             "%22mail:ann%22",
                      {"ConsistencyLevel: eventual"})),
        (Order{"ann", "eve"}));
}

// The product's users request as it builds it lists the users by their names; the same
// request with its $orderby dropped or misspelt does not.
TEST_F(GraphEmulatorTest, TheProductsUsersRequestNeedsItsOrderby) {
    m_options.usersJson = ShuffledUsersJson();
    m_options.usersPageSize = 4;
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const std::string url = graph::UsersListUrl(g.BaseUrl(), 4);
    const UsersRun run = ListAll(g, token, url);
    ASSERT_EQ(run.last.status, 200) << url << "\n" << run.last.text;
    EXPECT_EQ(Names(run), (std::vector<std::string>{"ann", "bea", "cat", "dan", "eve", "fay"}))
        << url;
    const auto at = url.find("$orderby=userPrincipalName");
    ASSERT_NE(at, std::string::npos) << url;
    std::string dropped = url;
    dropped.erase(at, std::string("$orderby=userPrincipalName&").size());
    EXPECT_NE(Names(ListAll(g, token, dropped)), Names(run)) << dropped;
    std::string misspelt = url;
    misspelt.replace(at, 8, "$ordrby");
    EXPECT_EQ(ListAll(g, token, misspelt).last.status, 400) << misspelt;
    std::string property = url;
    property.replace(at + 9, 17, "userPrincipleName");
    EXPECT_EQ(ListAll(g, token, property).last.status, 400) << property;
}

// Each Graph answer names its request (and echoes the caller's name for it) and speaks OData 4.
TEST_F(GraphEmulatorTest, GraphAnswersCarryTheirRequestIdsAndTheODataHeaders) {
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    const Http a = Call(g, "GET", "/v1.0/users?$top=1", {}, {}, token,
                        {"client-request-id: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"});
    EXPECT_EQ(a.status, 200);
    const std::string h = a.headers;
    EXPECT_NE(h.find("request-id: "), std::string::npos) << h;
    EXPECT_NE(h.find("client-request-id: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), std::string::npos);
    EXPECT_NE(h.find("OData-Version: 4.0"), std::string::npos);
    EXPECT_NE(h.find("Content-Type: application/json;odata.metadata=minimal;"), std::string::npos);
    const Http b = Call(g, "GET", "/v1.0/users?$top=1", {}, {}, token);
    const auto id = [](const std::string& headers, const std::string& name) {
        const auto at = headers.find("\n" + name + ": ");
        return at == std::string::npos ? std::string() : headers.substr(at + name.size() + 3, 36);
    };
    EXPECT_EQ(id(b.headers, "client-request-id"), id(b.headers, "request-id")) << b.headers;
    EXPECT_NE(id(b.headers, "request-id"), id(a.headers, "request-id"));
}

// The authority's metadata: where its token endpoint and keys are; the keys sign the access
// tokens, which are JWTs naming the tenant, the application and Graph.
TEST_F(GraphEmulatorTest, TheAuthorityPublishesItsMetadataAndKeysAndIssuesSignedJwts) {
    TestGraph g(m_options);
    for (const std::string& tenant : {g.Options().tenantId, g.Options().tenantName}) {
        const Http c = Call(g, "GET", "/" + tenant + "/v2.0/.well-known/openid-configuration");
        ASSERT_EQ(c.status, 200) << c.text;
        EXPECT_EQ(c.body.value("token_endpoint", ""),
                  g.BaseUrl() + "/" + tenant + "/oauth2/v2.0/token");
        EXPECT_EQ(c.body.value("issuer", ""), g.BaseUrl() + "/" + g.Options().tenantId + "/v2.0");
        EXPECT_EQ(c.body.value("jwks_uri", ""),
                  g.BaseUrl() + "/" + tenant + "/discovery/v2.0/keys");
    }
    EXPECT_EQ(Call(g, "GET", "/nosuch.onmicrosoft.com/v2.0/.well-known/openid-configuration")
                  .body.value("error", ""),
              "invalid_tenant");
    const Http keys = Call(g, "GET", "/" + g.Options().tenantId + "/discovery/v2.0/keys");
    ASSERT_EQ(keys.status, 200) << keys.text;
    ASSERT_EQ(keys.body["keys"].size(), 1u);
    const json key = keys.body["keys"][0];
    EXPECT_EQ(key.value("kty", ""), "RSA");

    const std::string token = AccessToken(g);
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos) << token;
    const auto part = [](const std::string& b64) {
        std::string bytes;
        unsigned buffer = 0;
        int bits = 0;
        for (char c : b64) {
            const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            buffer = (buffer << 6) | static_cast<unsigned>(std::strchr(a, c) - a);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes += static_cast<char>((buffer >> bits) & 0xFF);
            }
        }
        return json::parse(bytes, nullptr, false);
    };
    const json header = part(token.substr(0, dot1));
    const json claims = part(token.substr(dot1 + 1, dot2 - dot1 - 1));
    EXPECT_EQ(header.value("alg", ""), "RS256");
    EXPECT_EQ(header.value("kid", ""), key.value("kid", ""));
    EXPECT_EQ(claims.value("aud", ""), "https://graph.microsoft.com");
    EXPECT_EQ(claims.value("tid", ""), g.Options().tenantId);
    EXPECT_EQ(claims.value("appid", ""), g.Options().clientId);
    EXPECT_GT(claims.value("exp", 0L), static_cast<long>(std::time(nullptr)));
}

TEST_F(GraphEmulatorTest, TheThirdUsersPageFailsEveryTimeItIsAskedFor) {
    m_options.usersPageSize = 5;
    m_options.failUsersPage = 3;
    for (const std::string mode : {"503", "cut"}) {
        SCOPED_TRACE(mode);
        m_options.failUsersPageMode = mode;
        TestGraph g(m_options);
        const std::string token = AccessToken(g);
        UsersRun run = ListAll(g, token, "/v1.0/users?$select=userPrincipalName");
        EXPECT_EQ(run.pages, 2);
        EXPECT_EQ(run.upns.size(), 10u);
        if (mode == "503") {
            EXPECT_EQ(run.last.status, 503);
            EXPECT_NE(run.last.headers.find("Retry-After:"), std::string::npos);
        } else {
            EXPECT_NE(run.last.code, CURLE_OK);
        }
        // Asked again, it fails again: a client that retries still ends with a cut-short list.
        ASSERT_FALSE(run.failedUrl.empty());
        EXPECT_NE(Call(g, "GET", run.failedUrl, {}, {}, token).status, 200);
        // The first pages still answer.
        EXPECT_EQ(Call(g, "GET", "/v1.0/users", {}, {}, token).status, 200);
    }
}

// ----- the log

TEST_F(GraphEmulatorTest, TheRequestLogHoldsNoSecretTokenOrAssertion) {
    TestGraph g(m_options);
    const std::string token = AccessToken(g);
    Assertion a = GoodAssertion(g);
    const std::string assertion = MakeAssertion(a);
    const Http cert = TokenRequest(g, g.Options().tenantId,
                                   {{"client_id", g.Options().clientId},
                                    {"scope", kScope},
                                    {"client_assertion_type", kAssertionType},
                                    {"client_assertion", assertion},
                                    {"grant_type", "client_credentials"}});
    ASSERT_EQ(cert.status, 200);
    SecretToken(g, "a-wrong-secret-9931");
    Call(g, "GET", "/v1.0/users/alice@velmoran.test/mailFolders/msgfolderroot", {}, {}, token);
    Call(g, "POST", "/v1.0/$batch", FolderBatch(3).dump(), "application/json", token);
    const std::string log = g.RequestLogText();
    ASSERT_FALSE(log.empty());
    for (const std::string& secret :
         {token, cert.body.value("access_token", ""), g.Options().clientSecret,
          std::string("a-wrong-secret-9931"), assertion.substr(assertion.rfind('.') + 1)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(log.find("credential=secret"), std::string::npos) << log;
    EXPECT_NE(log.find("credential=certificate"), std::string::npos) << log;
    EXPECT_NE(log.find("batch:2 GET /users/alice@velmoran.test/mailFolders/msgfolderroot 200"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace velmoran::testing
