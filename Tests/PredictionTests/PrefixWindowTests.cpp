#include "Prediction/PrefixWindow.hpp"

#include "Prediction/CleanerFilters.hpp"
#include "Prediction/CleanerWordTables.hpp"
#include "Prediction/CompletionCleaner.hpp"
#include "Prediction/PromptBuilder.hpp"
#include "Prediction/TokenHealing.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvel;
namespace cc = corvel::CompletionCleaner;

namespace {

// Prose of about `characters` characters in lines that end in full stops, some words accented.
std::string prose(size_t characters) {
    static const char* const words[] = {"the", "letter", "café", "arrived", "naïve", "before", "anyone", "read", "it"};
    std::string out;
    unsigned state = 7;
    size_t line = 0;
    while (out.size() < characters) {
        state = state * 1103515245u + 12345u;
        out += words[(state >> 16) % 9];
        if (++line % 10 == 0)
            out += ".\n";
        else
            out += ' ';
    }
    return out + "End.\n";
}

} // namespace

TEST(PrefixWindow, KeepsTheEndAndStartsOnAWholeSentenceOrWord) {
    struct Case {
        std::string name;
        std::string text;
        size_t count;
        std::string window;
    };
    const Case cases[] = {
        {"shorter than the window", "Hello there", 20, "Hello there"},
        {"exactly the window", "abcd", 4, "abcd"},
        {"after the first line break", "aaaa\nbb cc\ndd ee", 12, "bb cc\ndd ee"},
        {"after the first full stop", "xxxxx one. two three four", 18, " two three four"},
        {"after a space when no sentence ends", "xxxxxxx alpha beta gamma", 20, "alpha beta gamma"},
        {"a break after the first quarter is not taken", "xxxxx abcdefgh\nij", 12, "abcdefgh\nij"},
        {"one long word stays cut", std::string(30, 'z'), 10, std::string(10, 'z')},
        // Characters, not bytes: the accented letters and the emoji count once each.
        {"counts characters", "aaa éé\nüü 👩‍💻x", 6, "üü 👩‍💻x"},
        // A carriage return and line feed pair is one character that is not a line feed.
        {"CR LF is no line break", "ab\r\ncd ef gh ij", 12, "\r\ncd ef gh ij"},
    };
    for (const Case& c : cases) {
        const std::string_view w = PrefixWindow::nearCaret(c.text, c.count);
        EXPECT_EQ(std::string(w), c.window) << c.name;
        EXPECT_LE(text::graphemeCount(w), c.count) << c.name;
        EXPECT_EQ(PrefixWindow::isWhole(w, c.text), w.size() == c.text.size()) << c.name;
    }
}

// In a long document of ordinary prose, every helper that reads the text before the caret gives
// the same answer on the window as on the whole text.
TEST(PrefixWindow, HelpersAgreeWithTheWholeTextInOrdinaryProse) {
    const std::string document = prose(60000);
    const struct {
        std::string tail;
        std::string completion;
    } cases[] = {
        {"I think that we could ", "I think that we should go"},
        {"The meeting is on Friday. I will send the report by ", "the report by Friday"},
        {"She said it was fine", "fine, said she"},
        {"We met at the café and ", "and then we left"},
        {"Thanks for your help with the recieve ", "receive the parcel"},
        {"Dear Mr. Smith, I hope you are well. T", "Thanks again"},
        {"\nA", "A new line"},
        {"It was late.\n\n  ", "It was late again"},
    };
    for (const auto& c : cases) {
        const std::string whole = document + c.tail;
        // The cleaner's window, the smallest one.
        const std::string window(PrefixWindow::nearCaret(whole, PrefixWindow::cleanerCharacters));
        ASSERT_LT(window.size(), whole.size()) << c.tail;
        EXPECT_EQ(cc::stripEchoedTail(c.completion, whole), cc::stripEchoedTail(c.completion, window)) << c.tail;
        EXPECT_EQ(cc::previousCompletedSentence(whole), cc::previousCompletedSentence(window)) << c.tail;
        for (int minimum : {3, 7})
            EXPECT_EQ(cc::restatesSentenceOpening(c.completion, whole, minimum),
                      cc::restatesSentenceOpening(c.completion, window, minimum))
                << c.tail;
        EXPECT_EQ(cc::restartsWithCapitalizedSentenceOpeningWord(c.completion, whole),
                  cc::restartsWithCapitalizedSentenceOpeningWord(c.completion, window))
            << c.tail;
        EXPECT_EQ(cc::echoesContext(whole, c.completion, std::string("we should go to the café and then we left")),
                  cc::echoesContext(window, c.completion, std::string("we should go to the café and then we left")))
            << c.tail;
        EXPECT_EQ(cc::lastFinishedWord(whole), cc::lastFinishedWord(window)) << c.tail;
        const auto partial = TokenHealing::partialWord(whole);
        EXPECT_EQ(partial.text, TokenHealing::partialWord(window).text) << c.tail;
        EXPECT_EQ(partial.isContractionTail, TokenHealing::partialWord(window).isContractionTail) << c.tail;
        EXPECT_EQ(cc::isCapitalisedSingleLetterStem(partial.text, whole, "en"),
                  cc::isCapitalisedSingleLetterStem(partial.text, window, "en"))
            << c.tail;
        // The prompt's own cut of the runner's (larger) window.
        const std::string runnerWindow(PrefixWindow::nearCaret(whole));
        for (int64_t budget : {600, 1200})
            EXPECT_EQ(PromptBuilder::window(whole, budget, 200), PromptBuilder::window(runnerWindow, budget, 200))
                << c.tail;
    }
}

// The cleaner reads only the end of the prefix: a sentence opened 5,000 characters before the
// caret, with no sentence end since, no longer counts as the one the answer would restate.
TEST(PrefixWindow, CleanerLooksOnlyAtTheEndOfALongPrefix) {
    std::string filler;
    while (filler.size() < 5000)
        filler += "and on ";
    cc::CleanArguments a;
    a.rawOutput = "I think that we should go";
    a.mode = cc::Mode::full;
    a.prefix = "I think that we could " + filler;
    EXPECT_EQ(cc::clean(a), "I think that we should go");
    // Near the caret the same opening is still caught.
    a.prefix = prose(60000) + "I think that we could ";
    EXPECT_EQ(cc::clean(a), "");
}
