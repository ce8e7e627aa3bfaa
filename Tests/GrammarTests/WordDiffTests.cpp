// The word diff's fixes for the documented examples, as one table, plus the fix kinds.
#include "Grammar/GrammarTypes.hpp"
#include "Grammar/WordDiff.hpp"

#include <gtest/gtest.h>

using namespace corvel;

namespace {

struct DiffCase {
    const char* name;
    const char* original;
    const char* corrected;
    std::vector<GrammarEdit> expected;
};

} // namespace

TEST(WordDiff, DocumentedExamples) {
    const DiffCase cases[] = {
        {"one word replaced",
         "He go to school",
         "He goes to school",
         {{{3, 2}, "go", "goes", EditKind::spelling}}},
        {"words inserted after a word",
         "I went store",
         "I went to the store",
         {{{6, 0}, "", " to the", EditKind::grammar}}},
        {"word inserted at the start", "cat sat", "The cat sat", {{{0, 0}, "", "The ", EditKind::grammar}}},
        {"doubled word takes its space",
         "I went to to school",
         "I went to school",
         {{{10, 3}, "to ", "", EditKind::grammar}}},
        {"last word reaches back",
         "Thanks so much much",
         "Thanks so much",
         {{{14, 5}, " much", "", EditKind::grammar}}},
        {"only word removed", "x", "", {{{0, 1}, "x", "", EditKind::grammar}}},
        {"comma added to a word",
         "Hello world",
         "Hello, world",
         {{{0, 5}, "Hello", "Hello,", EditKind::punctuation}}},
        {"several words deleted: not offered", "a b c d", "a d", {}},
        {"identical", "Same text here.", "Same text here.", {}},
        {"spacing only", "Same  text\nhere.", "Same text here.", {}},
        {"both empty", "", "", {}},
        {"nothing to words", "  ", "Hi there", {{{0, 0}, "", "Hi there ", EditKind::grammar}}},
        {"emoji counts two units",
         "\U0001F600 he go",
         "\U0001F600 he goes",
         {{{6, 2}, "go", "goes", EditKind::spelling}}},
        {"run spanning two words replaced",
         "I has went home",
         "I have gone home",
         {{{2, 8}, "has went", "have gone", EditKind::grammar}}},
        {"canonically equal words match", "caf\u00e9 ok", "cafe\u0301 ok", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WordDiff::edits(c.original, c.corrected), c.expected) << c.name;
}

TEST(WordDiff, KindsAndWhitespaceRuns) {
    EXPECT_EQ(WordDiff::classify("its", "it\u2019s"), EditKind::punctuation);
    EXPECT_EQ(WordDiff::classify("a", "(a)"), EditKind::punctuation);
    EXPECT_EQ(WordDiff::classify("", "the"), EditKind::grammar) << "an insertion has no original word";
    EXPECT_EQ(WordDiff::classify("go", "goes"), EditKind::spelling);
    EXPECT_EQ(WordDiff::classify("go", "will go"), EditKind::grammar);
    EXPECT_EQ(WordDiff::whitespaceRun("a \t\u00a0b", 1), 3);
    EXPECT_EQ(WordDiff::whitespaceRun("a\nb", 1), 0);
    EXPECT_EQ(WordDiff::whitespaceRun("ab", 2), 0);
}

TEST(GrammarTypes, SpansKindsAndEquality) {
    const TextSpan span{3, 0};
    EXPECT_EQ(span.end(), 3);
    EXPECT_EQ(editKindFromString("style"), EditKind::style);
    EXPECT_EQ(editKindFromString(""), std::nullopt);
    EXPECT_EQ(editKindFromString("Style"), std::nullopt);
    EXPECT_EQ(allEditKinds(), (std::vector<EditKind>{EditKind::spelling, EditKind::grammar,
                                                     EditKind::punctuation, EditKind::style}));
    const GrammarEdit a{{1, 2}, "ab", "cd", EditKind::spelling};
    GrammarEdit b = a;
    b.kind = EditKind::grammar;
    EXPECT_NE(a, b);
}
