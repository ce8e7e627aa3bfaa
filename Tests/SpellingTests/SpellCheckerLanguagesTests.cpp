// Which languages the checker serves, and which identifier each language is checked and completed
// with.
#include "SpellingTestSupport.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using corvel::testing::scriptedChecker;
using V = std::vector<std::string>;

TEST(SpellCheckerLanguages, WorkingAndUnavailableLanguagesAreFoundOnceByProbing) {
    auto checker = scriptedChecker();
    SpellCheckerLanguages languages(checker);
    // "en" and "en_GB" enter once, as "en"; "xx" accepts the made-up probe words.
    EXPECT_EQ(languages.working(), (V{"en", "de", "pl"}));
    EXPECT_EQ(languages.advertisedButUnavailable(), V{"xx"});
    EXPECT_EQ(languages.workingSet(), (std::set<std::string>{"de", "en", "pl"}));
    size_t probes = checker->checkCalls();
    languages.working();
    languages.advertisedButUnavailable();
    EXPECT_EQ(checker->checkCalls(), probes); // computed once
    EXPECT_EQ(languages.filtered({}), V{});
    EXPECT_EQ(languages.filtered({"fr", "xx"}), V{});
    EXPECT_EQ(languages.filtered({"de", "fr", "en", "de"}), (V{"de", "en", "de"}));
}

TEST(SpellCheckerLanguages, DictionaryIdentifierHonoursChosenThenPreferredVariants) {
    auto checker = scriptedChecker();
    SpellCheckerLanguages languages(checker);
    EXPECT_EQ(languages.dictionaryIdentifier("fr"), "fr"); // nothing better: the code itself
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en");
    EXPECT_EQ(languages.variants("en"), (V{"en", "en_GB"}));

    languages.setChosenVariants({{"en", "en_GB"}});
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en_GB");
    languages.setChosenVariants({{"en", "en_AU"}}); // not installed: ignored
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en");
    checker->setPreferredLanguages({"en_GB"});
    languages.setChosenVariants({});
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en_GB");
}

TEST(SpellCheckerLanguages, AssigningTheSameVariantsKeepsTheMemosAndADifferentMapResets) {
    auto checker = scriptedChecker();
    std::atomic<int> listings{0};
    checker->setHook([&](std::string_view call) {
        if (call == "availableLanguages") ++listings;
    });
    SpellCheckerLanguages languages(checker);
    int changes = 0;
    languages.addVariantsListener([&] { ++changes; });
    languages.setChosenVariants({{"en", "en_GB"}});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en_GB");
    int afterFirst = listings.load();
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en_GB");
    languages.setChosenVariants({{"en", "en_GB"}});
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en_GB");
    EXPECT_EQ(listings.load(), afterFirst); // memo answered, nothing re-evaluated
    EXPECT_EQ(changes, 1);

    // The checker's British list is no longer chosen: the memo must not keep "en_GB".
    languages.setChosenVariants({{"en", "en"}});
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(languages.dictionaryIdentifier("en"), "en");
    EXPECT_GT(listings.load(), afterFirst);
}

TEST(SpellCheckerLanguages, CompletionIdentifierProbesWithTheLanguagesOwnName) {
    auto checker = scriptedChecker();
    SpellCheckerLanguages languages(checker);
    EXPECT_EQ(SpellCheckerLanguages::probeStem("en"), std::optional<std::string>("Engli"));
    EXPECT_EQ(SpellCheckerLanguages::probeStem("de"), std::optional<std::string>("Deuts"));
    EXPECT_EQ(SpellCheckerLanguages::probeStem("nb"), std::nullopt); // "norsk bokmål" holds a space
    EXPECT_EQ(SpellCheckerLanguages::probeStem("qq"), std::nullopt);
    // Only the British list completes "Engli".
    EXPECT_EQ(languages.completionIdentifier("en"), "en_GB");
    size_t calls = checker->completionCalls();
    EXPECT_EQ(languages.completionIdentifier("en"), "en_GB"); // memoised
    EXPECT_EQ(checker->completionCalls(), calls);

    ScriptedSpellChecker::Dictionary nb;
    nb.words = {"norsk"};
    checker->setDictionary("nb_NO", nb);
    checker->setDictionary("nb", nb);
    calls = checker->completionCalls();
    EXPECT_EQ(languages.completionIdentifier("nb"), "nb_NO"); // the first candidate, unprobed
    EXPECT_EQ(checker->completionCalls(), calls);
}

TEST(SpellCheckerLanguages, CompletionsTakeTheTextOnlyWhenItEndsWithTheWord) {
    auto checker = scriptedChecker();
    SpellCheckerLanguages languages(checker);
    EXPECT_EQ(languages.completions("rece", std::string("I will rece"), std::string("en")),
              (V{"receive", "received", "receiving", "receipt", "recent"}));
    languages.completions("rece", std::string("rece and more"), std::string("en"));
    languages.completions("rece", std::nullopt, std::nullopt);
    EXPECT_EQ(checker->completionContexts(), (V{"I will rece", "rece", "rece"}));
}

TEST(SpellCheckerLanguages, ServesTheInstalledDictionaries) {
    auto languages = corvel::testing::systemLanguages();
    const auto& working = languages->working();
    EXPECT_NE(std::find(working.begin(), working.end(), "en"), working.end());
    EXPECT_NE(std::find(working.begin(), working.end(), "de"), working.end());
    EXPECT_TRUE(languages->advertisedButUnavailable().empty());
    EXPECT_EQ(languages->variants("en"), (V{"en_GB", "en_US"}));
    SpellCheckerLanguages fresh(corvel::testing::systemChecker());
    EXPECT_EQ(fresh.dictionaryIdentifier("en"), "en_US"); // the preferred variant
    fresh.setChosenVariants({{"en", "en_GB"}});
    EXPECT_EQ(fresh.dictionaryIdentifier("en"), "en_GB");
    EXPECT_EQ(fresh.completionIdentifier("de"), "de_DE");
    EXPECT_EQ(fresh.completionIdentifier("en"), "en_GB");
}
