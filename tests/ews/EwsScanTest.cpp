// A whole scan (directory to the three lists) through Exchange Web Services: the lab's server
// database served by the real emulator over HTTPS gives the same lists as the same database
// read locally through the emulated transport.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/com/WideString.h"
#include "platform/ews/EwsTransport.h"
#include "platform/messaging/Transport.h"
#include "scan/MailboxScan.h"
#include "tests/scanmapi/ScanLab.h"
#include "tests/support/exchange/TestExchange.h"

namespace {

using namespace velmoran::testing;

struct Lists {
    std::vector<std::u16string> ost, nonOst, errors;
    bool operator==(const Lists&) const = default;
};

Lists Scan(Lab& lab) {
    CMailboxScan scan;
    scan.SetCredentials(lab.Server(), kAdminUser, kAdminPasswordW);
    scan.Run();
    return {scan.m_arrOst, scan.m_arrNonOst, scan.m_arrErrors};
}

class EwsScanTest : public ScanLabTest {};

TEST_F(EwsScanTest, TheSameListsAsTheLocalDatabase) {
    const std::string wideDn = WideToAnsi(
        u"/o=Velmoran/cn=\u65e5\u672c\u8a9e\U0001F600 & <\u0411\u043e\u0440\u0438\u0441>");
    const std::vector<LabMailbox> boxes = {
        {"ost", Box::Ost, {}},
        {"nonost", Box::NonOst, {}},
        {"later", Box::TopLater, {}},
        {"notop", Box::NoTop, {}},
        {"cased", Box::CasedTop, {}},
        {"noadmin", Box::NoAdminRight, {}},
        {"rootfails", Box::RootFails, {}},
        {"hierfails", Box::HierarchyFails, {}},
        {"missing", Box::NoSuchMailbox, {}},
        {"wide", Box::Ost, wideDn},
        {"last", Box::Ost, {}},
    };
    Lab lab(boxes);
    const Lists local = Scan(lab);
    ASSERT_EQ(local.ost.size(), 4u);
    ASSERT_EQ(local.errors.size(), 4u);
    EXPECT_TRUE(m_boxes.Messages().empty());

    // The same database, now only behind the emulator: the emulated transport no longer serves
    // the host, EWS does.
    TempDir spare;
    const std::filesystem::path served = spare.Path() / "ews-served.sqlite";
    const std::filesystem::path localFile =
        std::filesystem::path(std::getenv("VELMORAN_MAPI_HOME")) / "servers" /
        *velmoran::messaging::ServerFileName(kLabHost);
    std::filesystem::copy_file(localFile, served);
    std::filesystem::remove(localFile);
    ExchangeOptions options;
    options.database = served;
    options.basicPasswords["administrator"] = kAdminPassword;
    TestExchange exchange(std::move(options));
    ExchangeEnvironment environment(exchange);
    velmoran::ews::RegisterEwsTransport();

    // The scan's thread hands the typed credential to the logon.
    auto credential = std::make_shared<velmoran::messaging::LogonCredential>();
    credential->user = WideToAnsi(kAdminUser);
    credential->password = kAdminPassword;
    velmoran::messaging::LogonCredentialScope scope(credential);
    const Lists remote = Scan(lab);
    EXPECT_EQ(remote.ost, local.ost);
    EXPECT_EQ(remote.nonOst, local.nonOst);
    EXPECT_EQ(remote.errors, local.errors);
    EXPECT_TRUE(m_boxes.Messages().empty());
    const auto log = exchange.RequestLog();
    EXPECT_GE(log.size(), boxes.size() * 2) << "the scan did not go through the emulator";
}

}  // namespace
