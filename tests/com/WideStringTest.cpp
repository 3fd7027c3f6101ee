/*
 * Pins the UTF-16 and UTF-8 conversions and the case-insensitive comparison declared in
 * WideString.h. Well-formed texts go through one parameterised test in both directions, while
 * malformed input, which cannot come back unchanged, is checked one way only.
 */
#include <gtest/gtest.h>

#include "platform/com/WideString.h"

namespace {

struct RoundTrip {
    const char* name;
    // String objects rather than C strings keep the embedded_nul row at its full length of 3, so
    // the character after the NUL is compared too.
    std::u16string wide;
    std::string utf8;
};

class WideStringRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WideStringRoundTrip, ConvertsBothWays) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(WideToAnsi(c.wide), c.utf8);
    EXPECT_EQ(AnsiToWide(c.utf8), c.wide);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WideStringRoundTrip,
    ::testing::Values(RoundTrip{"empty", u"", ""},
                      RoundTrip{"ascii", u"/o=Org/cn=admin", "/o=Org/cn=admin"},
                      RoundTrip{"latin1", u"J\u00F6rg M\u00FCller", "J\xC3\xB6rg M\xC3\xBCller"},
                      RoundTrip{"cjk", u"\u5C71\u7530", "\xE5\xB1\xB1\xE7\x94\xB0"},
                      RoundTrip{"astral", u"\U0001F600", "\xF0\x9F\x98\x80"},
                      RoundTrip{"embedded_nul", std::u16string(u"a\0b", 3),
                                std::string("a\0b", 3)}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WideString, LoneSurrogatesBecomeReplacementCharacter) {
    EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToAnsi(std::u16string{u'x', char16_t(0xDC00), u'y'}), "x\xEF\xBF\xBDy");
}

TEST(WideString, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(AnsiToWide("\xFF"), u"\uFFFD");
    EXPECT_EQ(AnsiToWide("a\xC3"), u"a\uFFFD");                    // truncated sequence
    EXPECT_EQ(AnsiToWide("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong encoding
    // One replacement per byte: after ED a continuation byte may only reach 9F, so A0 ends the
    // sequence and all three bytes are rejected singly.
    EXPECT_EQ(AnsiToWide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

TEST(WideString, CaseInsensitiveComparisonCoversLatin1) {
    EXPECT_TRUE(EqualsIgnoreCase(u"TempAdmin1", u"TEMPADMIN1"));
    EXPECT_TRUE(EqualsIgnoreCase(u"\u00C4rger", u"\u00E4RGER"));
    EXPECT_FALSE(EqualsIgnoreCase(u"TempAdmin1", u"TempAdmin2"));
    EXPECT_FALSE(EqualsIgnoreCase(u"TempAdmin1", u"TempAdmin1 "));
    // D7 and F7 differ by 0x20 just like a Latin-1 letter pair, so folding by that bit alone would
    // match them.
    EXPECT_FALSE(EqualsIgnoreCase(u"\u00D7", u"\u00F7"));  // multiplication and division signs
}

}  // namespace
