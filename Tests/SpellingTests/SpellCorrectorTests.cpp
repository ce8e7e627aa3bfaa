// The spelling correction of the word just finished before the caret.
#include "SpellingTestSupport.hpp"

#include "Spelling/SpellCorrector.hpp"
#include "Support/MainQueue.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace corvel;
using corvel::testing::scriptedChecker;
using Correction = SpellCorrector::Correction;

namespace {

struct Fixture {
    std::shared_ptr<ScriptedSpellChecker> checker = scriptedChecker();
    std::shared_ptr<SpellCheckerLanguages> languages = std::make_shared<SpellCheckerLanguages>(checker);
    SpellCorrector corrector{languages};

    std::optional<Correction> correct(const std::string& text, std::vector<std::string> langs = {"en"},
                                      std::optional<std::string> detected = std::nullopt,
                                      std::set<std::string> ignoring = {}) {
        return corrector.correction(text, langs, detected, ignoring);
    }
};

std::string repeated(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(SpellCorrector, CorrectsTheFinishedWordAndRetypesWhatFollows) {
    Fixture f;
    EXPECT_EQ(f.correct("I recieve "), (Correction{"receive ", 8, "receive", "recieve"}));
    EXPECT_EQ(f.correct("I recieve t"), (Correction{"receive t", 9, "receive", "recieve"}));
    EXPECT_EQ(f.correct("recieve, "), (Correction{"receive, ", 9, "receive", "recieve"}));
    EXPECT_EQ(f.correct("I recieve"), std::nullopt); // not finished until a separator follows
    EXPECT_EQ(f.correct("I receive "), std::nullopt);
}

TEST(SpellCorrector, TheMisspelledWordStaysTheSameWhileTheNextWordIsTyped) {
    // The coordinator compares `word` with the word the user dismissed with Esc; typing on after
    // it must neither change that word nor ask the checker again.
    Fixture f;
    auto first = f.correct("I recieve t");
    ASSERT_TRUE(first);
    size_t checks = f.checker->checkCalls(), guesses = f.checker->guessCalls();
    auto second = f.correct("I recieve th");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->word, first->word);
    EXPECT_EQ(second->replacement, "receive th");
    EXPECT_EQ(second->deleting, 10);
    EXPECT_EQ(f.checker->checkCalls(), checks);
    EXPECT_EQ(f.checker->guessCalls(), guesses);
    // A different misspelled word is a different word to dismiss.
    auto other = f.correct("I recieve the helo ");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->word, "helo");
    EXPECT_EQ(other->display, "hello");
}

TEST(SpellCorrector, LeavesWordsThatAreShortCapitalisedOrInsideAddresses) {
    Fixture f;
    for (const char* text : {"abc1 ", "ab ", "NASA ", "iPhne ", "see https://example.com/recieve ",
                             "mail anna@recieve ", "open ~/recieve "})
        EXPECT_EQ(f.correct(text), std::nullopt) << text;
    f.checker->resetCounts();
    f.correct("Recieve ");
    EXPECT_GT(f.checker->guessCalls(), 0u); // a capital first letter alone is examined
}

TEST(SpellCorrector, ScansAtMostSixtyFourCharactersEachWay) {
    Fixture f;
    auto withTrailing = [](size_t n) { return "I recieve " + repeated("a", n); };
    EXPECT_EQ(f.correct(withTrailing(64)),
              (Correction{"receive " + repeated("a", 64), 72, "receive", "recieve"}));
    EXPECT_EQ(f.correct(withTrailing(65)), std::nullopt);
    EXPECT_EQ(f.correct("I recieve" + repeated(" ", 64)),
              (Correction{"receive" + repeated(" ", 64), 71, "receive", "recieve"}));
    EXPECT_EQ(f.correct("I recieve" + repeated(" ", 65)), std::nullopt);
    f.checker->resetCounts();
    f.correct("I " + repeated("x", 64) + " ");
    EXPECT_GT(f.checker->checkCalls(), 0u);
    f.checker->resetCounts();
    EXPECT_EQ(f.correct("I " + repeated("x", 65) + " "), std::nullopt);
    EXPECT_EQ(f.checker->checkCalls(), 0u);
}

TEST(SpellCorrector, TakesAnOpeningQuoteIntoTheWord) {
    Fixture f;
    ScriptedSpellChecker::Dictionary en;
    en.words = {"said", "hello"};
    en.guesses = {{"'helo", {"'hello"}}};
    f.checker->setDictionary("en", en);
    EXPECT_EQ(f.correct("said 'helo' "), (Correction{"'hello' ", 7, "'hello", "'helo"}));
}

TEST(SpellCorrector, RespectsTheDetectedLanguageCaseOnlyAndRestoredMarks) {
    Fixture f;
    // Correct in German, a working language that is not a writing language.
    EXPECT_EQ(f.correct("I recieve ", {"en"}, std::string("de")), std::nullopt);
    EXPECT_TRUE(f.correct("I recieve ", {"en"}, std::string("xx")).has_value()); // "xx" is not working

    ScriptedSpellChecker::Dictionary en;
    en.words = {"I"};
    en.guesses = {{"cafe", {"Cafe"}}};
    f.checker->setDictionary("en", en);
    EXPECT_EQ(f.correct("a cafe "), std::nullopt); // a change of letter case only

    EXPECT_EQ(f.correct("zolw ", {"pl"}, std::nullopt, {"pl"}), std::nullopt);
    EXPECT_EQ(f.correct("zolw ", {"pl"}),
              (Correction{"\u017c\u00f3\u0142w ", 5, "\u017c\u00f3\u0142w", "zolw"}));
    // The set only counts for languages the user writes in.
    EXPECT_TRUE(f.correct("zolw ", {"pl"}, std::nullopt, {"cs"}).has_value());
}

TEST(SpellCorrector, WithoutWorkingLanguagesTheCheckerChoosesAndOnlyGuesses) {
    Fixture f;
    f.checker->setDictionary("xx", {}); // the automatic choice would otherwise accept anything
    f.languages->working();             // probed before counting
    f.checker->resetCounts();
    auto c = f.correct("I said helo ", {"fr"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->display, "hello");
    // The automatic choice accepts a word any language has ("recieve" is listed as German).
    EXPECT_EQ(f.correct("I recieve ", {}), std::nullopt);
    EXPECT_EQ(f.checker->correctionCalls(), 0u);
    for (const auto& language : f.checker->languagesAsked())
        EXPECT_EQ(language, ""); // no language named: the automatic choice
}

TEST(SpellCorrector, PrefersTheCheckersOwnCorrectionAndTheDetectedLanguage) {
    Fixture f;
    ScriptedSpellChecker::Dictionary en;
    en.words = {"I", "word"};
    en.guesses = {{"wrod", {"ward", "word"}}};
    en.corrections = {{"wrod", "word"}};
    f.checker->setDictionary("en", en);
    EXPECT_EQ(f.correct("a wrod ")->display, "word");
    // German first when it was detected: its guess wins.
    EXPECT_EQ(f.correct("a wrod ", {"en", "de"}, std::string("de"))->display, "Wort");
}

TEST(SpellCorrector, WithoutWritingLanguagesTheDetectedLanguageDecides) {
    Fixture f;
    f.checker->setDictionary("xx", {}); // the automatic choice would otherwise accept anything
    f.languages->working();
    f.checker->resetCounts();
    // German detected: its dictionary corrects, not the checker's automatic choice.
    auto c = f.correct("ein wrod ", {}, std::string("de"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->display, "Wort");
    auto asked = f.checker->languagesAsked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "de"), asked.end());
}

TEST(SpellCorrector, GuessesRunOffTheMainQueueAndAnswerThroughIt) {
    // The queue outlives the corrector: its worker may still be returning from a post when the
    // answer has already run.
    ManualMainQueue queue;
    Fixture f;
    std::mutex mutex;
    std::vector<std::thread::id> guessThreads;
    f.checker->setHook([&](std::string_view call) {
        if (call == "guesses" || call == "correction") {
            std::lock_guard lock(mutex);
            guessThreads.push_back(std::this_thread::get_id());
        }
    });
    SpellCorrector::Request request{"I recieve ", {"en"}, std::nullopt, {}};
    // Checking is cheap, guessing is not: the quick answer leaves the guess to the worker.
    EXPECT_EQ(f.corrector.quickCorrection(request), std::nullopt);
    EXPECT_EQ(f.corrector.quickCorrection({"I receive ", {"en"}, std::nullopt, {}}),
              std::optional<std::optional<Correction>>(std::optional<Correction>{}));

    std::optional<std::optional<Correction>> answer;
    f.corrector.correctionAsync(request, queue, [&](std::optional<Correction> c) { answer = c; });
    EXPECT_FALSE(answer); // never called back synchronously
    for (int spins = 0; !answer && spins < 10'000'000; ++spins) {
        queue.runUntilIdle();
        std::this_thread::yield();
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Correction{"receive ", 8, "receive", "recieve"}));
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(guessThreads.empty());
        for (auto id : guessThreads)
            EXPECT_NE(id, std::this_thread::get_id());
    }
    // Now the memo knows it.
    EXPECT_EQ(f.corrector.quickCorrection(request),
              std::optional<std::optional<Correction>>(Correction{"receive ", 8, "receive", "recieve"}));

    // A cancelled request answers nothing.
    bool called = false;
    auto handle = f.corrector.correctionAsync({"the helo ", {"en"}, std::nullopt, {}}, queue,
                                              [&](std::optional<Correction>) { called = true; });
    handle.cancel();
    f.corrector.correction({"I recieve  ", {"en"}, std::nullopt, {}}); // any work, to let the worker pass
    queue.runUntilIdle();
    EXPECT_FALSE(called);
}

TEST(SpellCorrector, CorrectsWithTheInstalledDictionaries) {
    SpellCorrector corrector(corvel::testing::systemLanguages());
    auto en = corrector.correction("I will recieve ", {"en"}, std::nullopt, {});
    ASSERT_TRUE(en);
    EXPECT_EQ(*en, (Correction{"receive ", 8, "receive", "recieve"}));
    auto de = corrector.correction("Ich fahre mit dem Fahrad n", {"de"}, std::nullopt, {});
    ASSERT_TRUE(de);
    EXPECT_EQ(*de, (Correction{"Fahrrad n", 8, "Fahrrad", "Fahrad"}));
    // A name typed in lower case: its only candidate differs in letter case, so nothing.
    EXPECT_EQ(corrector.correction("I met darcy ", {"en"}, std::nullopt, {}), std::nullopt);
    auto tamboured = corrector.correction("the tamboured ", {"en"}, std::nullopt, {});
    if (tamboured) {
        EXPECT_EQ(tamboured->display.find('-'), std::string::npos) << tamboured->display;
    }
    // Correct in one of the writing languages: left alone.
    EXPECT_EQ(corrector.correction("Das Haus ", {"en", "de"}, std::nullopt, {}), std::nullopt);
    EXPECT_EQ(corrector.correction("The colour ", {"en"}, std::nullopt, {}),
              std::optional<Correction>(Correction{"color ", 7, "color", "colour"}));
    corvel::testing::systemLanguages()->setChosenVariants({{"en", "en_GB"}});
    EXPECT_EQ(SpellCorrector(corvel::testing::systemLanguages())
                  .correction("The colour ", {"en"}, std::nullopt, {}),
              std::nullopt);
    corvel::testing::systemLanguages()->setChosenVariants({});
}

TEST(SpellCorrector, LongFieldsGiveTheSameAnswerAsShortOnes) {
    Fixture f;
    std::string longText;
    while (longText.size() < 20'000)
        longText += "the word I said, the help I will receive. ";
    EXPECT_EQ(f.correct(longText + "I recieve t"), (Correction{"receive t", 9, "receive", "recieve"}));
    EXPECT_EQ(f.correct(longText + "see https://example.com/recieve "), std::nullopt);
    // A run of letters that reaches back past the part looked at first.
    std::string letters(5000, 'a');
    EXPECT_EQ(f.correct(letters + " recieve "), (Correction{"receive ", 8, "receive", "recieve"}));
    EXPECT_EQ(f.correct("I recieve " + letters), std::nullopt);
}
