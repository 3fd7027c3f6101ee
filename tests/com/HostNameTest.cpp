// The one host rule that the directory path, the DNS answer and the server database name share.

#include "platform/com/HostName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmoran::FormOfHost;
using velmoran::HostForm;

std::string Labels(std::size_t count, std::size_t length) {
    std::string name;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) name += '.';
        name += std::string(length, 'a');
    }
    return name;
}

TEST(HostNameTest, OneRuleForEveryHost) {
    const std::string label63(63, 'a');
    const std::string name253 = Labels(3, 63) + "." + std::string(61, 'b');  // 253 characters
    struct Case {
        std::string host;
        HostForm form;
    } cases[] = {
        {"dc1", HostForm::Name},
        {"dc1.corp.example.test", HostForm::Name},
        {"DC1.Corp.Example.Test", HostForm::Name},
        {"dc_1-a.example.test", HostForm::Name},  // Windows' DNS registers underscores
        {"_ldap._tcp.dc._msdcs.corp", HostForm::Name},
        {"xn--htel-bpa.example", HostForm::Name},    // an international name in its ASCII form
        {"dc1.corp.example.test.", HostForm::Name},  // the absolute form
        {"a", HostForm::Name},
        {"1host.example", HostForm::Name},
        {"host.1a", HostForm::Name},
        {label63 + ".test", HostForm::Name},
        {name253, HostForm::Name},
        {name253 + ".", HostForm::Name},
        {"10.0.0.5", HostForm::Ipv4},
        {"127.0.0.1", HostForm::Ipv4},
        {"[::1]", HostForm::Ipv6},
        {"[fe80::1]", HostForm::Ipv6},
        {"[::ffff:10.0.0.5]", HostForm::Ipv6},
        {"", HostForm::Invalid},
        {".", HostForm::Invalid},
        {"..", HostForm::Invalid},
        {"a..b", HostForm::Invalid},  // an empty label
        {".host", HostForm::Invalid},
        {"host..", HostForm::Invalid},
        {std::string(64, 'a') + ".test", HostForm::Invalid},  // a label too long
        {name253 + "c", HostForm::Invalid},                   // a name too long
        {"-host", HostForm::Invalid},
        {"host-", HostForm::Invalid},
        {"host-.corp", HostForm::Invalid},
        {"999.1.1.1", HostForm::Invalid},  // digits only: not a name, not an address
        {"10.1", HostForm::Invalid},
        {"host.123", HostForm::Invalid},
        // What the address parsers read as a number in hexadecimal (libcurl would connect to
        // 0.0.10.160 and 127.0.0.1): not names either.
        {"0xaa0", HostForm::Invalid},
        {"0X7F000001", HostForm::Invalid},
        {"host.0x10", HostForm::Invalid},
        {"0x", HostForm::Invalid},
        {"0xg", HostForm::Name},
        {"::1", HostForm::Invalid},  // IPv6 only in brackets
        {"[::1", HostForm::Invalid},
        {"[not-v6]", HostForm::Invalid},
        {"[10.0.0.5]", HostForm::Invalid},
        {"h\xc3\xa9te", HostForm::Invalid},  // outside ASCII
        {"two words", HostForm::Invalid},
        {"host:389", HostForm::Invalid},
        {"host/x", HostForm::Invalid},
        {"../etc", HostForm::Invalid},
        {"host%2f", HostForm::Invalid},
        {"user@host", HostForm::Invalid},
        {"host\\x", HostForm::Invalid},
        {std::string("host\0.evil", 10), HostForm::Invalid},
        // A NUL ends the text the address library reads: nothing after it may ride along.
        {std::string("10.0.0.5\0.evil.test", 19), HostForm::Invalid},
        {std::string("[::1\0x]", 7), HostForm::Invalid},
        {std::string("127.0.0.1\0", 10), HostForm::Invalid},
        {"host\n", HostForm::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(FormOfHost(c.host), c.form);
        EXPECT_EQ(velmoran::IsHostName(c.host), c.form == HostForm::Name);
        EXPECT_EQ(velmoran::IsIpv4Literal(c.host), c.form == HostForm::Ipv4);
    }
}

TEST(HostNameTest, PortIsCutAndCaseFolded) {
    const std::pair<const char*, const char*> cases[] = {
        {"EXCH01", "exch01"},
        {"exch01:443", "exch01"},
        {"Exch01.Test.:6001", "exch01.test."},
        {"[::1]:389", "[::1]"},
        {"[FE80::1]", "[fe80::1]"},
        {"exch01:abc", "exch01:abc"},        // not a port: kept
        {"exch01:123456", "exch01:123456"},  // six digits: not a port
        {"exch01:", "exch01:"},
        {"::1", "::1"},  // more than one colon without brackets: no port to cut
        {"[::1]x", "[::1]x"},
    };
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(velmoran::HostWithoutPort(host), expected);
    }
}

TEST(HostNameTest, AsciiCaseFoldingLeavesOtherBytes) {
    EXPECT_TRUE(velmoran::EqualsIgnoreAsciiCase("/CN=Servers", "/cn=servers"));
    EXPECT_FALSE(velmoran::EqualsIgnoreAsciiCase("cn", "cn="));
    EXPECT_FALSE(velmoran::EqualsIgnoreAsciiCase("\xc3\x89", "\xc3\xa9"));  // not ASCII
    EXPECT_EQ(velmoran::AsciiLower("AbC-\xc3\x89"), "abc-\xc3\x89");
}

}  // namespace
