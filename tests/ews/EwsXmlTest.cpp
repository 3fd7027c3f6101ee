// The EWS client's request bodies and answer readers, checked with libxml2 and against the
// published examples of the protocol documentation (FindFolder, POX Autodiscover).

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "platform/ews/EwsXml.h"

namespace velmoran::ews {
namespace {

// The text of the first node an XPath names in `xml` (namespaces s, m, t, a), or "<none>".
std::string Select(const std::string& xml, const char* path) {
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network, and the two NO flags
    // keep it from printing, so a body that does not parse shows up as a null document alone.
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return "<not xml>";
    xmlXPathContext* ctx = xmlXPathNewContext(doc);
    // XPath 1.0 has no default namespace, so a path must name a prefix even for elements the body
    // writes without one. These prefixes belong to the paths and need not match the body's. The
    // std::string copy supplies the terminating zero a string_view does not promise; it lives
    // until the call ends, by when libxml2 has made its own copy.
    const auto ns = [&](const char* prefix, std::string_view uri) {
        xmlXPathRegisterNs(ctx, reinterpret_cast<const xmlChar*>(prefix),
                           reinterpret_cast<const xmlChar*>(std::string(uri).c_str()));
    };
    ns("s", kSoapNs);
    ns("m", kMessagesNs);
    ns("t", kTypesNs);
    // This is the namespace of Autodiscover requests, so a path with the prefix a finds nothing in
    // an element written in another namespace.
    ns("a", kAutodiscoverRequestNs);
    std::string out = "<none>";
    xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), ctx);
    if (result && result->nodesetval && result->nodesetval->nodeNr > 0) {
        // For an attribute this is its value, for an element the joined text below it, with
        // entities already resolved. The tests therefore compare what a server would read, not how
        // the client escaped it. The returned buffer belongs to the caller, hence the copy into
        // out before xmlFree.
        xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[0]);
        out = text ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
    }
    // The result's nodes point into the document, so the result and the context go first and the
    // document last. A null result, from a path that does not compile, may be passed here.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    return out;
}

// The DN holds an ampersand, angle brackets and quotes. Reading it back through a parser shows
// that the escaping loses and adds nothing, without fixing which escapes the client chooses.
TEST(EwsRequests, AutodiscoverNamesTheLegacyDnAndTheOutlookSchema) {
    const auto body = AutodiscoverRequest("/o=Org/ou=Admin & <Co>/cn=Recipients/cn=\"ann\"");
    ASSERT_TRUE(body);
    EXPECT_EQ(Select(*body, "/a:Autodiscover/a:Request/a:LegacyDN"),
              "/o=Org/ou=Admin & <Co>/cn=Recipients/cn=\"ann\"");
    // The schema asked for decides the form of the answer; its text is compared with the client's
    // own constant so that the two cannot drift apart.
    EXPECT_EQ(Select(*body, "/a:Autodiscover/a:Request/a:AcceptableResponseSchema"),
              std::string(kAutodiscoverOutlookNs));
}

TEST(EwsRequests, ImpersonatedFindFolderOfTheRoot) {
    // An empty first argument stands for the mailbox's root: the request is expected to carry a
    // DistinguishedFolderId "root" rather than a FolderId.
    const auto body = FindFolderRequest({}, Access::Impersonation, "ann@velmoran.test");
    ASSERT_TRUE(body);
    EXPECT_EQ(Select(*body, "/s:Envelope/s:Header/t:RequestServerVersion/@Version"),
              "Exchange2013");
    EXPECT_EQ(Select(*body,
                     "/s:Envelope/s:Header/t:ExchangeImpersonation/t:ConnectingSID/"
                     "t:SmtpAddress"),
              "ann@velmoran.test");
    const char* find = "/s:Envelope/s:Body/m:FindFolder";
    EXPECT_EQ(Select(*body, (std::string(find) + "/@Traversal").c_str()), "Shallow");
    EXPECT_EQ(Select(*body, (std::string(find) + "/m:FolderShape/t:BaseShape").c_str()), "IdOnly");
    // XPath counts from 1, so [2] is the second FieldURI. The test thereby fixes the order of the
    // requested properties as well as their presence; a field inserted ahead of this one breaks
    // it.
    EXPECT_EQ(Select(*body, (std::string(find) +
                             "/m:FolderShape/t:AdditionalProperties/t:FieldURI[2]/@FieldURI")
                                .c_str()),
              "folder:ChildFolderCount");
    // The property is asked for as "0x7C04", while the sample answer below spells the tag
    // "0x7c04". The reader has to match the two regardless of the case of the digits.
    EXPECT_EQ(Select(*body, (std::string(find) + "/m:FolderShape/t:AdditionalProperties/"
                                                 "t:ExtendedFieldURI/@PropertyTag")
                                .c_str()),
              "0x7C04");
    EXPECT_EQ(
        Select(*body,
               (std::string(find) + "/m:ParentFolderIds/t:DistinguishedFolderId/@Id").c_str()),
        "root");
    // The double slash searches the whole document: naming the mailbox in the folder id too would
    // mix delegate access into an impersonated request.
    EXPECT_EQ(Select(*body, "//t:Mailbox"), "<none>");
    // The first page of the children, from the beginning.
    const std::string view = std::string(find) + "/m:IndexedPageFolderView";
    // Attribute values come back as text, so numbers are compared as strings. The page size is
    // taken from kFolderPageSize, which may change without touching this test.
    EXPECT_EQ(Select(*body, (view + "/@Offset").c_str()), "0");
    EXPECT_EQ(Select(*body, (view + "/@BasePoint").c_str()), "Beginning");
    EXPECT_EQ(Select(*body, (view + "/@MaxEntriesReturned").c_str()),
              std::to_string(kFolderPageSize));
    // The fourth argument is the offset of the page; left out, as in the request above, it is 0.
    // Just the offset is checked here because the view is otherwise the one already examined.
    const auto next = FindFolderRequest({}, Access::Impersonation, "ann@velmoran.test", 1000);
    ASSERT_TRUE(next);
    EXPECT_EQ(Select(*next, (view + "/@Offset").c_str()), "1000");
}

// The reverse of impersonation: no header element, and the mailbox inside the folder id. The
// address has an apostrophe and an ampersand, which must survive the trip through XML.
TEST(EwsRequests, DelegateFindFolderNamesTheMailboxInTheFolderId) {
    const auto body = FindFolderRequest({}, Access::Delegate, "o'brien&co@velmoran.test");
    ASSERT_TRUE(body);
    EXPECT_EQ(Select(*body, "//t:ExchangeImpersonation"), "<none>");
    EXPECT_EQ(Select(*body, "//m:ParentFolderIds/t:DistinguishedFolderId/t:Mailbox/t:EmailAddress"),
              "o'brien&co@velmoran.test");
}

// With Access::Own the mailbox argument may be empty, since no element carries it. The same empty
// address is refused for impersonation in TextXmlCannotCarryIsRefused.
TEST(EwsRequests, OwnGetFolderAsksTheRootWithItsName) {
    const auto body = GetFolderRequest({}, Access::Own, {}, false);
    ASSERT_TRUE(body);
    EXPECT_EQ(Select(*body, "//s:Body/m:GetFolder/m:FolderIds/t:DistinguishedFolderId/@Id"),
              "root");
    EXPECT_EQ(
        Select(*body, "//m:GetFolder/m:FolderShape/t:AdditionalProperties/t:FieldURI/@FieldURI"),
        "folder:DisplayName");
    EXPECT_EQ(Select(*body, "//t:ExchangeImpersonation"), "<none>");
    // A first argument of {false, id} asks for a folder by its identifier, written as t:FolderId.
    // The quote and the brackets in the id would end the attribute early or break the document if
    // they were not escaped.
    const auto byId = GetFolderRequest({false, "AQ\"<x>"}, Access::Own, {}, true);
    ASSERT_TRUE(byId);
    EXPECT_EQ(Select(*byId, "//m:FolderIds/t:FolderId/@Id"), "AQ\"<x>");
}

// The builders return an optional, and an empty one means that no request may be sent. Refusing is
// the sole way out for such input, because XML 1.0 has no way to write most control characters,
// not even as a character reference.
TEST(EwsRequests, TextXmlCannotCarryIsRefused) {
    EXPECT_FALSE(AutodiscoverRequest(std::string("/o=a\x01/cn=b")));
    // 0xC3 opens a two-byte sequence, and the text ends where its second byte should be.
    EXPECT_FALSE(AutodiscoverRequest("/o=a/cn=\xC3"));      // cut UTF-8
    // Decoded naively, C0 AF gives the bits of 0x2F, a slash that has a one-byte form. UTF-8
    // forbids such longer spellings, so the bytes are no valid text.
    EXPECT_FALSE(AutodiscoverRequest("/o=a/cn=\xC0\xAF"));  // overlong
    EXPECT_FALSE(AutodiscoverRequest(""));
    // An empty address would give an impersonation header that names nobody, so it is refused like
    // an empty DN.
    EXPECT_FALSE(FindFolderRequest({}, Access::Impersonation, ""));
    // The counterpart that passes: a raw tab in an attribute would be normalized to a space by the
    // reading parser, whereas "&#9;" stays a tab. The two bytes of the accented letter are valid
    // UTF-8 and go through unchanged.
    EXPECT_EQ(XmlEscape("a\tb\xC3\xA9"), std::optional<std::string>("a&#9;b\xC3\xA9"));
}

// The documentation's FindFolder response, with the properties this client asks for.
constexpr const char* kFindFolderAnswer = R"(<?xml version="1.0" encoding="utf-8" ?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"
               xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
               xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <soap:Header>
    <t:ServerVersionInfo MajorVersion="8" MinorVersion="0" MajorBuildNumber="652" MinorBuildNumber="0"
                         xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types" />
  </soap:Header>
  <soap:Body>
    <FindFolderResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages"
                        xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"
                        xmlns="http://schemas.microsoft.com/exchange/services/2006/messages">
      <m:ResponseMessages>
        <m:FindFolderResponseMessage ResponseClass="Success">
          <m:ResponseCode>NoError</m:ResponseCode>
          <m:RootFolder TotalItemsInView="3" IncludesLastItemInRange="true">
            <t:Folders>
              <t:Folder>
                <t:FolderId Id="AQAnAH" ChangeKey="AQAAABY" />
                <t:DisplayName>TestFolder</t:DisplayName>
                <t:TotalCount>0</t:TotalCount>
                <t:ChildFolderCount>0</t:ChildFolderCount>
                <t:UnreadCount>0</t:UnreadCount>
              </t:Folder>
              <t:Folder>
                <t:FolderId Id="AQAnAI" ChangeKey="AQAAABZ" />
                <t:DisplayName>Top of Information Store</t:DisplayName>
                <t:ChildFolderCount>12</t:ChildFolderCount>
                <t:ExtendedProperty>
                  <t:ExtendedFieldURI PropertyTag="0x7c04" PropertyType="Binary" />
                  <t:Value>AAEC/w==</t:Value>
                </t:ExtendedProperty>
              </t:Folder>
              <t:SearchFolder>
                <t:FolderId Id="AQAnAJ" ChangeKey="AQAAACA" />
                <t:DisplayName>Finder</t:DisplayName>
                <t:ChildFolderCount>1</t:ChildFolderCount>
              </t:SearchFolder>
            </t:Folders>
          </m:RootFolder>
        </m:FindFolderResponseMessage>
      </m:ResponseMessages>
    </FindFolderResponse>
  </soap:Body>
</soap:Envelope>)";

// Three folders cover the reader's choices: one without an offline-store identifier, one with it,
// and a SearchFolder, which counts as a folder at its place in the list.
TEST(EwsAnswers, FindFolderGivesTheFoldersInTheServersOrder) {
    const FolderAnswer a = ParseFolderAnswer(kFindFolderAnswer, Operation::FindFolder);
    // Fatal checks, because the lines below index into folders; the reader's message explains a
    // failure.
    ASSERT_EQ(a.kind, FolderAnswer::Kind::Success) << a.message;
    ASSERT_EQ(a.folders.size(), 3u);
    EXPECT_EQ(a.folders[0].id, "AQAnAH");
    EXPECT_EQ(a.folders[0].displayName, "TestFolder");
    // hasSubfolders is the child count reduced to a yes or no: 0 gives false, 12 and 1 give true.
    EXPECT_FALSE(a.folders[0].hasSubfolders);
    EXPECT_FALSE(a.folders[0].ostId);
    EXPECT_EQ(a.folders[1].displayName, "Top of Information Store");
    EXPECT_TRUE(a.folders[1].hasSubfolders);
    // The optional must hold a value before it is dereferenced. The first folder, whose answer has
    // no ExtendedProperty, leaves it empty instead of holding an empty string.
    ASSERT_TRUE(a.folders[1].ostId);
    // The base64 text "AAEC/w==" stands for the four bytes 00 01 02 FF. The length is passed
    // because the first byte is a zero, at which a plain C string would end.
    EXPECT_EQ(*a.folders[1].ostId, std::string("\x00\x01\x02\xFF", 4));
    EXPECT_EQ(a.folders[2].id, "AQAnAJ");
    EXPECT_TRUE(a.folders[2].hasSubfolders);
    // The same answer is no GetFolder answer.
    EXPECT_EQ(ParseFolderAnswer(kFindFolderAnswer, Operation::GetFolder).kind,
              FolderAnswer::Kind::Malformed);
}

// Replaces the first occurrence and leaves the rest. When the text is not there the copy comes
// back unchanged, so `from` has to match the sample character for character, spaces and quotes
// included.
std::string WithReplaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Three kinds of failure are kept apart: an error inside a well-formed response message, a SOAP
// fault for the whole request, and an answer that cannot be read as either.
TEST(EwsAnswers, ErrorsFaultsAndBrokenAnswers) {
    // The documentation's error response.
    const std::string error = R"(<?xml version="1.0" encoding="utf-8" ?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
  <soap:Body>
    <FindFolderResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages"
                          xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"
                          xmlns="http://schemas.microsoft.com/exchange/services/2006/messages">
      <m:ResponseMessages>
        <m:FindFolderResponseMessage ResponseClass="Error">
          <m:MessageText>Id is malformed.</m:MessageText>
          <m:ResponseCode>ErrorInvalidIdMalformed</m:ResponseCode>
          <m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>
        </m:FindFolderResponseMessage>
      </m:ResponseMessages>
    </FindFolderResponse>
  </soap:Body>
</soap:Envelope>)";
    const FolderAnswer e = ParseFolderAnswer(error, Operation::FindFolder);
    // The envelope and the response are in order here and the one message has
    // ResponseClass="Error", hence ResponseError and not Fault.
    EXPECT_EQ(e.kind, FolderAnswer::Kind::ResponseError);
    EXPECT_EQ(e.responseCode, "ErrorInvalidIdMalformed");
    EXPECT_EQ(e.message, "Id is malformed.");

    // The inner call swaps the code and the outer one then puts a back-off where the link key
    // stood. The prefix t of the new element is already declared on FindFolderResponse, so the
    // result is still well-formed.
    const std::string busy = WithReplaced(
        WithReplaced(error, "ErrorInvalidIdMalformed", "ErrorServerBusy"),
        "<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>",
        "<m:MessageXml><t:Value Name=\"BackOffMilliseconds\">250</t:Value></m:MessageXml>");
    const FolderAnswer b = ParseFolderAnswer(busy, Operation::FindFolder);
    EXPECT_EQ(b.responseCode, "ErrorServerBusy");
    EXPECT_EQ(b.backOffMilliseconds, 250);
    // A server's absurd back-off is read as the longest one: the transport adds it to a clock
    // reading in nanoseconds, which 18 digits of milliseconds would overflow.
    for (const char* ms : {"86400001", "999999999999999999"}) {
        // The brackets in ">250<" tie the replacement to the element's text. For the larger value,
        // about 10^18 milliseconds times 10^6 would be 10^24 nanoseconds, while a signed 64-bit
        // count ends near 9.2 * 10^18.
        const FolderAnswer huge = ParseFolderAnswer(
            WithReplaced(busy, ">250<", std::string(">") + ms + "<"), Operation::FindFolder);
        EXPECT_EQ(huge.backOffMilliseconds, kLongestBackOffMs) << ms;
    }

    const std::string fault = R"(<?xml version="1.0" encoding="utf-8"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">
  <s:Body>
    <s:Fault>
      <faultcode xmlns:a="http://schemas.microsoft.com/exchange/services/2006/types">a:ErrorImpersonationDenied</faultcode>
      <faultstring xml:lang="en-US">The account does not have permission to impersonate the requested user.</faultstring>
      <detail>
        <e:ResponseCode xmlns:e="http://schemas.microsoft.com/exchange/services/2006/errors">ErrorImpersonationDenied</e:ResponseCode>
        <e:Message xmlns:e="http://schemas.microsoft.com/exchange/services/2006/errors">The account does not have permission to impersonate the requested user.</e:Message>
      </detail>
    </s:Fault>
  </s:Body>
</s:Envelope>)";
    // The sample gives the code twice, as "a:ErrorImpersonationDenied" in faultcode and bare in
    // the detail. The reader must hand it out without a prefix, so that callers compare faults and
    // response errors with the same strings.
    const FolderAnswer f = ParseFolderAnswer(fault, Operation::FindFolder);
    EXPECT_EQ(f.kind, FolderAnswer::Kind::Fault);
    EXPECT_EQ(f.responseCode, "ErrorImpersonationDenied");

    // The text in what goes into the failure message, since the cases share one loop and would
    // otherwise look alike.
    struct Case {
        const char* what;
        std::string body;
    };
    const std::string folders = kFindFolderAnswer;
    // Most cases are the good answer with one thing changed, so the refusal comes from that
    // change. "False" is no XML Schema boolean, as those are case-sensitive; "AAEC/w=" has seven
    // characters where base64 needs a multiple of four; the document type is refused although
    // nothing uses its entity. One folder without its id spoils the whole answer and is not
    // skipped.
    const Case broken[] = {
        {"empty", ""},
        {"not xml", "<html><body>Service Unavailable"},
        {"cut", folders.substr(0, folders.size() / 2)},
        {"html page", "<html><body>hello</body></html>"},
        {"a page end that is no boolean", WithReplaced(folders, "IncludesLastItemInRange=\"true\"",
                                                       "IncludesLastItemInRange=\"False\"")},
        {"no FolderId",
         WithReplaced(folders, "<t:FolderId Id=\"AQAnAH\" ChangeKey=\"AQAAABY\" />", "")},
        {"bad count", WithReplaced(folders, "<t:ChildFolderCount>12<", "<t:ChildFolderCount>x<")},
        {"bad base64", WithReplaced(folders, "AAEC/w==", "AAEC/w=")},
        {"no response code", WithReplaced(folders, "<m:ResponseCode>NoError</m:ResponseCode>", "")},
        {"a DTD", WithReplaced(folders, "<soap:Envelope",
                               "<!DOCTYPE x [<!ENTITY e \"boom\">]><soap:Envelope")},
        {"too large", std::string(kMaxAnswerBytes + 1, ' ')},
    };
    for (const Case& c : broken) {
        const FolderAnswer a = ParseFolderAnswer(c.body, Operation::FindFolder);
        EXPECT_EQ(a.kind, FolderAnswer::Kind::Malformed) << c.what;
        // A Malformed answer has no response code to show, so the message is what tells a user
        // what went wrong; it must not be empty.
        EXPECT_FALSE(a.message.empty()) << c.what;
    }
}

// Covers the settings an Autodiscover answer can give, the documented error, and answers that are
// no use to the client.
TEST(EwsAnswers, AutodiscoverSettingsAndErrors) {
    const std::string settings = R"(<?xml version="1.0" encoding="utf-8"?>
<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006">
  <Response xmlns="http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a">
    <User>
      <DisplayName>First Last</DisplayName>
      <LegacyDN>/o=contoso/ou=First Administrative Group/cn=Recipients/cn=iuser885646</LegacyDN>
      <AutoDiscoverSMTPAddress>first.last@contoso.com</AutoDiscoverSMTPAddress>
      <DeploymentId>644560b8-a1ce-429c-8ace-23395843f701</DeploymentId>
    </User>
    <Account>
      <AccountType>email</AccountType>
      <Action>settings</Action>
      <Protocol>
        <Type>EXPR</Type>
        <EwsUrl>https://outside.contoso.com/ews/exchange.asmx</EwsUrl>
      </Protocol>
      <Protocol>
        <Type>EXCH</Type>
        <Server>MBX-SERVER.mail.internal.contoso.com</Server>
        <EwsUrl>https://mail.contoso.com/ews/exchange.asmx</EwsUrl>
      </Protocol>
    </Account>
  </Response>
</Autodiscover>)";
    const AutodiscoverAnswer s = ParseAutodiscoverAnswer(settings);
    ASSERT_EQ(s.kind, AutodiscoverAnswer::Kind::Settings) << s.message;
    EXPECT_EQ(s.smtpAddress, "first.last@contoso.com");
    EXPECT_EQ(s.displayName, "First Last");
    // The EXPR protocol comes first in the sample with a URL of its own, yet the one under EXCH is
    // expected. The choice goes by the protocol's Type and not by its position.
    EXPECT_EQ(s.ewsUrl, "https://mail.contoso.com/ews/exchange.asmx");

    // The documentation's error response.
    const std::string error = R"(<?xml version="1.0" encoding="utf-8"?>
<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006">
  <Response xmlns="http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006">
    <Error Time="21:25:04.8897083" Id="4130155072">
      <ErrorCode>600</ErrorCode>
      <Message>Invalid Request</Message>
      <DebugData />
    </Error>
  </Response>
</Autodiscover>)";
    const AutodiscoverAnswer e = ParseAutodiscoverAnswer(error);
    // An Autodiscover error is its own kind, with the server's code kept as text, and is not
    // lumped together with unreadable answers.
    EXPECT_EQ(e.kind, AutodiscoverAnswer::Kind::Error);
    EXPECT_EQ(e.errorCode, "600");
    EXPECT_EQ(e.message, "Invalid Request");

    // This leaves an empty AutoDiscoverSMTPAddress element. Without an address the settings name
    // no mailbox, so they count as Malformed rather than as partial settings.
    EXPECT_EQ(ParseAutodiscoverAnswer(WithReplaced(settings, "first.last@contoso.com", "")).kind,
              AutodiscoverAnswer::Kind::Malformed);
    // The first 300 characters end inside the document with elements still open.
    EXPECT_EQ(ParseAutodiscoverAnswer(settings.substr(0, 300)).kind,
              AutodiscoverAnswer::Kind::Malformed);
    // Well-formed XML of the other protocol: its root element is not Autodiscover.
    EXPECT_EQ(ParseAutodiscoverAnswer(kFindFolderAnswer).kind, AutodiscoverAnswer::Kind::Malformed);
}

// The documentation's redirectAddr example, its redirectUrl counterpart (the element spelled
// both ways the documents spell it), and redirects that name nothing.
TEST(EwsAnswers, AutodiscoverRedirects) {
    // Wraps the given content of the Account element in an otherwise valid answer, so the cases
    // below differ in nothing else.
    const auto answer = [](const std::string& account) {
        return R"(<?xml version="1.0" encoding="utf-8"?>
<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006">
  <Response xmlns="http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a">
    <Account>)" +
               account +
               R"(</Account>
  </Response>
</Autodiscover>)";
    };
    struct Case {
        std::string account;
        AutodiscoverAnswer::Kind kind;
        std::string redirect;
    };
    using Kind = AutodiscoverAnswer::Kind;
    // The spaces around the first URL must be trimmed. A redirectUrl that carries just a
    // RedirectAddr is Malformed: the Action decides which element is read, and the other one is
    // not taken in its place.
    const Case cases[] = {
        {"<Action>redirectAddr</Action><RedirectAddr>elvin@mail.contoso.com</RedirectAddr>",
         Kind::RedirectAddr, "elvin@mail.contoso.com"},
        {"<Action>redirectUrl</Action><RedirectUrl> https://cas2.contoso.com/autodiscover/"
         "autodiscover.xml </RedirectUrl>",
         Kind::RedirectUrl, "https://cas2.contoso.com/autodiscover/autodiscover.xml"},
        {"<Action>redirectUrl</Action><RedirectURL>https://cas3.contoso.com/a.xml</RedirectURL>",
         Kind::RedirectUrl, "https://cas3.contoso.com/a.xml"},
        {"<Action>redirectAddr</Action>", Kind::Malformed, ""},
        {"<Action>redirectUrl</Action><RedirectAddr>a@b.c</RedirectAddr>", Kind::Malformed, ""},
        // An Action the client does not know, without settings: no address to use.
        {"<Action>redirectElsewhere</Action><RedirectAddr>a@b.c</RedirectAddr>", Kind::Malformed,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        const AutodiscoverAnswer a = ParseAutodiscoverAnswer(answer(c.account));
        EXPECT_EQ(a.kind, c.kind) << a.message;
        // For the Malformed cases the expected redirect is empty, so a caller cannot pick up an
        // address from an answer that was refused.
        EXPECT_EQ(a.redirect, c.redirect);
        if (c.kind == Kind::Malformed) {
            EXPECT_FALSE(a.message.empty());
        }
    }
}

// IncludesLastItemInRange as XML Schema writes a boolean; a page short of the last is a page,
// not a failure.
TEST(EwsAnswers, PagesOfTheFolderList) {
    const std::string folders = kFindFolderAnswer;
    // XML Schema allows "true", "false", "1" and "0", and collapses the spaces around them, which
    // is why " false " is valid while "False" in the broken answers is not.
    for (const auto& [written, last] : std::vector<std::pair<std::string, bool>>{
             {"true", true}, {"1", true}, {" false ", false}, {"0", false}}) {
        const FolderAnswer a =
            ParseFolderAnswer(WithReplaced(folders, "IncludesLastItemInRange=\"true\"",
                                           "IncludesLastItemInRange=\"" + written + "\""),
                              Operation::FindFolder);
        EXPECT_EQ(a.kind, FolderAnswer::Kind::Success) << written;
        EXPECT_EQ(a.includesLastItem, last) << written;
        // The flag says nothing about the folders at hand: the three in the answer are returned
        // whether or not more follow.
        EXPECT_EQ(a.folders.size(), 3u) << written;
    }
    // An answer without the attribute is taken as complete, so a client reading page by page stops
    // there.
    const FolderAnswer unsaid = ParseFolderAnswer(
        WithReplaced(folders, "IncludesLastItemInRange=\"true\"", ""), Operation::FindFolder);
    EXPECT_TRUE(unsaid.includesLastItem);
}

}  // namespace
}  // namespace velmoran::ews
