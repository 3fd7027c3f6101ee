// The Exchange emulator over HTTPS on 127.0.0.1, driven by libcurl with request texts written
// from the protocol documentation: what it answers for each kind of mailbox and caller, the
// faults it gives malformed requests, its authentication and the switches that make it fail.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/kerberos/KerberosIdentity.h"
#include "platform/kerberos/KerberosProfile.h"
#include "tests/support/TempDir.h"
#include "tests/support/exchange/TestExchange.h"
#include "tests/support/kdc/TestKdc.h"
#include "tools/exchangeemulator/EwsProtocol.h"
#include "tools/ldif/Ldif.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAdminPassword = "Admin-Secret-7";
constexpr const char* kClerkPassword = "Clerk-Secret-3";
constexpr const char* kOstBytes = "\x01\x02\xff\x00ost";

std::string Dn(const std::string& account) {
    return "/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=" + account;
}

// administrator (an administrator), clerk (not one), alice with an offline-store Top folder,
// bob without, and one mailbox per failure switch.
void BuildServer(const fs::path& file) {
    std::string error;
    auto b = messaging::ServerBuilder::Create(file, "EXCH01", error);
    ASSERT_NE(b, nullptr) << error;
    for (const char* account : {"administrator", "clerk"}) {
        const auto id = b->AddMailbox(Dn(account), account, account);
        b->AddFolder(id, b->RootFolder(id), "Top of Information Store");
    }
    const auto alice = b->AddMailbox(Dn("alice"), "alice", "Alice <A&B>");
    const auto top = b->AddFolder(alice, b->RootFolder(alice), "Top of Information Store",
                                  std::string(kOstBytes, 7));
    b->AddFolder(alice, top, "Inbox");
    b->AddFolder(alice, top, "Sent Items");
    b->AddFolder(alice, b->RootFolder(alice), "Finder");
    // A name no XML may carry as it is: a control character and a byte that is no UTF-8.
    b->AddFolder(alice, b->RootFolder(alice), "Bad\x01\xffName");
    const auto bob = b->AddMailbox(Dn("bob"), "bob", "Bob");
    b->AddFolder(bob, b->RootFolder(bob), "Top of Information Store");
    b->AddMailbox(Dn("denied"), "denied", "Denied", {.denyAdmin = true});
    b->AddMailbox(Dn("rootfail"), "rootfail", "Root Fails", {.failRoot = true});
    b->AddMailbox(Dn("hierfail"), "hierfail", "Hierarchy Fails", {.failHierarchy = true});
    b->AddAdministrator("administrator");
    ASSERT_TRUE(b->Commit()) << b->Error();
}

struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

struct Request {
    std::string path = "/EWS/Exchange.asmx";
    std::string body;
    std::string contentType = "text/xml; charset=utf-8";
    std::string user = "VELMORAN\\administrator";
    std::string password = kAdminPassword;
    bool negotiate = false;
    // Stop reading past this many bytes (a client's limit on an answer's size).
    std::size_t limit = 32u << 20;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* pair = static_cast<std::pair<std::string*, std::size_t>*>(user);
    if (pair->first->size() + size * count > pair->second) return 0;
    pair->first->append(data, size * count);
    return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

HttpResult Post(const TestExchange& exchange, const Request& r) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    const std::string url = exchange.BaseUrl() + r.path;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + r.contentType).c_str());
    std::pair<std::string*, std::size_t> sink{&result.body, r.limit};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, exchange.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_VERBOSE, std::getenv("TEST_CURL_VERBOSE") ? 1L : 0L);
    if (r.negotiate) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_NEGOTIATE);
        // libcurl authenticates only when a user is set; Negotiate takes it from the ticket.
        curl_easy_setopt(curl, CURLOPT_USERPWD, ":");
    } else if (!r.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
    }
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

std::string Envelope(const std::string& header, const std::string& body,
                     const std::string& envelopeNs = exchangeemulator::kSoapNs) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope xmlns:soap=\"") +
           envelopeNs + "\" xmlns:t=\"" + exchangeemulator::kTypesNs + "\" xmlns:m=\"" +
           exchangeemulator::kMessagesNs + "\"><soap:Header>" + header +
           "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

const std::string kVersion = "<t:RequestServerVersion Version=\"Exchange2013\"/>";

std::string Impersonating(const std::string& smtp) {
    return kVersion + "<t:ExchangeImpersonation><t:ConnectingSID><t:SmtpAddress>" + smtp +
           "</t:SmtpAddress></t:ConnectingSID></t:ExchangeImpersonation>";
}

// The FindFolder a scan sends for a mailbox's root; `mailbox` set: delegate access to it.
std::string FindRoot(const std::string& mailbox = {}) {
    const std::string inner =
        mailbox.empty() ? std::string()
                        : "<t:Mailbox><t:EmailAddress>" + mailbox + "</t:EmailAddress></t:Mailbox>";
    return "<m:FindFolder Traversal=\"Shallow\"><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape>"
           "<t:AdditionalProperties><t:FieldURI FieldURI=\"folder:DisplayName\"/>"
           "<t:FieldURI FieldURI=\"folder:ChildFolderCount\"/>"
           "<t:ExtendedFieldURI PropertyTag=\"0x7C04\" PropertyType=\"Binary\"/>"
           "</t:AdditionalProperties></m:FolderShape><m:ParentFolderIds>"
           "<t:DistinguishedFolderId Id=\"root\">" +
           inner + "</t:DistinguishedFolderId></m:ParentFolderIds></m:FindFolder>";
}

std::string AutodiscoverBody(const std::string& element, const std::string& value) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Autodiscover xmlns=\"") +
           exchangeemulator::kAutodiscoverRequestNs + "\"><Request><" + element + ">" + value +
           "</" + element + "><AcceptableResponseSchema>" + exchangeemulator::kOutlookResponseNs +
           "</AcceptableResponseSchema></Request></Autodiscover>";
}

bool WellFormed(const std::string& text) {
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override { BuildServer(m_dir / "exch01.sqlite"); }

    std::unique_ptr<TestExchange> Start(ExchangeOptions options = {}) {
        options.database = m_dir / "exch01.sqlite";
        if (options.basicPasswords.empty() && options.keytab.empty()) {
            options.basicPasswords = {{"administrator", kAdminPassword},
                                      {"clerk", kClerkPassword},
                                      {"nomailbox", "Whatever-1"}};
        }
        return std::make_unique<TestExchange>(options);
    }

    TempDir m_dir;
};

TEST_F(EmulatorTest, AutodiscoverAnswersKnownMailboxesAndTheDocumentedErrorForOthers) {
    auto exchange = Start();
    const std::string ewsUrl =
        "<EwsUrl>https://localhost:" + std::to_string(exchange->Port()) + "/EWS/Exchange.asmx";
    for (const auto& [element, value] :
         {std::pair<std::string, std::string>{"LegacyDN", Dn("alice")},
          {"LegacyDN", "/O=VELMORAN/OU=Exchange Administrative Group/cn=Recipients/cn=ALICE"},
          {"EMailAddress", "alice@velmoran.test"}}) {
        SCOPED_TRACE(value);
        Request r;
        r.path = "/autodiscover/autodiscover.xml";
        r.body = AutodiscoverBody(element, value);
        const HttpResult a = Post(*exchange, r);
        ASSERT_EQ(a.code, CURLE_OK);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(WellFormed(a.body));
        EXPECT_TRUE(
            Has(a.body, "<AutoDiscoverSMTPAddress>alice@velmoran.test</AutoDiscoverSMTPAddress>"));
        EXPECT_TRUE(Has(a.body, "<Type>EXCH</Type>"));
        EXPECT_TRUE(Has(a.body, ewsUrl)) << a.body;
        // The display name's specials arrive escaped.
        EXPECT_TRUE(Has(a.body, "<DisplayName>Alice &lt;A&amp;B&gt;</DisplayName>"));
    }
    for (const auto& [element, value] :
         {std::pair<std::string, std::string>{"LegacyDN", Dn("nobody")},
          {"EMailAddress", "alice@elsewhere.test"}}) {
        Request r;
        r.path = "/autodiscover/autodiscover.xml";
        r.body = AutodiscoverBody(element, value);
        const HttpResult a = Post(*exchange, r);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(Has(a.body, "<ErrorCode>500</ErrorCode>")) << a.body;
        EXPECT_TRUE(Has(a.body, "The email address can't be found."));
    }
    Request bad;
    bad.path = "/autodiscover/autodiscover.xml";
    bad.body = "<Autodiscover xmlns=\"urn:wrong\"><Request/></Autodiscover>";
    EXPECT_TRUE(Has(Post(*exchange, bad).body, "<ErrorCode>600</ErrorCode>"));
}

struct FindCase {
    const char* name;
    const char* caller;  // "administrator" or "clerk"
    bool impersonate;
    const char* mailbox;  // target account; "" for the caller's own mailbox
    long status;
    const char* code;  // the ResponseCode (in a response message or a fault)
};

void PrintTo(const FindCase& c, std::ostream* out) {
    *out << c.name;
}

class FindFolderTest : public EmulatorTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindFolderTest, AnswersAsTheDatabaseAndTheCallersRightsSay) {
    const FindCase& c = GetParam();
    auto exchange = Start();
    Request r;
    r.user = c.caller;
    r.password = std::string(c.caller) == "clerk" ? kClerkPassword : kAdminPassword;
    const std::string smtp = std::string(c.mailbox) + "@velmoran.test";
    const bool own = std::string(c.mailbox).empty();
    r.body = Envelope(c.impersonate ? Impersonating(smtp) : kVersion,
                      FindRoot(own || c.impersonate ? "" : smtp));
    const HttpResult a = Post(*exchange, r);
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(WellFormed(a.body));
    if (a.status == 500) {
        EXPECT_TRUE(Has(a.body, std::string("a:") + c.code + "</faultcode>")) << a.body;
    } else {
        EXPECT_TRUE(Has(a.body, std::string("<m:ResponseCode>") + c.code + "<")) << a.body;
    }
    if (std::string(c.code) == "NoError" && std::string(c.mailbox) == "alice") {
        EXPECT_TRUE(Has(a.body, "IncludesLastItemInRange=\"true\""));
        // In the server's order, the offline-store identifier as base64, child counts.
        const auto top = a.body.find(
            "<t:DisplayName>Top of Information Store</t:DisplayName>"
            "<t:ChildFolderCount>2</t:ChildFolderCount>");
        const auto finder = a.body.find("<t:DisplayName>Finder</t:DisplayName>");
        ASSERT_NE(top, std::string::npos) << a.body;
        EXPECT_LT(top, finder);
        EXPECT_TRUE(Has(a.body,
                        "<t:ExtendedFieldURI PropertyTag=\"0x7c04\" PropertyType=\"Binary\"/>"
                        "<t:Value>" +
                            ldif::Base64(std::string(kOstBytes, 7)) + "</t:Value>"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindFolderTest,
    ::testing::Values(
        FindCase{"ImpersonatedMailbox", "administrator", true, "alice", 200, "NoError"},
        FindCase{"DelegateMailbox", "administrator", false, "alice", 200, "NoError"},
        FindCase{"OwnMailbox", "clerk", false, "", 200, "NoError"},
        FindCase{"NonAdministratorImpersonating", "clerk", true, "alice", 500,
                 "ErrorImpersonationDenied"},
        FindCase{"NonAdministratorAsDelegate", "clerk", false, "alice", 200, "ErrorAccessDenied"},
        FindCase{"DenyAdminImpersonated", "administrator", true, "denied", 200,
                 "ErrorImpersonateUserDenied"},
        FindCase{"DenyAdminAsDelegate", "administrator", false, "denied", 200, "ErrorAccessDenied"},
        FindCase{"FailRoot", "administrator", true, "rootfail", 200, "ErrorFolderNotFound"},
        FindCase{"FailHierarchy", "administrator", false, "hierfail", 200,
                 "ErrorInternalServerError"},
        FindCase{"UnknownAddress", "administrator", true, "nobody", 200,
                 "ErrorNonExistentMailbox"}),
    [](const ::testing::TestParamInfo<FindCase>& test) { return std::string(test.param.name); });

TEST_F(EmulatorTest, ImpersonationSwitchedOffIsRefusedWhileDelegateAccessStillWorks) {
    ExchangeOptions options;
    options.denyImpersonation = true;
    options.nonPrimaryFor = {"bob@velmoran.test"};
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(Impersonating("alice@velmoran.test"), FindRoot());
    HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(Has(a.body, "a:ErrorImpersonationDenied</faultcode>")) << a.body;
    r.body = Envelope(kVersion, FindRoot("alice@velmoran.test"));
    EXPECT_TRUE(Has(Post(*exchange, r).body, "<m:ResponseCode>NoError<"));
    r.body = Envelope(kVersion, FindRoot("bob@velmoran.test"));
    EXPECT_TRUE(Has(Post(*exchange, r).body, "<m:ResponseCode>ErrorNonPrimarySmtpAddress<"));
}

TEST_F(EmulatorTest, TheSessionsOwnRootComesFromGetFolder) {
    auto exchange = Start();
    Request r;
    r.body = Envelope(kVersion,
                      "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape>"
                      "<t:AdditionalProperties><t:FieldURI FieldURI=\"folder:DisplayName\"/>"
                      "</t:AdditionalProperties></m:FolderShape><m:FolderIds>"
                      "<t:DistinguishedFolderId Id=\"root\"/></m:FolderIds></m:GetFolder>");
    const HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(Has(a.body, "<m:GetFolderResponseMessage ResponseClass=\"Success\">")) << a.body;
    EXPECT_TRUE(Has(a.body, "<t:FolderId Id=\""));
}

struct MalformedCase {
    const char* name;
    std::string path;
    std::string contentType;
    std::string body;
    long status;
    const char* expected;  // a part of the answer
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

class MalformedTest : public EmulatorTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, GetsTheErrorAServerGives) {
    const MalformedCase& c = GetParam();
    auto exchange = Start();
    Request r;
    r.path = c.path;
    r.contentType = c.contentType;
    r.body = c.body;
    const HttpResult a = Post(*exchange, r);
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(Has(a.body, c.expected)) << a.body;
    // The emulator is still there for the next request.
    Request good;
    good.body = Envelope(kVersion, FindRoot());
    EXPECT_EQ(Post(*exchange, good).status, 200);
}

const std::string kEws = "/EWS/Exchange.asmx";
const std::string kXml = "text/xml; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTest,
    ::testing::Values(
        MalformedCase{"NoServerVersion", kEws, kXml, Envelope("", FindRoot()), 500,
                      "a:ErrorInvalidServerVersion</faultcode>"},
        MalformedCase{"OldServerVersion", kEws, kXml,
                      Envelope("<t:RequestServerVersion Version=\"Exchange2010\"/>", FindRoot()),
                      500,
                      "<e:ResponseCode xmlns:e=\"http://schemas.microsoft.com/exchange/"
                      "services/2006/errors\">ErrorInvalidServerVersion"},
        MalformedCase{"WrongEnvelopeNamespace", kEws, kXml,
                      Envelope(kVersion, FindRoot(), "http://www.w3.org/2003/05/soap-envelope"),
                      500, "a:ErrorSchemaValidation</faultcode>"},
        MalformedCase{"WrongOperationElement", kEws, kXml,
                      Envelope(kVersion, "<m:FindItem Traversal=\"Shallow\"/>"), 500,
                      "ErrorSchemaValidation"},
        MalformedCase{"FindFolderWithoutShape", kEws, kXml,
                      Envelope(kVersion,
                               "<m:FindFolder Traversal=\"Shallow\"><m:ParentFolderIds>"
                               "<t:DistinguishedFolderId Id=\"root\"/></m:ParentFolderIds>"
                               "</m:FindFolder>"),
                      500, "ErrorSchemaValidation"},
        MalformedCase{"NotXml", kEws, kXml, "<soap:Envelope", 500, "ErrorSchemaValidation"},
        MalformedCase{"EntityDeclarations", kEws, kXml,
                      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">"
                      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
                          Envelope(kVersion, FindRoot()).substr(39),
                      500, "ErrorSchemaValidation"},
        MalformedCase{"WrongContentType", kEws, "application/json", "{}", 415, "text/xml"},
        MalformedCase{"UnknownPath", "/owa/", kXml, Envelope(kVersion, FindRoot()), 404,
                      "Not Found"},
        MalformedCase{"BodyOverOneMebibyte", kEws, kXml,
                      Envelope(kVersion, FindRoot()) + std::string(1100000, ' '), 413,
                      "Too Large"}),
    [](const ::testing::TestParamInfo<MalformedCase>& test) {
        return std::string(test.param.name);
    });

TEST_F(EmulatorTest, BasicAuthenticationTakesTheRightPasswordOnlyAndTheLogHoldsNoSecret) {
    auto exchange = Start();
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    r.password = "Wrong-Password";
    HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 401);
    EXPECT_TRUE(Has(a.headers, "WWW-Authenticate: Basic realm=\"localhost\""));
    // A right password of an account with no mailbox is no Exchange user.
    r.user = "nomailbox";
    r.password = "Whatever-1";
    EXPECT_EQ(Post(*exchange, r).status, 401);
    for (const char* user :
         {"VELMORAN\\administrator", "Administrator@velmoran.test", "administrator"}) {
        r.user = user;
        r.password = kAdminPassword;
        EXPECT_EQ(Post(*exchange, r).status, 200) << user;
    }
    const auto log = exchange->RequestLog();
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) {
        EXPECT_FALSE(Has(line, kAdminPassword)) << line;
        EXPECT_FALSE(Has(line, "Basic ")) << line;
    }
    EXPECT_TRUE(Has(log.back(), "POST /EWS/Exchange.asmx FindFolder auth=yes 200")) << log.back();
}

TEST_F(EmulatorTest, BusyAndUnavailableAnswerTheFirstRequestsThenTheServerServes) {
    ExchangeOptions options;
    options.busy = 2;
    options.busyBackOffMs = 250;
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(Impersonating("alice@velmoran.test"), FindRoot());
    for (int i = 0; i < 2; ++i) {
        const HttpResult a = Post(*exchange, r);
        EXPECT_EQ(a.status, 500);
        EXPECT_TRUE(Has(a.body, "a:ErrorServerBusy</faultcode>")) << a.body;
        EXPECT_TRUE(Has(a.body, "<t:Value Name=\"BackOffMilliseconds\">250</t:Value>"));
    }
    EXPECT_TRUE(Has(Post(*exchange, r).body, "<m:ResponseCode>NoError<"));

    options = {};
    options.unavailable = 1;
    options.retryAfterSeconds = 7;
    exchange = Start(options);
    HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(Has(a.headers, "Retry-After: 7")) << a.headers;
    EXPECT_EQ(Post(*exchange, r).status, 200);
}

TEST_F(EmulatorTest, BrokenAnswersForTheNamedMailboxesAndDroppedConnections) {
    ExchangeOptions options;
    options.malformedFor = {"alice@velmoran.test"};
    options.cutFor = {"bob@velmoran.test"};
    options.hugeFor = {Dn("alice")};
    options.drop = 5;
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(Impersonating("alice@velmoran.test"), FindRoot());
    HttpResult a = Post(*exchange, r);  // 1
    EXPECT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(WellFormed(a.body)) << a.body;

    r.body = Envelope(kVersion, FindRoot("bob@velmoran.test"));
    EXPECT_EQ(Post(*exchange, r).code, CURLE_PARTIAL_FILE);  // 2

    Request ad;
    ad.path = "/autodiscover/autodiscover.xml";
    ad.body = AutodiscoverBody("LegacyDN", Dn("alice"));
    ad.limit = 16u << 20;
    EXPECT_EQ(Post(*exchange, ad).code, CURLE_WRITE_ERROR);  // 3: more than 16 MiB
    ad.body = AutodiscoverBody("LegacyDN", Dn("bob"));
    EXPECT_EQ(Post(*exchange, ad).status, 200);      // 4
    const HttpResult dropped = Post(*exchange, ad);  // 5
    EXPECT_NE(dropped.code, CURLE_OK);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(Post(*exchange, ad).status, 200);  // 6
    const auto log = exchange->RequestLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return Has(l, " dropped "); }),
              1);
}

TEST_F(EmulatorTest, ADelayHoldsUpNoOtherRequest) {
    ExchangeOptions options;
    options.delayMs = 1500;
    auto exchange = Start(options);
    constexpr int kRequests = 8;
    std::vector<long> status(kRequests, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            Request r;
            r.body = Envelope(Impersonating("alice@velmoran.test"), FindRoot());
            status[static_cast<std::size_t>(i)] = Post(*exchange, r).status;
        });
    }
    // Every request has a thread of its own in the emulator while it waits: the listening
    // thread, the main thread and one per connection.
    const fs::path tasks = "/proc/" + std::to_string(exchange->Pid()) + "/task";
    std::size_t most = 0;
    for (int i = 0; i < 500 && most < kRequests + 2; ++i) {
        std::size_t count = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++count;
        most = std::max(most, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(most, static_cast<std::size_t>(kRequests + 2));
    for (long s : status) EXPECT_EQ(s, 200);
}

// The fixture's certificate for another name: a verifying client stops at the handshake, and
// no request (no credential) reaches the server.
TEST_F(EmulatorTest, ACertificateForAnotherNameStopsTheClientBeforeItsRequest) {
    ExchangeOptions options;
    options.certificateNames = {"exch99.example.test"};
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    EXPECT_EQ(Post(*exchange, r).code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(exchange->RequestLog().empty());
}

// Negotiate with a ticket from the real KDC for HTTP/localhost.
class NegotiateTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        KdcOptions kdcOptions;
        kdcOptions.serviceHost = "localhost";
        m_kdc = std::make_unique<TestKdc>(kdcOptions);
        m_kdc->Admin({"addprinc -pw " + std::string(TestKdc::kPassword) + " stranger"});
        // As the program does at its start, on the KDC's own client settings. The service is
        // HTTP/localhost as typed: the resolver's search domain must not be appended to the
        // short name.
        const fs::path shortNames = m_dir / "short-names.conf";
        WriteFileBytes(shortNames, "[libdefaults]\n qualify_shortname = \"\"\n");
        const std::string profile = shortNames.string() + ":" + m_kdc->ClientProfile().string();
        ::setenv("KRB5_CONFIG", profile.c_str(), 1);
        kerberos::KerberosProfile::ApplyToProcess();
    }

    std::unique_ptr<TestKdc> m_kdc;
};

TEST_F(NegotiateTest, ATicketOfAMailboxOwnerIsTakenAndOneOfAStrangerIsNot) {
    ExchangeOptions options;
    options.keytab = m_kdc->HttpKeytab();
    options.environment = {"KRB5_CONFIG=" + m_kdc->ClientProfile().string()};
    auto exchange = Start(options);
    Request r;
    r.negotiate = true;
    r.body = Envelope(Impersonating("alice@velmoran.test"), FindRoot());
    // No ticket, no way in: the challenge names Negotiate only.
    HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 401);
    EXPECT_TRUE(Has(a.headers, "WWW-Authenticate: Negotiate"));
    EXPECT_FALSE(Has(a.headers, "Basic"));

    for (const auto& [account, status] :
         {std::pair<std::string, long>{TestKdc::kAdministrator, 200}, {"stranger", 401}}) {
        kerberos::KerberosOutcome outcome;
        auto identity = kerberos::KerberosIdentity::Obtain({account, m_kdc->Realm()},
                                                           TestKdc::kPassword, {}, outcome);
        ASSERT_NE(identity, nullptr) << outcome.detail;
        kerberos::GssCacheScope scope(*identity);
        ASSERT_TRUE(scope.Active());
        a = Post(*exchange, r);
        EXPECT_EQ(a.status, status) << account << "\n" << exchange->Output();
        if (status == 200) {
            EXPECT_TRUE(Has(a.body, "<m:ResponseCode>NoError<")) << a.body;
        }
    }
}

}  // namespace
}  // namespace velmoran::testing
