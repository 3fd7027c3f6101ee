#include "platform/com/Secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/com/WideString.h"

namespace {

using velmoran::Secret;
using velmoran::WideSecret;

bool AllZero(const char* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

TEST(Secret, KeepsItsTextTerminatedForCInterfaces) {
    Secret secret{std::string_view("pa")};
    secret.Append(std::string_view("ss"));
    secret.push_back('!');
    EXPECT_EQ(secret.view(), "pass!");
    EXPECT_EQ(secret.c_str()[secret.size()], '\0');
    EXPECT_STREQ(Secret{}.c_str(), "");
}

TEST(Secret, MovedFromIsEmptyAndUsable) {
    Secret from{std::string_view("token")};
    Secret to = std::move(from);
    EXPECT_EQ(to.view(), "token");
    EXPECT_TRUE(
        from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_STREQ(from.c_str(), "");
    from.Append(std::string_view("again"));
    EXPECT_EQ(from.view(), "again");
}

TEST(Secret, ClearWipesTheBytesItKeeps) {
    Secret secret{std::string_view("hunter2-hunter2-hunter2")};
    const char* storage = secret.c_str();
    const std::size_t size = secret.size();
    secret.Clear();
    // The storage stays allocated after Clear, so it can be read back.
    EXPECT_TRUE(AllZero(storage, size));
    EXPECT_TRUE(secret.empty());
}

TEST(Secret, AdoptWipesTheOrdinaryStringItCameFrom) {
    std::string handedOver = "a-client-secret-longer-than-a-short-string";
    const char* storage = handedOver.data();
    const std::size_t size = handedOver.size();
    Secret secret = Secret::Adopt(handedOver);
    EXPECT_EQ(secret.view(), "a-client-secret-longer-than-a-short-string");
    EXPECT_TRUE(handedOver.empty());
    EXPECT_TRUE(AllZero(storage, size));
}

TEST(Secret, ConvertsBetweenTheWindowsTextAndUtf8) {
    const std::u16string typed = u"p\u00e4ss\U0001F511";
    const Secret utf8 = velmoran::WideToAnsiSecret(typed);
    EXPECT_EQ(utf8.view(), WideToAnsi(typed));
    const WideSecret back = velmoran::AnsiToWideSecret(utf8.view());
    EXPECT_EQ(back.view(), typed);
}

}  // namespace
