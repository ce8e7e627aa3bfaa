// Sentence segmentation, missing diacritics, and the grammar-accuracy fixtures and scoring.
#include "Grammar/GrammarAccuracy.hpp"
#include "Grammar/MissingDiacritics.hpp"
#include "Grammar/SentenceSegmenter.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using GrammarAccuracy::Verdict;

TEST(SentenceSegmenter, Cases) {
    EXPECT_TRUE(SentenceSegmenter::sentences("").empty());
    EXPECT_TRUE(SentenceSegmenter::sentences("  \n \n  ").empty());
    const std::string text = "It rains. \U0001F600 We stay home. and no end";
    const auto s = SentenceSegmenter::sentences(text);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].range.location, 0);
    EXPECT_EQ(s[0].text, "It rains. ");
    const auto units = text::toUtf16(text);
    for (const auto& one : s)
        EXPECT_EQ(text::fromUtf16(units.substr(one.range.location, one.range.length)), one.text);
    EXPECT_EQ(s[1].range.location, 10) << "the second sentence starts at the emoji, two units";
    EXPECT_TRUE(text::endsWith(s.back().text, "no end")) << "an unpunctuated last sentence is kept";
}

TEST(MissingDiacritics, Restorations) {
    struct Case {
        const char* from;
        const char* to;
        const char* code;
        bool expected;
    };
    const Case cases[] = {
        {"zolw", "\u017c\u00f3\u0142w", "pl", true},
        {"zolw", "\u017c\u00f3\u0142wie", "pl", false},
        {"zolw", "z\u00f3lw", "pl", true},
        {"zolw", "zo\u0301lw", "pl", true}, // decomposed acute is composed first
        {"zolw", "zolw", "pl", false},
        {"Zolw", "\u017b\u00f3\u0142w", "pl", true},
        {"i", "\u0131", "tr", true},
        {"i", "\u0130", "tr", false},
        {"I", "\u0130", "tr", true},
        {"u", "\u016f", "cs", true},
        {"u", "\u00fa", "cs", true},
        {"u", "\u00fc", "cs", false},
        {"U", "\u016e", "cs", true},
        {"\u0435\u0436", "\u0451\u0436", "ru", true},
        {"d", "\u0111", "vi", true},
        {"zolw", "\u017c\u00f3\u0142w", "pl-PL", false},
        {"", "", "pl", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MissingDiacritics::isRestoration(c.from, c.to, c.code), c.expected)
            << c.from << " " << c.code;
    EXPECT_EQ(MissingDiacritics::preferenceDescription("pl-PL"), std::nullopt);
    EXPECT_EQ(
        *MissingDiacritics::preferenceDescription("cs"),
        "Treat plain Latin letters as intentional substitutes for Czech acute accents, carons, and \u016f.");
    EXPECT_EQ(MissingDiacritics::preferenceDescription("ru")->find(
                  "\u0435 as an intentional substitute for \u0451"),
              6u);
}

TEST(GrammarAccuracy, FixtureParser) {
    const std::string lf = "# header\n"
                           "\n"
                           "   \n"
                           "She go home. -> She goes home. | She went home.\n"
                           "-> nothing\n"
                           "Nothing to fix ->\n"
                           "  A clean line, with punctuation!  \n"
                           "x -> | a || b |\n"
                           "p -> q -> r\n";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::vector<GrammarAccuracy::Fixture> expected{
        {"She go home.", {"She goes home.", "She went home."}, 4},
        {"A clean line, with punctuation!", {}, 7},
        {"x", {"a", "b"}, 8},
        {"p", {"q -> r"}, 9},
    };
    EXPECT_EQ(GrammarAccuracy::fixtures(lf), expected);
    EXPECT_EQ(GrammarAccuracy::fixtures(crlf), expected);
    EXPECT_TRUE(expected[1].isClean());
    EXPECT_TRUE(GrammarAccuracy::fixtures("# only\n\n  \n").empty());
}

TEST(GrammarAccuracy, Verdicts) {
    const GrammarAccuracy::Fixture faulty{"She go.", {"She goes.", "She went."}, 1};
    const GrammarAccuracy::Fixture clean{"All good.", {}, 2};
    const GrammarAccuracy::Fixture selfListed{"Fine.", {"Fine."}, 3};
    struct Case {
        const GrammarAccuracy::Fixture* fixture;
        std::optional<std::string> corrected;
        Verdict expected;
    };
    const Case cases[] = {
        {&faulty, std::nullopt, Verdict::unchecked},  {&faulty, " She went.\n", Verdict::exact},
        {&faulty, "She  goes.", Verdict::other},      {&faulty, "She go.", Verdict::missed},
        {&clean, "All good. ", Verdict::kept},        {&clean, "All fine.", Verdict::touched},
        {&clean, std::nullopt, Verdict::unchecked},   {&selfListed, "Fine.", Verdict::exact},
        {&faulty, "She goe\u0301s.", Verdict::other}, {&clean, "All goo\u0064\u0301.", Verdict::touched},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GrammarAccuracy::verdict(*c.fixture, c.corrected), c.expected)
            << c.corrected.value_or("<none>");
    EXPECT_EQ(GrammarAccuracy::verdict({"caf\u00e9 ok", {}, 1}, "cafe\u0301 ok"), Verdict::kept);
    EXPECT_EQ(GrammarAccuracy::verdictFromString("touched"), Verdict::touched);
    EXPECT_EQ(GrammarAccuracy::verdictFromString("Exact"), std::nullopt);
}

TEST(GrammarAccuracy, ScoreSummary) {
    std::vector<Verdict> v{Verdict::exact, Verdict::exact, Verdict::missed, Verdict::kept};
    EXPECT_EQ(GrammarAccuracy::score(v).summary(),
              "exact 2/3, other-change 0, missed 1, clean kept 1/1, clean touched 0");
    v.push_back(Verdict::unchecked);
    EXPECT_EQ(GrammarAccuracy::score(v).summary(),
              "exact 2/3, other-change 0, missed 1, clean kept 1/1, clean touched 0, unchecked 1");
    EXPECT_EQ(GrammarAccuracy::score({}).summary(),
              "exact 0/0, other-change 0, missed 0, clean kept 0/0, clean touched 0");
}

TEST(GrammarAccuracy, ApplyingEdits) {
    // Same location: applied in the given order, the second on the text the first changed.
    const std::vector<GrammarEdit> sameStart{{{5, 0}, "", "X", EditKind::grammar},
                                             {{5, 2}, "cd", "Y", EditKind::grammar}};
    EXPECT_EQ(GrammarAccuracy::applying(sameStart, "abcd cd ef"), "abcd Yd ef");
    const std::vector<GrammarEdit> swapped{sameStart[1], sameStart[0]};
    EXPECT_EQ(GrammarAccuracy::applying(swapped, "abcd cd ef"), "abcd XY ef");
    const std::vector<GrammarEdit> beyond{{{8, 5}, "xx", "y", EditKind::grammar},
                                          {{0, 1}, "a", "A", EditKind::spelling}};
    EXPECT_EQ(GrammarAccuracy::applying(beyond, "abc"), "Abc");
    const std::vector<GrammarEdit> afterEmoji{{{3, 2}, "go", "goes", EditKind::spelling}};
    EXPECT_EQ(GrammarAccuracy::applying(afterEmoji, "\U0001F600 go"), "\U0001F600 goes");
}
