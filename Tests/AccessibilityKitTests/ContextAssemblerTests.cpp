#include "AccessibilityKit/ContextAssembler.hpp"

#include <gtest/gtest.h>

using namespace corvel;
namespace CA = corvel::ContextAssembler;
using Block = CA::RawBlock;

namespace {

const CA::Config mailConfig{1500, {"wrote:", "-----Original Message-----", "From:"}};

std::vector<Block> outside(std::initializer_list<const char*> texts) {
    std::vector<Block> blocks;
    for (const char* t : texts)
        blocks.push_back({t, false});
    return blocks;
}

} // namespace

TEST(ContextAssembler, FocusedContainerStartsAtTheFirstQuoteMarker) {
    std::vector<Block> blocks{{"Thanks, see you then", true},
                              {"On Monday, my colleague wrote:", true},
                              {"> Can we meet at 10?", true}};
    EXPECT_EQ(CA::assemble(blocks, true, mailConfig), "On Monday, my colleague wrote:\n> Can we meet at 10?");

    // Any letter case; the whole block counts, text before the marker included; later blocks
    // whatever their flag.
    std::vector<Block> forwarded{{"See below", true}, {"FROM: the desk", true}, {"Budget attached", false}};
    EXPECT_EQ(CA::assemble(forwarded, true, mailConfig), "FROM: the desk\nBudget attached");

    // Without a marker there is no quoted message, however much text there is.
    std::vector<Block> plain(20, Block{"A long paragraph of the user's own writing.", true});
    EXPECT_EQ(CA::assemble(plain, true, mailConfig), std::nullopt);
    EXPECT_EQ(CA::assemble({}, true, mailConfig), std::nullopt);
}

TEST(ContextAssembler, FieldBelowTheConversationLeavesTheFieldsOwnTextOut) {
    std::vector<Block> blocks{{"Are you coming tonight?", false},
                              {"  Yes, around eight  ", false}, // the draft mirrored in a preview
                              {"Yes, around eight", true},
                              {"Great, see you there", false}};
    EXPECT_EQ(CA::assemble(blocks, false, mailConfig), "Are you coming tonight?\nGreat, see you there");
    EXPECT_EQ(CA::assemble({{"only my draft", true}}, false, mailConfig), std::nullopt);
}

TEST(ContextAssembler, NeighbouringRepeatsCollapseButSeparatedOnesStay) {
    EXPECT_EQ(CA::assemble(outside({"Alice", " Alice ", "Hi there", "Alice", "Bye now"}), false, mailConfig),
              "Alice\nHi there\nAlice\nBye now");
}

TEST(ContextAssembler, ChromeLinesAreDropped) {
    struct Case {
        const char* line;
        bool dropped;
    };
    const Case cases[] = {
        {"11:42", true},  {"11:42 AM", true},          {"3", true},   {"\U0001F44D", true},
        {"\u2014", true}, {"Meeting at 11:42", false}, {"   ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CA::isChromeNoise(c.line), c.dropped) << c.line;
        auto result = CA::assemble(outside({"Kept line", c.line}), false, mailConfig);
        EXPECT_EQ(result, c.dropped ? std::string("Kept line") : std::string("Kept line\n") + c.line)
            << c.line;
    }
}

TEST(ContextAssembler, BareClockTimes) {
    struct Case {
        const char* text;
        bool clock;
    };
    const Case cases[] = {
        {"10:45", true},
        {"10:45 am", true},
        {"9:05:30 p.m.", true},
        {"12:00PM", true},
        {"5 pm", false},
        {"10:45 tomorrow", false},
        {"10::45", false},
        {"1:2:3:4", false},
        {"\u0661\u0660:\u0664\u0665", true}, // Arabic-Indic digits are numeric too
    };
    for (const auto& c : cases)
        EXPECT_EQ(CA::isBareClockTime(c.text), c.clock) << c.text;
}

TEST(ContextAssembler, TruncatedPreviewsGiveWayToTheFullMessageThatFollows) {
    const std::string preview = "Hello there, are you coming to the \u2026";
    const std::string full = "Hello there, are you coming to the party tonight?";
    EXPECT_EQ(CA::removingTruncatedPreviews({preview, "Sam", full}), (std::vector<std::string>{"Sam", full}));
    // Only later lines count, so the opposite order keeps both.
    EXPECT_EQ(CA::removingTruncatedPreviews({full, preview}), (std::vector<std::string>{full, preview}));
    // Three full stops work as well, and case does not matter.
    EXPECT_EQ(CA::removingTruncatedPreviews({"HELLO THERE, ARE YOU COMING...", full}),
              (std::vector<std::string>{full}));
    // A head shorter than 15 characters never removes a line.
    EXPECT_EQ(CA::removingTruncatedPreviews({"See you at\u2026", "See you at noon"}),
              (std::vector<std::string>{"See you at\u2026", "See you at noon"}));

    EXPECT_EQ(CA::truncatedHead("  Draft \u2026 more"), "Draft");
    EXPECT_EQ(CA::truncatedHead("\u2026 then... "), "\u2026 then");
    EXPECT_EQ(CA::truncatedHead("nothing cut"), std::nullopt);
}

TEST(ContextAssembler, SenderPreviewsGoWhenTheSenderStandsAlone) {
    EXPECT_EQ(CA::removingTruncatedPreviews({"Weekly report by Support", "Support", "Numbers are up"}),
              (std::vector<std::string>{"Support", "Numbers are up"}));
    const std::string longName(41, 'n');
    for (const std::string& name : {longName, std::string("J. Smith"), std::string("Nobody")}) {
        std::vector<std::string> lines{"Weekly report by " + name};
        if (name != "Nobody") lines.push_back(name);
        EXPECT_EQ(CA::removingTruncatedPreviews(lines), lines) << name;
    }
    EXPECT_EQ(CA::trailingBySender("Stand by me by \t Ann \t"), "Ann");
    EXPECT_EQ(CA::trailingBySender("made by   "), std::nullopt);
    EXPECT_EQ(CA::trailingBySender("written By Ann"), std::nullopt);
}

TEST(ContextAssembler, CutsKeepWholeLinesWhereTheyCan) {
    const std::string joined = "first line\nsecond line here\nthird";
    EXPECT_EQ(CA::keepingTail(joined, 20), "third");
    EXPECT_EQ(CA::keepingHead(joined, 20), "first line");
    // One long line is cut to exactly the budget, from the start or the end.
    EXPECT_EQ(CA::keepingHead("abcdefghij", 4), "abcd");
    EXPECT_EQ(CA::keepingTail("abcdefghij", 4), "ghij");
    // Characters are graphemes: a flag or an accented letter is one.
    EXPECT_EQ(CA::keepingTail("ab\U0001F1F5\U0001F1F1e\u0301", 2), "\U0001F1F5\U0001F1F1e\u0301");

    // Through assemble: a conversation keeps its latest lines, a quote its beginning; a text of
    // exactly the budget is whole.
    auto lines = outside({"first line", "second line here", "third"});
    EXPECT_EQ(CA::assemble(lines, false, {20, {}}), "third");
    EXPECT_EQ(CA::assemble(lines, false, {33, {}}), joined);
    std::vector<Block> quoted{{"Bob wrote:", true}, {"> one two three four", true}, {"> five", true}};
    EXPECT_EQ(CA::assemble(quoted, true, {20, {"wrote:"}}), "Bob wrote:");
}
