#include "AppConfig/KeyBinding.hpp"

#include <gtest/gtest.h>

using namespace corvel;

namespace {
constexpr uint64_t capsLock = 0x10000;
constexpr uint64_t fn = 0x800000;
} // namespace

TEST(KeyBinding, ConstructionMasksToTheFourModifiers) {
    KeyBinding b(5, KeyBinding::control | KeyBinding::shift | capsLock | fn);
    EXPECT_EQ(b.modifiers, KeyBinding::control | KeyBinding::shift);
    EXPECT_EQ(KeyBinding::modifierMask, 0x1E0000u);
}

TEST(KeyBinding, DisplayStrings) {
    struct Case {
        uint16_t keyCode;
        uint64_t modifiers;
        const char* expected;
        bool valid;
    };
    using K = KeyBinding;
    const Case cases[] = {
        {5, K::control | K::shift | capsLock, "Ctrl+Shift+G", true},
        {5, K::command | K::shift | K::option | K::control, "Ctrl+Alt+Shift+Super+G", true},
        {122, K::control, "Ctrl+key122", false},
        {49, K::command, "Super+Space", true},
        {0, 0, "A", false},
        {53, K::option, "Alt+Esc", true},
        {48, K::shift, "Shift+Tab", true},
        {29, K::control, "Ctrl+0", true},
        {24, K::command, "Super+=", true},
        {10, K::command, "Super+key10", false},
        {42, K::command, "Super+key42", false},
        {50, K::command, "Super+key50", false},
        {52, K::command, "Super+key52", false},
    };
    for (const auto& c : cases) {
        KeyBinding b(c.keyCode, c.modifiers);
        EXPECT_EQ(b.displayString(), c.expected) << c.keyCode;
        EXPECT_EQ(b.isValid(), c.valid) << c.keyCode;
    }
    // All 50 named keys, no others up to 53.
    int named = 0;
    for (int code = 0; code <= 200; ++code)
        named += KeyBinding::keyName(static_cast<uint16_t>(code)).has_value();
    EXPECT_EQ(named, 50);
}

TEST(KeyBinding, MatchesExactlyItsModifiersIgnoringLockBits) {
    struct Case {
        uint16_t keyCode;
        uint64_t flags;
        bool expected;
    };
    using K = KeyBinding;
    KeyBinding b(5, K::control);
    const Case cases[] = {
        {5, K::control, true},
        {5, K::control | capsLock, true},
        {5, K::control | fn | 0x100, true},
        {5, K::control | K::option, false},
        {5, 0, false},
        {4, K::control, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(b.matches(c.keyCode, c.flags), c.expected) << c.keyCode << " " << c.flags;
}

TEST(KeyBinding, JsonRoundTripAndDecoding) {
    KeyBinding b(5, KeyBinding::control);
    EXPECT_EQ(KeyBinding::fromJson(b.toJson()), b);
    EXPECT_EQ(KeyBinding::fromJson(R"({"modifiers":262144,"keyCode":5,"extra":"x"})"), b);

    struct Case {
        const char* json;
        std::optional<KeyBinding> expected;
    };
    const Case cases[] = {
        {R"({"keyCode":5})", std::nullopt},
        {R"({"modifiers":262144})", std::nullopt},
        {R"({"keyCode":70000,"modifiers":262144})", std::nullopt},
        {R"({"keyCode":-1,"modifiers":262144})", std::nullopt},
        {R"({"keyCode":"5","modifiers":262144})", std::nullopt},
        {R"({"keyCode":5,"modifiers":-262144})", std::nullopt},
        {R"({"keyCode":5.5,"modifiers":262144})", std::nullopt},
        {R"({"keyCode":5,"modifiers":36893488147419103232})", std::nullopt}, // beyond 64 bits
        {R"([5,262144])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"keyCode":65535,"modifiers":0})", KeyBinding(65535, 0)},
    };
    const std::string deep =
        R"({"keyCode":5,"modifiers":262144,"extra":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    EXPECT_EQ(KeyBinding::fromJson(deep), std::nullopt) << "nesting beyond the fixed depth";
    for (const auto& c : cases)
        EXPECT_EQ(KeyBinding::fromJson(c.json), c.expected) << c.json;
}

TEST(KeyBinding, DecodingKeepsStoredModifiersAsTheyAre) {
    // Masking belongs to recording a binding; a stored Caps Lock bit is read back as it is,
    // so such a binding never matches (event flags are masked before the comparison).
    auto stored = KeyBinding::fromJson(R"({"keyCode":5,"modifiers":327680})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->keyCode, 5);
    EXPECT_EQ(stored->modifiers, 327680u);
    EXPECT_NE(*stored, KeyBinding(5, KeyBinding::control));
    EXPECT_FALSE(stored->matches(5, KeyBinding::control | capsLock));
    EXPECT_FALSE(stored->matches(5, KeyBinding::control));
    EXPECT_EQ(KeyBinding::fromJson(stored->toJson()), stored);
    // Recording the same keys masks them.
    EXPECT_EQ(KeyBinding(5, 327680).modifiers, KeyBinding::control);
}
