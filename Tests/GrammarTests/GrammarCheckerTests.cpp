// The sentence checker's acceptance rules over a scripted corrector, and the whole-text check.
#include "Grammar/GrammarChecker.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace corvel;

namespace {

// Answers from a table; sentences it does not know get no answer.
class TableCorrector final : public GrammarCorrector {
  public:
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
    void correct(const std::string& sentence, const std::optional<GrammarLanguage>&, Answer answer) override {
        asked.push_back(sentence);
        auto it = answers.find(sentence);
        if (it == answers.end()) return answer(std::nullopt);
        answer(it->second);
    }
};

std::optional<std::vector<GrammarEdit>>
checkNow(const GrammarChecker& checker, const std::string& sentence,
         const std::optional<GrammarLanguage>& language = std::nullopt) {
    std::optional<std::vector<GrammarEdit>> out;
    bool called = false;
    checker.checkSentence(sentence, language, [&](auto edits) {
        called = true;
        out = std::move(edits);
    });
    EXPECT_TRUE(called);
    return out;
}

} // namespace

TEST(GrammarChecker, AcceptanceRules) {
    auto corrector = std::make_shared<TableCorrector>();
    // The dictionary knows every word except the ones listed.
    const std::set<std::string> unknown{"Zorbl", "definately", "recieve"};
    GrammarChecker checker(
        corrector, 0.75, 1.6,
        [&](const std::string& w, const std::optional<std::string>&) { return !unknown.contains(w); });
    struct Case {
        const char* name;
        std::string sentence;
        std::optional<std::string> answer; // nothing: the corrector gives no answer
        std::optional<std::vector<GrammarEdit>> expected;
    };
    const std::vector<Case> cases{
        {"no answer is absent, not empty", "He go home now.", std::nullopt, std::nullopt},
        {"only a trailing space or line break differs", "He goes home.", "He goes home. \n",
         std::vector<GrammarEdit>{}},
        {"length ratio 1.8 rejected", "ab cd", "ab cdefgh", std::vector<GrammarEdit>{}},
        {"length ratio 1.6 passes the length test", "ab cd", "ab cdefg",
         std::vector<GrammarEdit>{{{3, 2}, "cd", "cdefg", EditKind::spelling}}},
        {"3 of 4 words changed passes", "one two three four", "uno dos three cuatro",
         std::vector<GrammarEdit>{{{0, 7}, "one two", "uno dos", EditKind::grammar},
                                  {{14, 4}, "four", "cuatro", EditKind::spelling}}},
        {"all 4 words changed rejected", "one two three four", "uno dos tres cuatro",
         std::vector<GrammarEdit>{}},
        {"one-word sentence never fixed", "Helo", "Hello", std::vector<GrammarEdit>{}},
        {"a to an survives an unknown replacement", "I saw a owl today", "I saw an owl today",
         std::vector<GrammarEdit>{{{6, 1}, "a", "an", EditKind::spelling}}},
        {"right word into unknown word dropped", "I will receive it", "I will recieve it",
         std::vector<GrammarEdit>{}},
        {"unknown word into unknown word survives", "We definately like it", "We Zorbl like it",
         std::vector<GrammarEdit>{{{3, 10}, "definately", "Zorbl", EditKind::spelling}}},
        {"ranges count leading whitespace", "  He go.", "He goes.",
         std::vector<GrammarEdit>{{{5, 3}, "go.", "goes.", EditKind::punctuation}}},
    };
    for (const auto& c : cases) {
        corrector->answers.clear();
        if (c.answer) corrector->answers[c.sentence] = *c.answer;
        EXPECT_EQ(checkNow(checker, c.sentence), c.expected) << c.name;
    }
}

TEST(GrammarChecker, PlainKeyboardRestorationsAreDroppedOnlyWhenTheLanguageAsks) {
    auto corrector = std::make_shared<TableCorrector>();
    GrammarChecker checker(corrector, 0.75, 1.6,
                           [](const std::string&, const std::optional<std::string>&) { return true; });
    corrector->answers["Widzialem zolw w ogrodzie"] = "Widzialem \u017c\u00f3\u0142w w ogrodzie";
    corrector->answers["Widzialem zolw tam dzis"] = "Widzialem \u017c\u00f3\u0142wie tam dzis";
    const GrammarLanguage plain{"pl", "Polish", false, true};
    const GrammarLanguage marked{"pl", "Polish", false, false};
    EXPECT_EQ(checkNow(checker, "Widzialem zolw w ogrodzie", plain), std::vector<GrammarEdit>{});
    EXPECT_EQ(checkNow(checker, "Widzialem zolw w ogrodzie", marked)->size(), 1u);
    EXPECT_EQ(checkNow(checker, "Widzialem zolw tam dzis", plain)->size(), 1u)
        << "a longer word is not a restoration";
}

TEST(GrammarChecker, CheckableWordsTrimNonLetters) {
    EXPECT_EQ(GrammarChecker::checkableWords("word, (it's) a x! \u00bfqu\u00e9?"),
              (std::vector<std::string>{"word", "it's", "qu\u00e9"}));
}

TEST(GrammarChecker, WholeTextShiftsRangesAndSkipsUnanswered) {
    auto corrector = std::make_shared<TableCorrector>();
    GrammarChecker checker(corrector, 0.75, 1.6, {});
    corrector->answers["She go home. "] = "She goes home.";
    corrector->answers["They is here."] = "They are here.";
    std::optional<std::vector<GrammarEdit>> got;
    checker.check("She go home. \U0001F600 Fine. They is here.", std::nullopt,
                  [&](auto edits) { got = edits; });
    ASSERT_TRUE(got);
    // The emoji sentence has no answer and contributes nothing; the emoji counts two units.
    EXPECT_EQ(*got, (std::vector<GrammarEdit>{{{4, 2}, "go", "goes", EditKind::spelling},
                                              {{27, 2}, "is", "are", EditKind::spelling}}));
    EXPECT_EQ(corrector->asked.size(), 3u);
}

// A field may hold a pasted log or a wall of text without a full stop: such a "sentence" would be
// tokenized and prefilled whole on the model worker, and no answer that long fits the corrector's
// token budget anyway. It is not sent.
TEST(GrammarChecker, OverlongSentenceIsNotSentToTheCorrector) {
    auto corrector = std::make_shared<TableCorrector>();
    GrammarChecker checker(corrector, 0.75, 1.6, {});
    std::string wall;
    while (text::graphemeCount(wall) <= GrammarChecker::maxSentenceGraphemes)
        wall += "and then he go home ";
    corrector->answers[wall] = wall;
    EXPECT_EQ(checkNow(checker, wall), std::nullopt);
    EXPECT_TRUE(corrector->asked.empty());

    const std::string longest(GrammarChecker::maxSentenceGraphemes, 'a');
    checkNow(checker, longest);
    EXPECT_EQ(corrector->asked.size(), 1u);

    std::optional<std::vector<GrammarEdit>> got;
    checker.check("She go home. And " + wall, std::nullopt, [&](auto edits) { got = edits; });
    ASSERT_TRUE(got);
    EXPECT_EQ(corrector->asked.size(), 2u); // only the short sentence
}
