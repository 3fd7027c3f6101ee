// The shared string helpers: ASCII-only case folding, trimming, base64 as XML Schema reads it.

#include <gtest/gtest.h>

#include "platform/com/Text.h"

namespace velmoran {
namespace {

TEST(Text, CaseFoldingTouchesAsciiLettersOnly) {
    EXPECT_TRUE(EqualsIgnoreAsciiCase("WWW-Authenticate", "www-authenticate"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("Ä", "ä"));  // UTF-8 bytes compare as they are
    EXPECT_FALSE(EqualsIgnoreAsciiCase("abc", "abcd"));
    EXPECT_TRUE(StartsWithIgnoreAsciiCase("HTTP/1.1 401", "http/"));
    EXPECT_FALSE(StartsWithIgnoreAsciiCase("HT", "http/"));
    EXPECT_TRUE(EndsWithIgnoreAsciiCase("/CN=Microsoft Private MDB", "/cn=microsoft private mdb"));
    EXPECT_EQ(FindIgnoreAsciiCase("x AUTHORIZATION: y authorization:", "authorization:"), 2u);
    EXPECT_EQ(FindIgnoreAsciiCase("x AUTHORIZATION: y authorization:", "authorization:", 3), 19u);
    EXPECT_EQ(FindIgnoreAsciiCase("short", "longer word"), std::string_view::npos);
}

TEST(Text, TrimTakesBlanksAndLineEndsFromBothEnds) {
    EXPECT_EQ(Trim(" \t Negotiate \r\n"), "Negotiate");
    EXPECT_EQ(Trim("a b"), "a b");
    EXPECT_EQ(Trim(" \r\n"), "");
    EXPECT_EQ(Trim(""), "");
}

TEST(Text, Base64) {
    EXPECT_EQ(DecodeBase64("TWFu"), std::optional<std::string>("Man"));
    EXPECT_EQ(DecodeBase64("TW Fu\nTQ=="), std::optional<std::string>("ManM"));
    EXPECT_EQ(DecodeBase64(""), std::optional<std::string>(""));
    EXPECT_FALSE(DecodeBase64("TQ="));
    EXPECT_FALSE(DecodeBase64("TR=="));  // stray bits
    EXPECT_FALSE(DecodeBase64("TQ==TWFu"));
    EXPECT_FALSE(DecodeBase64("T*Fu"));
}

}  // namespace
}  // namespace velmoran
