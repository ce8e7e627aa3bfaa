// Conversions to and from legacy character sets.
#include "Support/Charset.hpp"

#include <gtest/gtest.h>

using namespace corvel;

TEST(Charset, ConvertsLegacySetsBothWaysAndFailsInsteadOfGuessing) {
    EXPECT_EQ(charset::fromUtf8("caf\u00e9", "ISO8859-1"), std::optional<std::string>("caf\xE9"));
    EXPECT_EQ(charset::toUtf8("caf\xE9", "ISO8859-1"), std::optional<std::string>("caf\u00e9"));
    EXPECT_EQ(charset::fromUtf8("\u017c\u00f3\u0142w", "ISO8859-2"),
              std::optional<std::string>("\xBF\xF3\xB3w"));
    EXPECT_EQ(charset::toUtf8("\xBF\xF3\xB3w", "ISO8859-2"),
              std::optional<std::string>("\u017c\u00f3\u0142w"));
    EXPECT_EQ(charset::toUtf8("\xEF\xF0\xE8", "microsoft-cp1251"),
              std::optional<std::string>("\u043f\u0440\u0438"));
    // A letter the set cannot hold, an unknown set, broken UTF-8.
    EXPECT_EQ(charset::fromUtf8("\u0142", "ISO8859-1"), std::nullopt);
    EXPECT_EQ(charset::fromUtf8("abc", "no-such-set"), std::nullopt);
    EXPECT_EQ(charset::toUtf8("a\xFF", "UTF-8"), std::nullopt);
    EXPECT_EQ(charset::fromUtf8("\u00e9", "utf8"), std::optional<std::string>("\u00e9"));
    EXPECT_TRUE(charset::isUtf8(""));
}
