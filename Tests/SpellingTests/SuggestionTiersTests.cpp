// The gates on the text before the caret.
#include "Spelling/SuggestionTiers.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvel;

TEST(SuggestionTiers, TooEarlyAfterNothingOrASentenceEnd) {
    struct Case {
        const char* text;
        bool tooEarly;
    };
    const Case cases[] = {
        {"", true},           {"   ", true},      {"Hello.", true},        {"Hello. ", true},
        {"Hello.\t", true},   {"Hello\n", true},  {"Why? ", true},         {"Stop!", true},
        {"Hello", false},     {"Hello, ", false}, {"Hello.\u00a0", false}, // a non-breaking space is text
        {"Hello\r\n", false}, // a carriage return and newline pair is one other character
        // Only whole characters count from the end: a mark on the space, a prepended sign and
        // the space, an emoji sequence.
        {"Hello. \u0308", false}, {"Hello.\u0600 ", false}, {"Hi \U0001F469\u200D\U0001F4BB", false},
        {"\n\t ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SuggestionTiers::isTooEarlyToPredict(c.text), c.tooEarly) << '"' << c.text << '"';
}

TEST(SuggestionTiers, SentenceIsFinishedByItsTrimmedEnd) {
    EXPECT_TRUE(SuggestionTiers::sentenceIsFinished("Done. "));
    EXPECT_TRUE(SuggestionTiers::sentenceIsFinished("Really?!"));
    EXPECT_TRUE(SuggestionTiers::sentenceIsFinished("Yes.\n\n"));
    EXPECT_FALSE(SuggestionTiers::sentenceIsFinished("Wait\u2026"));
    EXPECT_FALSE(SuggestionTiers::sentenceIsFinished(""));
    EXPECT_FALSE(SuggestionTiers::sentenceIsFinished(" \n "));
    EXPECT_FALSE(SuggestionTiers::sentenceIsFinished("Hello, "));
    EXPECT_FALSE(SuggestionTiers::sentenceIsFinished("Done.\u0301"));
    // Only the end of a long text is looked at, and it still decides.
    EXPECT_TRUE(SuggestionTiers::sentenceIsFinished(std::string(1 << 20, 'a') + "!  "));
    EXPECT_FALSE(SuggestionTiers::isTooEarlyToPredict(std::string(1 << 20, 'a') + " \t"));
}

TEST(SuggestionTiers, CaretInsideAddresses) {
    EXPECT_TRUE(SuggestionTiers::caretIsInsideAddress("see https://example.com/pa"));
    EXPECT_TRUE(SuggestionTiers::caretIsInsideAddress("mail anna@exam"));
    EXPECT_TRUE(SuggestionTiers::caretIsInsideAddress("open ~/Documents/no"));
    EXPECT_FALSE(SuggestionTiers::caretIsInsideAddress("see you tomor"));
}

TEST(SuggestionTiers, PredictionsWithNumbersOfAnyScriptAreNotDisplayed) {
    EXPECT_EQ(SuggestionTiers::displayablePrediction("at 5 pm"), std::nullopt);
    EXPECT_EQ(SuggestionTiers::displayablePrediction("half \u00bd done"), std::nullopt); // vulgar fraction
    EXPECT_EQ(SuggestionTiers::displayablePrediction("chapter \u2163"), std::nullopt);   // Roman numeral
    EXPECT_EQ(SuggestionTiers::displayablePrediction("\u0664\u0662 items"),
              std::nullopt); // Arabic-Indic digits
    EXPECT_EQ(SuggestionTiers::displayablePrediction("see you soon"),
              std::optional<std::string>("see you soon"));
    EXPECT_EQ(SuggestionTiers::displayablePrediction(""), std::optional<std::string>(""));
}

TEST(SuggestionTiers, SoleOpeningWordSinceTheLastSentenceEnd) {
    struct Case {
        const char* text;
        std::optional<std::string> word;
    };
    const Case cases[] = {
        {"Hello", "Hello"},
        {"Thanks. Hello", "Hello"},
        {"Dear John", std::nullopt},
        {"Thanks. ", std::nullopt},
        {"", std::nullopt},
        {"Line one\nHi", "Hi"},
        {"Hi,", "Hi,"},
        {"  \tHi  ", "Hi"},
        {"Wow! Great\tjob", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SuggestionTiers::soleOpeningWord(c.text), c.word) << '"' << c.text << '"';
}
