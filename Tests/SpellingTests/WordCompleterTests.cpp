// Word completion from the checker's completion lists.
#include "SpellingTestSupport.hpp"

#include "Spelling/WordCompleter.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using corvel::testing::scriptedChecker;
using V = std::vector<std::string>;

namespace {

struct Fixture {
    std::shared_ptr<ScriptedSpellChecker> checker = scriptedChecker();
    std::shared_ptr<SpellCheckerLanguages> languages = std::make_shared<SpellCheckerLanguages>(checker);
    WordCompleter completer{languages};

    void words(const std::string& id, V list) {
        ScriptedSpellChecker::Dictionary d;
        d.words = std::move(list);
        checker->setDictionary(id, d);
    }
};

} // namespace

TEST(WordCompleter, SkipWordsFallBackToEnglish) {
    EXPECT_TRUE(WordCompleter::isSkipped("the", {}));
    EXPECT_TRUE(WordCompleter::isSkipped("the", {"pl"})); // no Polish table: the English one
    EXPECT_TRUE(WordCompleter::isSkipped("und", {"en", "de"}));
    EXPECT_FALSE(WordCompleter::isSkipped("und", {"en"}));
    EXPECT_TRUE(WordCompleter::isSkipped("\u00fcber", {"de"}));
    EXPECT_TRUE(WordCompleter::isSkipped("\u0447\u0442\u043e", {"ru"}));
    EXPECT_FALSE(WordCompleter::isSkipped("receive", {"en", "de", "fr"}));
}

TEST(WordCompleter, RefusesStemsThatAreShortSkippedOrCapitals) {
    Fixture f;
    f.words("en",
            {"English", "the", "them", "theme", "this", "USAF", "America", "American", "don't", "thesis"});
    f.words("en_GB", {"English"});
    for (const char* text : {"I will ", "at 12", "well,", "th", "the", "USA", "NASA"}) {
        EXPECT_EQ(f.completer.completion(text, {"en"}), std::nullopt) << text;
        EXPECT_EQ(f.completer.bestGuess(text, {"en"}), std::nullopt) << text;
    }
    EXPECT_EQ(f.completer.bestGuess("the", {"pl"}), std::nullopt); // English skip words for Polish
    // A capital first letter is fine, and the suffix keeps the candidate's own case.
    EXPECT_EQ(f.completer.bestGuess("Ameri", {"en"}), std::optional<std::string>("ca"));
    EXPECT_EQ(f.completer.bestGuess("ameri", {"en"}), std::optional<std::string>("ca"));
    // The apostrophe stays in the stem.
    EXPECT_EQ(f.completer.bestGuess("I don'", {"en"}), std::optional<std::string>("t"));
}

TEST(WordCompleter, CarefulAnswerNeedsEveryLanguageToAgree) {
    Fixture f;
    f.words("en", {"English", "beautiful", "beautifully", "beautifulness", "receive", "receipt"});
    f.words("en_GB", {"English"});
    f.words("de", {"Deutsch", "beautifulist"});
    EXPECT_EQ(f.completer.completion("It was beaut", {"en"}), std::optional<std::string>("iful"));
    EXPECT_EQ(f.completer.bestGuess("It was beaut", {"en"}), std::optional<std::string>("iful"));
    // German completes the stem differently: no careful answer, the eager one follows English.
    EXPECT_EQ(f.completer.completion("It was beaut", {"en", "de"}), std::nullopt);
    EXPECT_EQ(f.completer.bestGuess("It was beaut", {"en", "de"}), std::optional<std::string>("iful"));
    EXPECT_EQ(f.completer.bestGuess("It was beaut", {"de", "en"}), std::optional<std::string>("ifulist"));
    // A language that knows no candidate does not count against the others.
    EXPECT_EQ(f.completer.completion("It was beaut", {"en", "pl"}), std::optional<std::string>("iful"));
    EXPECT_EQ(f.completer.completion("I recei", {"en"}), std::nullopt); // receive or receipt
    EXPECT_EQ(f.completer.completion("xqzwv", {"en"}), std::nullopt);
}

TEST(WordCompleter, PassesTheWindowAsContextAndQueriesOnceWithoutWorkingLanguages) {
    Fixture f;
    f.words("en", {"English", "beautiful"});
    f.words("xx", {}); // no dictionary that accepts everything for the automatic choice
    f.languages->working();
    f.checker->resetCounts();
    std::string longText(300, 'a');
    longText += " beaut";
    f.completer.completion(longText, {"en"});
    auto contexts = f.checker->completionContexts();
    ASSERT_EQ(contexts.size(), 3u); // the identifier probe, then isolated and in context
    EXPECT_EQ(text::graphemeCount(contexts.back()), 240u);
    EXPECT_TRUE(text::endsWith(contexts.back(), " beaut"));

    f.checker->resetCounts();
    EXPECT_EQ(f.completer.bestGuess("so beaut", {"fr"}), std::optional<std::string>("iful"));
    EXPECT_EQ(f.checker->completionCalls(), 1u);
    EXPECT_EQ(f.checker->languagesAsked(), V{""});
}

TEST(WordCompleter, CompletesRecei) {
    WordCompleter completer(corvel::testing::systemLanguages());
    auto guess = completer.bestGuess("I will recei", {"en"});
    ASSERT_TRUE(guess);
    EXPECT_TRUE(corvel::testing::systemChecker()->check("recei" + *guess, std::string("en_US"))) << *guess;
    EXPECT_EQ(completer.bestGuess("Ich fahre Fahrr", {"de"}), std::optional<std::string>("ad"));
    EXPECT_EQ(completer.completion("Ich spreche Deuts", {"de"}), std::optional<std::string>("ch"));
}
