#include "CoreModel/Suggestion.hpp"
#include "CoreModel/TextContext.hpp"

#include <gtest/gtest.h>

using namespace corvel;

namespace {
std::optional<std::string> textOf(const std::optional<Suggestion>& s) {
    return s ? std::optional<std::string>(s->text()) : std::nullopt;
}

TextContext context(std::string text, int64_t caret, FieldKind kind = FieldKind::prose,
                    std::optional<bool> insideWeb = std::nullopt) {
    return TextContext(std::move(text), caret, std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
                       std::nullopt, true, false, std::nullopt, kind, insideWeb);
}
} // namespace

TEST(Suggestion, NextWordAndRemainder) {
    struct Case {
        std::string text, next;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {" see you, then", " see", " you, then"},
        {" home. Then we go", " home", ". Then we go"},
        {". Then we go", ".", " Then we go"},
        {" e.g. more", " e.g", ". more"},
        {"?", "?", std::nullopt},
        {"\nHello there", "Hello", " there"},
        {"  \n  word", "    word", std::nullopt},
        {" a\tb c", " a\tb", " c"},
        {" word  \n ", " word", std::nullopt},
        {" word.  ", " word", ".  "},
        {"", "", std::nullopt},
        {" caf\xC3\xA9\xF0\x9F\x98\x80 ok", " caf\xC3\xA9\xF0\x9F\x98\x80", " ok"},
        {" r\xC3\xA9sum\xC3\xA9!?", " r\xC3\xA9sum\xC3\xA9!", "?"}, // "!" before "?" is a word character
    };
    for (const auto& c : cases) {
        Suggestion s(c.text);
        EXPECT_EQ(s.nextWord(), c.next) << "[" << c.text << "]";
        EXPECT_EQ(textOf(s.afterNextWord()), c.after) << "[" << c.text << "]";
    }
    // The remainder of a sentence end is a word of its own, then the next sentence follows.
    auto rest = Suggestion(" home. Then").afterNextWord();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->nextWord(), ".");
    EXPECT_EQ(textOf(rest->afterNextWord()), " Then");
}

TEST(Suggestion, AdvancedByTypingWorksOnCharacters) {
    struct Case {
        std::string text, typed;
        std::optional<std::string> rest;
    };
    const Case cases[] = {
        {"hello world", "he", "llo world"},
        {"hello world", "HE", std::nullopt},
        {"hello world", "", std::nullopt},
        {"hello world", "hello world", std::nullopt},
        {"hello world", "hello", " world"},
        {"hello   ", "hello", std::nullopt},
        {"caf\xC3\xA9 ok", "cafe\xCC\x81", " ok"},            // canonical equivalence
        {"e\xCC\x81t\xC3\xA9", "e", std::nullopt},             // half a character never matches
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", "\xF0\x9F\x91\x8D", std::nullopt},
        {"\r\nnext", "\r\n", "next"},
        {"\r\nnext", "\r", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textOf(Suggestion(c.text).advanced(c.typed)), c.rest) << "[" << c.text << "] typed [" << c.typed << "]";
}

TEST(TextContext, CaretSplitsOnCharacterBoundaries) {
    struct Case {
        std::string text;
        int64_t caret;
        std::string prefix;
    };
    const Case cases[] = {
        {"cafe\xCC\x81!", 4, "caf"},                      // between e and combining accent
        {"hi", 99, "hi"},
        {"hi", -3, ""},
        {"a\xF0\x9F\x98\x80" "b", 2, "a"},                // inside a surrogate pair
        {"a\xF0\x9F\x98\x80" "b", 3, "a\xF0\x9F\x98\x80"},
        {"x\r\ny", 2, "x"},                               // inside CRLF
    };
    for (const auto& c : cases) {
        auto ctx = context(c.text, c.caret);
        EXPECT_EQ(ctx.prefix(), c.prefix) << c.text << " @" << c.caret;
        EXPECT_EQ(ctx.prefix() + ctx.suffix(), c.text);
        EXPECT_EQ(ctx.cursorOffset(), c.caret); // stored unchanged
    }
}

TEST(TextContext, EqualityCoversEveryField) {
    EXPECT_EQ(context("caf\xC3\xA9", 99), context("cafe\xCC\x81", 99));
    EXPECT_NE(context("a", 1, FieldKind::prose), context("a", 1, FieldKind::search));
    EXPECT_NE(context("a", 1, FieldKind::prose, std::nullopt), context("a", 1, FieldKind::prose, false));
}

TEST(Suggestion, EqualityIsCanonical) {
    const Suggestion composed(" caf\xC3\xA9");   // U+00E9
    const Suggestion decomposed(" cafe\xCC\x81"); // e + U+0301
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(decomposed, composed);
    EXPECT_NE(composed, Suggestion(" cafe"));
    EXPECT_NE(composed, Suggestion(" Caf\xC3\xA9"));
    EXPECT_EQ(std::optional<Suggestion>(composed), std::optional<Suggestion>(decomposed));
}
