// The Hunspell checker on the installed en_US, en_GB and de_DE dictionaries, and on small
// dictionaries written by the test.
#include "SpellingTestSupport.hpp"

#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace corvel;
using corvel::testing::systemChecker;

namespace {

const SpellLanguage enUS = std::string("en_US");
const SpellLanguage enGB = std::string("en_GB");
const SpellLanguage deDE = std::string("de_DE");

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

TEST(HunspellSpellChecker, ListsInstalledDictionariesWithoutLinkedDuplicates) {
    auto languages = systemChecker()->availableLanguages();
    EXPECT_TRUE(contains(languages, "en_US"));
    EXPECT_TRUE(contains(languages, "en_GB"));
    EXPECT_TRUE(contains(languages, "de_DE"));
    // de_BE and de_LU are links to de_DE in Debian's package: offering them would list three
    // identical variants.
    EXPECT_FALSE(contains(languages, "de_BE"));
    EXPECT_FALSE(contains(languages, "de_LU"));
}

TEST(HunspellSpellChecker, ChecksWordsAndTextsPerLanguage) {
    struct Case {
        const char* text;
        SpellLanguage language;
        bool correct;
    };
    const Case cases[] = {
        {"receive", enUS, true},
        {"recieve", enUS, false},
        {"Receive", enUS, true}, // a capital at the start of a sentence
        {"color", enUS, true},
        {"colour", enUS, false},
        {"colour", enGB, true},
        {"I don't know, really.", enUS, true},
        {"I dont knw", enUS, false},
        {"", enUS, true},
        {"Straße", deDE, true},
        {"Strasse", deDE, false},
        {"Fahrrad", deDE, true},
        {"Fahrad", deDE, false},
        {"Entschuldigung", deDE, true},
        {"receive", std::string("en"), true}, // a base code finds the preferred variant
        {"receive", std::nullopt, true},      // the automatic choice: the preferred en_US
    };
    for (const auto& c : cases)
        EXPECT_EQ(systemChecker()->check(c.text, c.language), c.correct)
            << c.text << " in " << c.language.value_or("auto");
}

TEST(HunspellSpellChecker, GuessesAndCorrectsMisspellings) {
    struct Case {
        const char* typed;
        SpellLanguage language;
        const char* expected;
    };
    const Case cases[] = {
        {"recieve", enUS, "receive"}, {"Recieve", enUS, "Receive"},
        {"teh", enUS, "the"},         {"definately", enUS, "definitely"},
        {"wierd", enUS, "weird"},     {"tommorow", enUS, "tomorrow"},
        {"Fahrad", deDE, "Fahrrad"},  {"Entschuldigunk", deDE, "Entschuldigung"},
        {"Strasse", deDE, "Straße"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemChecker()->correction(c.typed, c.typed, c.language),
                  std::optional<std::string>(c.expected))
            << c.typed;
        EXPECT_TRUE(contains(systemChecker()->guesses(c.typed, c.typed, c.language), c.expected)) << c.typed;
    }
    EXPECT_TRUE(systemChecker()->guesses("xqzwvkjqq", "xqzwvkjqq", enUS).empty());
    EXPECT_EQ(systemChecker()->correction("xqzwvkjqq", "xqzwvkjqq", enUS), std::nullopt);
}

TEST(HunspellSpellChecker, AutomaticChoiceTakesTheNearestWordOfAnyLanguage) {
    // No preferred language with a dictionary: every installed one is consulted, and the German
    // dictionary, listed first, must not win with a far word ("revidiere", "klettre").
    HunspellSpellChecker::Options options;
    options.preferredLanguages = std::vector<std::string>{"xx_XX"};
    HunspellSpellChecker checker(options);
    const std::pair<const char*, const char*> cases[] = {
        {"recieve", "receive"}, {"lettre", "letter"}, {"Entschuldigunk", "Entschuldigung"}};
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(checker.correction(typed, typed, std::nullopt), std::optional<std::string>(expected)) << typed;
        auto guesses = checker.guesses(typed, typed, std::nullopt);
        ASSERT_FALSE(guesses.empty()) << typed;
        EXPECT_EQ(guesses.front(), expected) << typed;
    }
}

TEST(HunspellSpellChecker, OffersWholeWordsAndNamesOverSplitsAndLookalikes) {
    // Hunspell proposes the typed word cut in two ("tambour-ed", "Claver-ton"): never offered.
    auto isSplit = [](std::string candidate, const std::string& typed) {
        if (candidate.find(' ') != std::string::npos) return true;
        candidate.erase(std::remove(candidate.begin(), candidate.end(), '-'), candidate.end());
        return text::lowercased(candidate) == text::lowercased(typed);
    };
    for (const std::string typed : {"tamboured", "Claverton", "recieved"}) {
        if (auto best = systemChecker()->correction(typed, typed, enUS)) {
            EXPECT_FALSE(isSplit(*best, typed)) << *best;
        }
        for (const auto& g : systemChecker()->guesses(typed, typed, enUS))
            EXPECT_FALSE(isSplit(g, typed)) << typed << " -> " << g;
    }
    // A name typed in lower case is the name, not a rare word one letter away ("farcy").
    EXPECT_EQ(systemChecker()->correction("darcy", "darcy", enUS), std::optional<std::string>("Darcy"));
    EXPECT_EQ(systemChecker()->guesses("darcy", "darcy", std::nullopt).front(), "Darcy");
}

TEST(HunspellSpellChecker, CompletesFromTheIndexByFrequency) {
    auto completions = systemChecker()->completions("recei", "I will recei", enUS);
    ASSERT_GE(completions.size(), 5u);
    for (const auto& w : completions)
        EXPECT_TRUE(text::startsWith(text::lowercased(w), "recei")) << w;
    EXPECT_TRUE(contains(completions, "receive"));
    EXPECT_TRUE(contains(completions, "receipt"));
    // Ranked by how common the words are, not alphabetically: "receipt" sorts first
    // alphabetically but is far rarer than "receive" and "received".
    auto at = [&](const std::string& w) {
        return std::find(completions.begin(), completions.end(), w) - completions.begin();
    };
    EXPECT_LT(at("receive"), at("receipt"));
    EXPECT_LT(at("received"), at("receivership"));
    EXPECT_FALSE(std::is_sorted(completions.begin(), completions.end()));

    // A lowercase stem prefers words over names; a capitalised one takes the names.
    EXPECT_EQ(systemChecker()->completions("Ameri", "", enUS).front(), "American");
    auto german = systemChecker()->completions("Deuts", "", deDE);
    ASSERT_FALSE(german.empty());
    EXPECT_TRUE(contains(german, "Deutschland"));
    for (const auto& w : german)
        EXPECT_TRUE(text::startsWith(text::lowercased(w), "deuts")) << w;
    // The word itself is among its completions when it is one.
    EXPECT_TRUE(contains(systemChecker()->completions("receive", "", enUS), "receive"));
    EXPECT_TRUE(systemChecker()->completions("qqzx", "", enUS).empty());
}

TEST(HunspellSpellChecker, UnknownLanguageFindsNothingWrongAndOffersNothing) {
    const SpellLanguage klingon = std::string("tlh_XX");
    EXPECT_TRUE(systemChecker()->check("xqzwvkj", klingon));
    EXPECT_TRUE(systemChecker()->guesses("recieve", "recieve", klingon).empty());
    EXPECT_TRUE(systemChecker()->completions("recei", "", klingon).empty());
}

TEST(HunspellSpellChecker, AnswersTheSameFromManyThreadsAtOnce) {
    auto checker = systemChecker();
    const auto expectedCompletions = checker->completions("recei", "", enUS);
    // Hunspell bounds its slower kinds of guess by the process's CPU time, which other threads
    // use up too: under load a list may come out shorter, but never wrong.
    auto soundGuesses = [&](const std::vector<std::string>& guesses) {
        if (guesses.empty() || guesses.front() != "receive") return false;
        for (const auto& g : guesses)
            if (!checker->check(g, enUS)) return false;
        return true;
    };
    ASSERT_TRUE(soundGuesses(checker->guesses("recieve", "recieve", enUS)));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (!checker->check("receive", enUS) || checker->check("recieve", enUS)) ++mismatches;
                if (checker->check("Fahrad", deDE)) ++mismatches;
                if (t % 2 == 0 && !soundGuesses(checker->guesses("recieve", "recieve", enUS))) ++mismatches;
                if (checker->completions("recei", "", enUS) != expectedCompletions) ++mismatches;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(HunspellSpellChecker, ReadsPreferredLanguagesFromLocaleValues) {
    using V = std::vector<std::string>;
    EXPECT_EQ(HunspellSpellChecker::preferredLanguages({"de_DE.UTF-8:en_GB:en", "C.UTF-8", "de_DE.UTF-8"}),
              (V{"de_DE", "en_GB", "en"}));
    EXPECT_EQ(HunspellSpellChecker::preferredLanguages({"C", "POSIX", ""}), V{});
    EXPECT_EQ(HunspellSpellChecker::preferredLanguages({"sr_RS@latin", "../../etc"}), V{"sr_RS"});
}

TEST(HunspellSpellChecker, ReadsLegacyEncodedDictionariesAndItsOwnFrequencies) {
    corvel::testing::TemporaryFolder folder;
    // An ISO-8859-1 dictionary: "café" is stored as c a f 0xE9.
    folder.write("xx_YY.aff", "SET ISO8859-1\nTRY esiarntolcdugmphbyfvkwz\n");
    folder.write("xx_YY.dic", std::string("5\ncaf\xE9\ncafeteria\ncable\ncabin\ncabbage\n"));
    // Unigram counts, with lines a hostile file might hold.
    folder.write("xx_YY.lm",
                 "\\data\\\nngram 1=9\n\n\\1-grams:\n1 <unk>\n5 cable\n900 cabin\n"
                 "notanumber cabbage\n70 cabbage\n-3 cafeteria\n12 caf\xC3\xA9\n\\2-grams:\n9 cabin cable\n");
    folder.write("notes.txt", "not a dictionary");
    HunspellSpellChecker::Options options;
    options.dictionaryFolders = {folder.path(), folder.path() / "missing"};
    options.frequencyFolders = {folder.path()};
    options.preferredLanguages = std::vector<std::string>{};
    HunspellSpellChecker checker(options);
    checker.prepareInBackground({"xx", "zz_ZZ"}); // a base code is enough; unknown ones are skipped
    const SpellLanguage xx = std::string("xx_YY");
    EXPECT_EQ(checker.availableLanguages(), std::vector<std::string>{"xx_YY"});
    EXPECT_TRUE(checker.check("café", xx));
    EXPECT_FALSE(checker.check("cafè", xx));
    EXPECT_TRUE(checker.check("cabin", std::nullopt)); // automatic: every installed dictionary
    EXPECT_EQ(checker.completions("ca", "", xx),
              (std::vector<std::string>{"cabin", "cabbage", "café", "cable", "cafeteria"}));
    EXPECT_EQ(checker.correction("cabbin", "cabbin", xx), std::optional<std::string>("cabin"));
}
