// The Exchange emulator over HTTPS on 127.0.0.1, driven by libcurl with request texts written
// from the protocol documentation: what it answers for each kind of mailbox and caller, the
// faults it gives malformed requests, its authentication and the switches that make it fail.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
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

// The name of the i-th folder of crowd's root: sorts as it is numbered.
std::string CrowdName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d", i);
    return name;
}

std::string Dn(const std::string& account) {
    return "/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=" + account;
}

// administrator (an administrator), clerk (not one), alice with an offline-store Top folder
// marked as her IPM subtree, bob without the mark, hans whose IPM subtree has a German name,
// crowd with 600 folders in its root, and one mailbox per failure switch.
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
    ASSERT_TRUE(b->MarkIpmSubtree(top));
    b->AddFolder(alice, top, "Inbox");
    b->AddFolder(alice, top, "Sent Items");
    b->AddFolder(alice, b->RootFolder(alice), "Finder");
    // A name no XML may carry as it is: a control character and a byte that is no UTF-8.
    b->AddFolder(alice, b->RootFolder(alice), "Bad\x01\xffName");
    const auto bob = b->AddMailbox(Dn("bob"), "bob", "Bob");
    b->AddFolder(bob, b->RootFolder(bob), "Top of Information Store");
    const auto hans = b->AddMailbox(Dn("hans"), "hans", "Hans");
    b->AddFolder(hans, b->RootFolder(hans), "Finder");
    const auto oberste =
        b->AddFolder(hans, b->RootFolder(hans), "Oberste Ebene des Informationsspeichers");
    ASSERT_TRUE(b->MarkIpmSubtree(oberste));
    b->AddFolder(hans, oberste, "Posteingang");
    const auto crowd = b->AddMailbox(Dn("crowd"), "crowd", "Crowd");
    for (int i = 0; i < 600; ++i) b->AddFolder(crowd, b->RootFolder(crowd), CrowdName(i));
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
    bool ntlm = false;  // NTLM (libcurl's) with user and password instead of Basic
    // Sent this many times over one connection; the last answer is kept.
    int repeat = 1;
    // Sent as they are (e.g. an Authorization header of a scheme the server may not have).
    std::vector<std::string> extraHeaders;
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
    for (const auto& h : r.extraHeaders) headers = curl_slist_append(headers, h.c_str());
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
    } else if (!r.user.empty() && r.extraHeaders.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, r.ntlm ? CURLAUTH_NTLM : CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
    }
    for (int i = 0; i < r.repeat; ++i) {
        result.body.clear();
        result.headers.clear();
        result.code = curl_easy_perform(curl);
    }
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
                        "<t:ExtendedFieldURI PropertyTag=\"0x7C04\" PropertyType=\"Binary\"/>"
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
        MalformedCase{"LaterServerVersion", kEws, kXml,
                      Envelope("<t:RequestServerVersion Version=\"Exchange2019\"/>", FindRoot()),
                      500,
                      "<e:ResponseCode xmlns:e=\"http://schemas.microsoft.com/exchange/"
                      "services/2006/errors\">ErrorInvalidServerVersion"},
        MalformedCase{"MadeUpWellKnownFolder", kEws, kXml,
                      Envelope(kVersion,
                               "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape>"
                               "</m:FolderShape><m:FolderIds><t:DistinguishedFolderId "
                               "Id=\"mailroot\"/></m:FolderIds></m:GetFolder>"),
                      500, "'mailroot' is not a DistinguishedFolderIdNameType value"},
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

// The display names of the folders an answer lists, in its order.
std::vector<std::string> Names(const std::string& answer) {
    std::vector<std::string> names;
    const std::string open = "<t:DisplayName>";
    for (auto at = answer.find(open); at != std::string::npos; at = answer.find(open, at)) {
        at += open.size();
        names.push_back(answer.substr(at, answer.find('<', at) - at));
    }
    return names;
}

// The value of the first `name="..."` in an answer.
std::string AttributeValue(const std::string& answer, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const auto at = answer.find(key);
    if (at == std::string::npos) return "(none)";
    const auto from = at + key.size();
    return answer.substr(from, answer.find('"', from) - from);
}

std::string FindRootPage(const std::string& mailbox, const std::string& view) {
    std::string text = FindRoot(mailbox);
    const std::string at = "<m:ParentFolderIds>";
    text.insert(text.find(at), view);
    return text;
}

struct RefusalCase {
    const char* name;
    const char* code;
    std::vector<std::string> refusedFor;  // empty: the whole account
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class ImpersonationRefusalTest : public EmulatorTest,
                                 public ::testing::WithParamInterface<RefusalCase> {};

// Refused impersonation is a fault of the whole request with the code and its text; the
// mailboxes not listed are impersonated as before, and delegate access opens every mailbox.
TEST_P(ImpersonationRefusalTest, RefusesTheListedMailboxesOrAllAndLeavesDelegateAccessOpen) {
    const RefusalCase& c = GetParam();
    ExchangeOptions options;
    options.impersonationRefusalCode = c.code;
    options.impersonationRefusedFor = c.refusedFor;
    auto exchange = Start(options);
    const bool accountWide = c.refusedFor.empty();
    for (const auto& [mailbox, refused] :
         {std::pair<std::string, bool>{"alice", true}, {"bob", accountWide}}) {
        SCOPED_TRACE(mailbox);
        const std::string smtp = mailbox + "@velmoran.test";
        Request r;
        r.body = Envelope(Impersonating(smtp), FindRoot());
        HttpResult a = Post(*exchange, r);
        ASSERT_EQ(a.code, CURLE_OK);
        EXPECT_TRUE(WellFormed(a.body));
        if (refused) {
            EXPECT_EQ(a.status, 500);
            EXPECT_TRUE(Has(a.body, std::string("a:") + c.code + "</faultcode>")) << a.body;
            EXPECT_TRUE(Has(a.body, std::string(">") + c.code + "</e:ResponseCode>"));
        } else {
            EXPECT_EQ(a.status, 200);
            EXPECT_TRUE(Has(a.body, "<m:ResponseCode>NoError<")) << a.body;
        }
        r.body = Envelope(kVersion, FindRoot(smtp));
        a = Post(*exchange, r);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(Has(a.body, "<m:ResponseCode>NoError<")) << a.body;
    }
    const auto log = exchange->RequestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(Has(log[0], " 500 mailbox=alice@velmoran.test access=impersonate")) << log[0];
    EXPECT_TRUE(Has(log[1], " 200 mailbox=alice@velmoran.test access=delegate")) << log[1];
    EXPECT_TRUE(Has(log[2], std::string(accountWide ? " 500" : " 200") +
                                " mailbox=bob@velmoran.test access=impersonate"))
        << log[2];
    EXPECT_TRUE(Has(log[3], " 200 mailbox=bob@velmoran.test access=delegate")) << log[3];
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ImpersonationRefusalTest,
    ::testing::Values(
        RefusalCase{
            "UserDeniedForOneMailbox", "ErrorImpersonateUserDenied", {"alice@velmoran.test"}},
        RefusalCase{"UserDeniedForTheAccount", "ErrorImpersonateUserDenied", {}},
        RefusalCase{"DeniedForOneMailboxByLegacyDn",
                    "ErrorImpersonationDenied",
                    {"/O=VELMORAN/ou=Exchange Administrative Group/cn=Recipients/cn=Alice"}},
        RefusalCase{"DeniedForTheAccount", "ErrorImpersonationDenied", {}},
        RefusalCase{"FailedForOneMailbox", "ErrorImpersonationFailed", {"ALICE@velmoran.test"}},
        RefusalCase{"FailedForTheAccount", "ErrorImpersonationFailed", {}}),
    [](const ::testing::TestParamInfo<RefusalCase>& test) { return std::string(test.param.name); });

TEST_F(EmulatorTest, ChallengesGoAsGivenWhileOnlyTheSchemesTheServerHasAreTaken) {
    ExchangeOptions options;
    options.auth = "basic";
    options.challengeHeaders = {"Basic realm=\"corp\", Negotiate", "NTLM, Bearer realm=\"a,b\""};
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    r.password = "Wrong-Password";
    HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 401);
    EXPECT_TRUE(Has(a.headers, "WWW-Authenticate: Basic realm=\"corp\", Negotiate\r\n"))
        << a.headers;
    EXPECT_TRUE(Has(a.headers, "WWW-Authenticate: NTLM, Bearer realm=\"a,b\"\r\n"));
    std::size_t count = 0;
    for (auto at = a.headers.find("WWW-Authenticate:"); at != std::string::npos;
         at = a.headers.find("WWW-Authenticate:", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    // Negotiate is offered but not had: a token is refused, the right Basic password taken.
    r.extraHeaders = {"Authorization: Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXeg"};
    EXPECT_EQ(Post(*exchange, r).status, 401);
    r.extraHeaders.clear();
    r.password = kAdminPassword;
    EXPECT_EQ(Post(*exchange, r).status, 200);
}

// A GetFolder of `ids` (t:FolderId or t:DistinguishedFolderId elements) with the fields a
// client asks for beside the name.
std::string GetFolders(const std::string& ids) {
    return "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape>"
           "<t:AdditionalProperties><t:FieldURI FieldURI=\"folder:DisplayName\"/>"
           "<t:FieldURI FieldURI=\"folder:FolderClass\"/>"
           "<t:FieldURI FieldURI=\"folder:ParentFolderId\"/>"
           "<t:FieldURI FieldURI=\"folder:TotalCount\"/>"
           "<t:FieldURI FieldURI=\"folder:ChildFolderCount\"/>"
           "</t:AdditionalProperties></m:FolderShape><m:FolderIds>" +
           ids + "</m:FolderIds></m:GetFolder>";
}

std::string Distinguished(const std::string& id) {
    return "<t:DistinguishedFolderId Id=\"" + id + "\"/>";
}

std::string FindBelow(const std::string& traversal, const std::string& parent) {
    return "<m:FindFolder Traversal=\"" + traversal +
           "\"><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>"
           "<m:ParentFolderIds>" +
           parent + "</m:ParentFolderIds></m:FindFolder>";
}

// Every Id="..." of an answer's t:FolderId and t:ParentFolderId elements, in order.
std::vector<std::string> FolderIds(const std::string& answer) {
    std::vector<std::string> ids;
    const std::string open = "FolderId Id=\"";
    for (auto at = answer.find(open); at != std::string::npos; at = answer.find(open, at)) {
        at += open.size();
        ids.push_back(answer.substr(at, answer.find('"', at) - at));
    }
    return ids;
}

// The EwsUrl is the server's configured address, whatever Host the request names.
TEST_F(EmulatorTest, AutodiscoverHandsOutTheConfiguredAddressNotTheRequestsHost) {
    auto exchange = Start();
    Request r;
    r.path = "/autodiscover/autodiscover.xml";
    r.body = AutodiscoverBody("EMailAddress", "alice@velmoran.test");
    r.extraHeaders = {"Host: attacker.example"};
    r.user.clear();
    const std::string basic =
        "Authorization: Basic " +
        ldif::Base64(std::string("VELMORAN\\administrator:") + kAdminPassword);
    r.extraHeaders.push_back(basic);
    HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(Has(a.body, "<EwsUrl>https://localhost:" + std::to_string(exchange->Port()) +
                                "/EWS/Exchange.asmx</EwsUrl>"))
        << a.body;
    EXPECT_FALSE(Has(a.body, "attacker.example"));

    ExchangeOptions options;
    options.externalUrl = "https://mail.contoso.test";
    auto configured = Start(options);
    a = Post(*configured, r);
    EXPECT_TRUE(Has(a.body, "<EwsUrl>https://mail.contoso.test/EWS/Exchange.asmx</EwsUrl>"))
        << a.body;
}

// The versions the documents list are taken; a request without the header is one for the first
// release's schema and is answered.
TEST_F(EmulatorTest, EveryDocumentedVersionAndAMissingVersionHeaderAreAnswered) {
    auto exchange = Start();
    Request r;
    for (const char* version :
         {"", "Exchange2007", "Exchange2007_SP1", "Exchange2010", "Exchange2010_SP1",
          "Exchange2010_SP2", "Exchange2013", "Exchange2013_SP1", "Exchange2016"}) {
        SCOPED_TRACE(version);
        const std::string header =
            *version ? "<t:RequestServerVersion Version=\"" + std::string(version) + "\"/>" : "";
        r.body = Envelope(header, FindRoot("alice@velmoran.test"));
        const HttpResult a = Post(*exchange, r);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(Has(a.body, "<m:ResponseCode>NoError<")) << a.body;
    }
}

// A client's version probe: ConvertId of an id the server never issued, answered with the
// documented error under the header that carries the server's version.
TEST_F(EmulatorTest, ConvertIdAnswersAMadeUpIdAsMalformedUnderTheServersVersion) {
    auto exchange = Start();
    Request r;
    r.body = Envelope("<t:RequestServerVersion Version=\"Exchange2016\"/>",
                      "<m:ConvertId DestinationFormat=\"EntryId\"><m:SourceIds>"
                      "<t:AlternateId Id=\"DUMMY\" Format=\"EwsId\" Mailbox=\"DUMMY\"/>"
                      "</m:SourceIds></m:ConvertId>");
    const HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(Has(a.body, "<h:ServerVersionInfo MajorVersion=\"15\"")) << a.body;
    EXPECT_TRUE(Has(a.body, "<m:ConvertIdResponseMessage ResponseClass=\"Error\">"));
    EXPECT_TRUE(Has(a.body, "<m:ResponseCode>ErrorInvalidIdMalformed<"));
    EXPECT_TRUE(Has(exchange->RequestLog().back(), " ConvertId auth=yes 200 "));
}

// The well-known folders of a mailbox, a FolderId the server issued, and the fields asked for.
TEST_F(EmulatorTest, GetFolderFindsWellKnownFoldersAndTheIdsItIssuedWithTheFieldsAsked) {
    auto exchange = Start();
    Request r;
    r.body = Envelope(Impersonating("alice@velmoran.test"),
                      GetFolders(Distinguished("root") + Distinguished("msgfolderroot") +
                                 Distinguished("inbox")));
    HttpResult a = Post(*exchange, r);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(Names(a.body), (std::vector<std::string>{"", "Top of Information Store", "Inbox"}))
        << a.body;
    const std::vector<std::string> ids = FolderIds(a.body);
    ASSERT_EQ(ids.size(), 5u) << a.body;  // root; the subtree and its parent; Inbox and its
    EXPECT_EQ(ids[2], ids[0]) << "the subtree's parent is the root";
    EXPECT_EQ(ids[4], ids[1]) << "the Inbox's parent is the subtree";
    // The root has no class; mail folders are IPF.Note. The database holds no items.
    EXPECT_EQ(AttributeValue(a.body, "ResponseClass"), "Success");
    EXPECT_TRUE(Has(a.body, "<t:FolderClass>IPF.Note</t:FolderClass><t:DisplayName>Inbox<"));
    EXPECT_TRUE(Has(a.body, "<t:TotalCount>0</t:TotalCount><t:ChildFolderCount>2<"));

    // The Inbox again, by the id just issued; then ids that are none of this server's, and one
    // of alice's folders asked for as bob.
    r.body = Envelope(Impersonating("alice@velmoran.test"),
                      GetFolders("<t:FolderId Id=\"" + ids[3] + "\"/><t:FolderId Id=\"DUMMY\"/>"));
    a = Post(*exchange, r);
    EXPECT_EQ(FolderIds(a.body).front(), ids[3]) << a.body;
    EXPECT_EQ(Names(a.body), std::vector<std::string>{"Inbox"});
    EXPECT_TRUE(Has(a.body, "<m:ResponseCode>ErrorInvalidIdMalformed<"));
    r.body = Envelope(Impersonating("bob@velmoran.test"),
                      GetFolders("<t:FolderId Id=\"" + ids[3] + "\"/>"));
    EXPECT_TRUE(Has(Post(*exchange, r).body, "<m:ResponseCode>ErrorAccessDenied<"));
    // As a delegate (no impersonation) the id leads to its mailbox.
    r.body = Envelope(kVersion, GetFolders("<t:FolderId Id=\"" + ids[3] + "\"/>"));
    a = Post(*exchange, r);
    EXPECT_EQ(Names(a.body), std::vector<std::string>{"Inbox"}) << a.body;
    EXPECT_TRUE(Has(exchange->RequestLog().back(), "mailbox=alice@velmoran.test access=delegate"));

    // A German mailbox's Inbox; a well-known folder this mailbox lacks; one no mailbox here
    // keeps.
    r.body = Envelope(Impersonating("hans@velmoran.test"),
                      GetFolders(Distinguished("inbox") + Distinguished("calendar") +
                                 Distinguished("searchfolders")));
    a = Post(*exchange, r);
    EXPECT_EQ(Names(a.body), std::vector<std::string>{"Posteingang"}) << a.body;
    EXPECT_TRUE(Has(a.body, "<m:ResponseCode>ErrorFolderNotFound<"));
    EXPECT_TRUE(Has(a.body, "<m:ResponseCode>ErrorInvalidOperation<"));
}

// Deep traversal lists every folder below the parent, each before its children; Shallow only
// the children; a FolderId can be the parent.
TEST_F(EmulatorTest, FindFolderDeepListsTheWholeTreeAndShallowTheChildren) {
    auto exchange = Start();
    Request r;
    r.body =
        Envelope(Impersonating("alice@velmoran.test"), FindBelow("Deep", Distinguished("root")));
    HttpResult a = Post(*exchange, r);
    ASSERT_EQ(a.status, 200);
    const std::vector<std::string> deep = Names(a.body);
    EXPECT_EQ(deep, (std::vector<std::string>{"Top of Information Store", "Inbox", "Sent Items",
                                              "Finder", "Bad\xEF\xBF\xBD\xEF\xBF\xBDName"}))
        << a.body;
    EXPECT_EQ(AttributeValue(a.body, "TotalItemsInView"), "5");
    r.body =
        Envelope(Impersonating("alice@velmoran.test"), FindBelow("Shallow", Distinguished("root")));
    a = Post(*exchange, r);
    EXPECT_EQ(Names(a.body).size(), 3u) << a.body;
    const std::string top = FolderIds(a.body).front();
    r.body = Envelope(Impersonating("alice@velmoran.test"),
                      FindBelow("Deep", "<t:FolderId Id=\"" + top + "\"/>"));
    EXPECT_EQ(Names(Post(*exchange, r).body), (std::vector<std::string>{"Inbox", "Sent Items"}));
}

// A file that is a keytab with no keys (version 2, no entries): Negotiate is switched on, and
// no ticket can be taken.
fs::path EmptyKeytab(const fs::path& dir) {
    const fs::path file = dir / "empty.keytab";
    WriteFileBytes(file, std::string("\x05\x02", 2));
    return file;
}

std::vector<std::string> Challenges(const std::string& headers) {
    std::vector<std::string> out;
    const std::string name = "WWW-Authenticate: ";
    for (auto at = headers.find(name); at != std::string::npos; at = headers.find(name, at + 1)) {
        const auto end = headers.find('\r', at);
        out.push_back(headers.substr(at + name.size(), end - at - name.size()));
    }
    return out;
}

struct SchemeCase {
    const char* auth;  // "default": no --auth
    std::vector<std::string> offered;
    long basic;  // the status a Basic sign-in gets, and an NTLM one
    long ntlm;
};

class SchemeTest : public EmulatorTest, public ::testing::WithParamInterface<SchemeCase> {};

// The default is an on-premises EWS directory's: Negotiate and NTLM, Basic off. Each switch
// offers and takes its schemes only, and the log names the scheme of each request.
TEST_P(SchemeTest, OffersAndTakesTheSchemesOfItsSwitchOnly) {
    const SchemeCase& c = GetParam();
    ExchangeOptions options;
    options.auth = c.auth;
    if (Has(c.auth, "negotiate") || Has(c.auth, "both")) options.keytab = EmptyKeytab(m_dir.Path());
    options.basicPasswords = {{"clerk", kClerkPassword}};
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    r.user = "VELMORAN\\clerk";
    r.password = kClerkPassword;
    const HttpResult basic = Post(*exchange, r);
    EXPECT_EQ(basic.status, c.basic);
    if (c.basic == 401) {
        EXPECT_EQ(Challenges(basic.headers), c.offered);
    }
    EXPECT_TRUE(Has(exchange->RequestLog().back(), " scheme=basic"))
        << exchange->RequestLog().back();
    r.ntlm = true;
    const HttpResult ntlm = Post(*exchange, r);
    EXPECT_EQ(ntlm.status, c.ntlm) << exchange->Output();
    const std::string last = exchange->RequestLog().back();
    if (c.ntlm == 200) {
        EXPECT_TRUE(Has(last, "FindFolder auth=yes 200 mailbox=- scheme=ntlm")) << last;
    } else {
        // libcurl, told of NTLM alone, sends it unasked: the log names it, the server refuses.
        EXPECT_TRUE(Has(last, " 401 mailbox=- scheme=ntlm")) << last;
        EXPECT_EQ(Challenges(ntlm.headers), c.offered);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SchemeTest,
    ::testing::Values(SchemeCase{"default", {"Negotiate", "NTLM"}, 401, 200},
                      SchemeCase{"negotiate,ntlm", {"Negotiate", "NTLM"}, 401, 200},
                      SchemeCase{"ntlm", {"NTLM"}, 401, 200},
                      SchemeCase{"basic", {"Basic realm=\"localhost\""}, 200, 401},
                      SchemeCase{
                          "basic,negotiate", {"Negotiate", "Basic realm=\"localhost\""}, 200, 401},
                      SchemeCase{"both", {"Negotiate", "Basic realm=\"localhost\""}, 200, 401},
                      SchemeCase{"basic,ntlm", {"NTLM", "Basic realm=\"localhost\""}, 200, 200}),
    [](const ::testing::TestParamInfo<SchemeCase>& test) {
        std::string name = test.param.auth;
        for (char& ch : name)
            if (ch == ',') ch = '_';
        return name;
    });

// Basic and NTLM check the whole account name: its domain in each of its forms, no other.
TEST_F(EmulatorTest, BasicAndNtlmTakeTheAccountInEachFormOfItsDomainAndNoOtherDomain) {
    ExchangeOptions options;
    options.auth = "basic,ntlm";
    options.netbiosDomain = "CORP";
    options.dnsDomain = "corp.example.test";
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    for (const bool ntlm : {false, true}) {
        r.ntlm = ntlm;
        for (const auto& [user, password, status] :
             {std::tuple<const char*, const char*, long>{"CORP\\administrator", kAdminPassword,
                                                         200},
              {"corp.example.test\\Administrator", kAdminPassword, 200},
              {"Administrator@corp.example.test", kAdminPassword, 200},
              {"administrator", kAdminPassword, 200},
              {"CORP\\administrator", "Wrong-Password", 401},
              {"VELMORAN\\administrator", kAdminPassword, 401},
              {"WRONGDOMAIN\\administrator", kAdminPassword, 401},
              {"x\\y\\administrator", kAdminPassword, 401},
              {"administrator@evil.example", kAdminPassword, 401},
              {"CORP\\nomailbox", "Whatever-1", 401}}) {
            SCOPED_TRACE(std::string(ntlm ? "NTLM " : "Basic ") + user);
            r.user = user;
            r.password = password;
            EXPECT_EQ(Post(*exchange, r).status, status) << exchange->Output();
            EXPECT_TRUE(
                Has(exchange->RequestLog().back(), ntlm ? " scheme=ntlm" : " scheme=basic"));
        }
    }
    const std::string output = exchange->Output();
    EXPECT_TRUE(
        Has(output, "NTLM refused for WRONGDOMAIN\\administrator: no account of this domain"))
        << output;
    EXPECT_TRUE(
        Has(output, "NTLM refused for CORP\\administrator: the NTLMv2 proof does not match"));
    for (const auto& line : exchange->RequestLog()) EXPECT_FALSE(Has(line, kAdminPassword)) << line;
}

// NTLM signs in the connection: its later requests come without Authorization and are the
// account's; an answer to a challenge another connection got is refused.
TEST_F(EmulatorTest, NtlmSignsInTheConnectionAndTakesNoAnswerToAnotherConnectionsChallenge) {
    ExchangeOptions options;
    options.auth = "ntlm";
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(Impersonating("alice@velmoran.test"), FindRoot());
    r.ntlm = true;
    r.repeat = 3;
    const HttpResult a = Post(*exchange, r);
    EXPECT_EQ(a.status, 200);
    const auto log = exchange->RequestLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_TRUE(Has(log.back(),
                    "FindFolder auth=no 200 mailbox=alice@velmoran.test "
                    "access=impersonate scheme=ntlm"))
        << log.back();

    // A well-formed AUTHENTICATE_MESSAGE on a connection that was never challenged.
    std::string authenticate("NTLMSSP\0\3\0\0\0", 12);
    authenticate.resize(64 + 60, '\0');
    authenticate[20] = 60;  // NtChallengeResponseFields: 60 bytes at offset 64
    authenticate[22] = 60;
    authenticate[24] = 64;
    authenticate[64 + 16] = authenticate[64 + 17] = 1;
    authenticate[36] = authenticate[38] = 2;  // UserNameFields: 2 bytes at offset 64
    authenticate[40] = 64;
    Request stray;
    stray.body = r.body;
    stray.extraHeaders = {"Authorization: NTLM " + ldif::Base64(authenticate)};
    EXPECT_EQ(Post(*exchange, stray).status, 401);
    EXPECT_TRUE(
        Has(exchange->Output(), "NTLM refused: an answer to no challenge of this connection"))
        << exchange->Output();

    // A NEGOTIATE_MESSAGE inside Negotiate (a Windows server takes NTLM there too) is challenged
    // in Negotiate's own header; with NTLM off it is not.
    const std::string negotiate = ldif::Base64(std::string("NTLMSSP\0\1\0\0\0\7\x82\x08\xa2", 16));
    for (const char* auth : {"negotiate,ntlm", "negotiate"}) {
        SCOPED_TRACE(auth);
        ExchangeOptions wrapped;
        wrapped.auth = auth;
        wrapped.keytab = EmptyKeytab(m_dir.Path());
        wrapped.basicPasswords = {{"administrator", kAdminPassword}};
        auto server = Start(wrapped);
        Request n;
        n.body = r.body;
        n.extraHeaders = {"Authorization: Negotiate " + negotiate};
        const HttpResult answer = Post(*server, n);
        EXPECT_EQ(answer.status, 401);
        const std::vector<std::string> offered = Challenges(answer.headers);
        const bool challenged =
            !offered.empty() && offered[0].starts_with("Negotiate TlRMTVNTUAAC");
        EXPECT_EQ(challenged, std::string(auth) == "negotiate,ntlm") << answer.headers;
        EXPECT_TRUE(Has(server->RequestLog().back(), " scheme=ntlm"))
            << server->RequestLog().back();
    }
}

// 600 folders in a root, 250 an answer: read page by page with IndexedPageFolderView.
TEST_F(EmulatorTest, ALargeRootIsAnsweredInPagesThatTheViewWalks) {
    ExchangeOptions options;
    options.folderPageSize = 250;
    auto exchange = Start(options);
    const std::string crowd = "crowd@velmoran.test";
    Request r;
    // Without a view the server still stops at its page size and says so.
    r.body = Envelope(kVersion, FindRoot(crowd));
    HttpResult a = Post(*exchange, r);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Names(a.body).size(), 250u);
    EXPECT_EQ(AttributeValue(a.body, "TotalItemsInView"), "600");
    EXPECT_EQ(AttributeValue(a.body, "IncludesLastItemInRange"), "false");
    EXPECT_EQ(AttributeValue(a.body, "IndexedPagingOffset"), "250");

    std::vector<std::string> all;
    std::vector<std::size_t> pages;
    std::string offset = "0";
    for (int guard = 0; guard < 10; ++guard) {
        r.body =
            Envelope(kVersion, FindRootPage(crowd,
                                            "<m:IndexedPageFolderView MaxEntriesReturned=\"1000\" "
                                            "Offset=\"" +
                                                offset + "\" BasePoint=\"Beginning\"/>"));
        a = Post(*exchange, r);
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_TRUE(WellFormed(a.body));
        const auto names = Names(a.body);
        pages.push_back(names.size());
        all.insert(all.end(), names.begin(), names.end());
        if (AttributeValue(a.body, "IncludesLastItemInRange") == "true") break;
        offset = AttributeValue(a.body, "IndexedPagingOffset");
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{250, 250, 100}));
    ASSERT_EQ(all.size(), 600u);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], CrowdName(i));

    struct ViewCase {
        std::string view;
        std::vector<std::string> names;
        std::string next;
        std::string last;
    };
    for (const ViewCase& v :
         std::vector<ViewCase>{{"MaxEntriesReturned=\"3\" Offset=\"597\" BasePoint=\"Beginning\"",
                                {"F597", "F598", "F599"},
                                "600",
                                "true"},
                               {"MaxEntriesReturned=\"2\" Offset=\"0\" BasePoint=\"End\"",
                                {"F598", "F599"},
                                "2",
                                "false"},
                               {"MaxEntriesReturned=\"5\" Offset=\"598\" BasePoint=\"End\"",
                                {"F000", "F001"},
                                "600",
                                "true"},
                               {"Offset=\"700\" BasePoint=\"Beginning\"", {}, "700", "true"}}) {
        SCOPED_TRACE(v.view);
        r.body =
            Envelope(kVersion, FindRootPage(crowd, "<m:IndexedPageFolderView " + v.view + "/>"));
        a = Post(*exchange, r);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(Names(a.body), v.names);
        EXPECT_EQ(AttributeValue(a.body, "IndexedPagingOffset"), v.next);
        EXPECT_EQ(AttributeValue(a.body, "IncludesLastItemInRange"), v.last);
    }
    r.body = Envelope(kVersion, FindRootPage(crowd,
                                             "<m:IndexedPageFolderView Offset=\"-1\" "
                                             "BasePoint=\"Beginning\"/>"));
    EXPECT_TRUE(Has(Post(*exchange, r).body, "a:ErrorSchemaValidation</faultcode>"));
}

TEST_F(EmulatorTest, ASearchFolderIsListedAmongTheRootsChildrenAsItsOwnElement) {
    ExchangeOptions options;
    options.searchFolderInRoot = true;
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot("alice@velmoran.test"));
    const HttpResult a = Post(*exchange, r);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(WellFormed(a.body));
    EXPECT_EQ(AttributeValue(a.body, "TotalItemsInView"), "4");
    const auto names = Names(a.body);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "Top of Information Store");
    EXPECT_EQ(names[1], "Reminders");
    EXPECT_EQ(names[2], "Finder");
    const auto search = a.body.find("<t:SearchFolder><t:FolderId ");
    ASSERT_NE(search, std::string::npos) << a.body;
    EXPECT_LT(search, a.body.find("<t:DisplayName>Reminders<"));
    EXPECT_TRUE(Has(a.body, "</t:ChildFolderCount></t:SearchFolder>"));
}

TEST_F(EmulatorTest, PropertyTagsAreWrittenAsAskedOrInLowerCase) {
    for (const bool lower : {false, true}) {
        ExchangeOptions options;
        options.lowerCaseHexTags = lower;
        auto exchange = Start(options);
        Request r;
        r.body = Envelope(kVersion, FindRoot("alice@velmoran.test"));
        const HttpResult a = Post(*exchange, r);
        const std::string tag = lower ? "0x7c04" : "0x7C04";
        EXPECT_TRUE(Has(a.body, "<t:ExtendedFieldURI PropertyTag=\"" + tag + "\"")) << a.body;
    }
}

// msgfolderroot is the folder marked as the IPM subtree, whatever its name, with the same id
// it has among the root's children; a mailbox without the mark has none.
TEST_F(EmulatorTest, MsgFolderRootIsTheMarkedFolderWhateverItsName) {
    auto exchange = Start();
    auto getRoot = [](const std::string& smtp, const std::string& id) {
        return "<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>"
               "<m:FolderIds><t:DistinguishedFolderId Id=\"" +
               id + "\"><t:Mailbox><t:EmailAddress>" + smtp +
               "</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId></m:FolderIds>"
               "</m:GetFolder>";
    };
    for (const auto& [account, name, child] :
         {std::tuple<std::string, std::string, std::string>{"alice", "Top of Information Store",
                                                            "Inbox"},
          {"hans", "Oberste Ebene des Informationsspeichers", "Posteingang"}}) {
        SCOPED_TRACE(account);
        const std::string smtp = account + "@velmoran.test";
        Request r;
        r.body = Envelope(kVersion, getRoot(smtp, "msgfolderroot"));
        HttpResult a = Post(*exchange, r);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(Names(a.body), std::vector<std::string>{name});
        const std::string id = AttributeValue(a.body, "Id");
        r.body = Envelope(kVersion, FindRoot(smtp));
        a = Post(*exchange, r);
        const auto at = a.body.find("<t:FolderId Id=\"" + id + "\"");
        ASSERT_NE(at, std::string::npos) << a.body;
        EXPECT_EQ(a.body.find("<t:DisplayName>", at), a.body.find("<t:DisplayName>" + name, at));
        std::string find = FindRoot(smtp);
        find.replace(find.find("Id=\"root\""), 9, "Id=\"msgfolderroot\"");
        r.body = Envelope(kVersion, find);
        a = Post(*exchange, r);
        EXPECT_EQ(Names(a.body).front(), child) << a.body;
    }
    Request r;
    r.body = Envelope(kVersion, getRoot("bob@velmoran.test", "msgfolderroot"));
    EXPECT_TRUE(Has(Post(*exchange, r).body, "<m:ResponseCode>ErrorFolderNotFound<"));
}

// The server goes: the request that finds it gone and the one waiting for its answer end
// without one, and nothing listens any more.
TEST_F(EmulatorTest, AVanishedServerClosesItsConnectionsAndItsListener) {
    ExchangeOptions options;
    options.vanishAfter = 1;
    options.delayMs = 20000;
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    HttpResult waiting;
    std::thread first([&] { waiting = Post(*exchange, r); });
    // Whichever of the two reaches the emulator second finds it gone, the other waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpResult second = Post(*exchange, r);
    first.join();
    EXPECT_NE(second.code, CURLE_OK);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(waiting.code, CURLE_OK);
    EXPECT_EQ(waiting.status, 0);
    EXPECT_EQ(Post(*exchange, r).code, CURLE_COULDNT_CONNECT);
    const auto log = exchange->RequestLog();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(Has(log.back(), " vanished ")) << log.back();
    exchange->Stop();
}

// A test may stop the emulator while a request waits in it: Stop returns, the request ends
// without an answer and later ones find nothing listening.
TEST_F(EmulatorTest, StoppedMidRequestTheEmulatorRefusesConnections) {
    ExchangeOptions options;
    options.delayMs = 60000;
    auto exchange = Start(options);
    Request r;
    r.body = Envelope(kVersion, FindRoot());
    HttpResult waiting;
    std::thread first([&] { waiting = Post(*exchange, r); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exchange->Stop();
    first.join();
    EXPECT_NE(waiting.status, 200);
    EXPECT_EQ(Post(*exchange, r).code, CURLE_COULDNT_CONNECT);
    exchange->Stop();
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
        // The log names the scheme the ticket came in.
        EXPECT_TRUE(Has(exchange->RequestLog().back(), " scheme=negotiate"))
            << exchange->RequestLog().back();
    }
}

}  // namespace
}  // namespace velmoran::testing
