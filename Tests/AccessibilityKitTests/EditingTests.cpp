#include "SimulatedFixture.hpp"

using namespace corvel;
using namespace corvel::testing;
using Quirks = SimulatedDesktop::FieldQuirks;

namespace {
struct Editing : DesktopFixture {};
} // namespace

TEST_F(Editing, RangeReplacementReportsWhatWasObserved) {
    struct Case {
        const char* name;
        Quirks quirks;
        std::string initial;
        RangeReplacement expected;
        std::string textAfter;
        const char* logged;
    };
    Quirks applies, refuses, ignores, deletes, late, later;
    refuses.refuseWrites = true;
    ignores.ignoreWrites = true;
    deletes.deleteInsteadOfReplace = true;
    late.applyWritesAfterReads = 10;
    later.applyWritesAfterReads = 45; // after more reads than a count of 40 ever made
    const Case cases[] = {
        {"applied", applies, "I has a cat", RangeReplacement::applied, "I have a cat", nullptr},
        {"applied after a delay", late, "I has a cat", RangeReplacement::applied, "I have a cat", nullptr},
        {"applied after 45 reads", later, "I has a cat", RangeReplacement::applied, "I have a cat", nullptr},
        {"refused", refuses, "I has a cat", RangeReplacement::refused, "I has a cat",
         "axReplaceRange: refused (cannotComplete)"},
        {"ignored", ignores, "I has a cat", RangeReplacement::ignored, "I has a cat",
         "axReplaceRange: accepted, and the text is unchanged after 1000ms — the app ignored it"},
        {"deleted without inserting", deletes, "I has a cat", RangeReplacement::uncertain, "I  a cat",
         "axReplaceRange: the span was deleted rather than replaced"},
        {"ignored, but the field was empty", ignores, "", RangeReplacement::uncertain, "", nullptr},
    };
    for (const auto& c : cases) {
        lines->clear();
        Node f = addField(c.initial, std::nullopt, c.quirks);
        TextRange range = c.initial.empty() ? TextRange{0, 0} : TextRange{2, 3};
        std::string expected = c.initial.empty() ? "have" : "I have a cat";
        const double before = desktop.now();
        EXPECT_EQ(context->replaceRange(range, "have", expected), c.expected) << c.name;
        desktop.handle(f)->attribute("AXValue"); // let a late app settle before looking
        EXPECT_EQ(desktop.text(f), c.textAfter) << c.name;
        if (c.logged) {
            EXPECT_EQ(countLines(c.logged), 1) << c.name;
        }
        // Read-back pauses are bounded in time: the deadline and one pause at most.
        EXPECT_LE(desktop.now() - before,
                  AccessibilityContext::replacementDeadline + AccessibilityContext::replacementSpacing + 1e-9)
            << c.name;
    }
}

TEST_F(Editing, RangeReplacementWithoutExpectationOrFocus) {
    Node f = addField("abc");
    EXPECT_EQ(context->replaceRange({0, 1}, "X", std::nullopt), RangeReplacement::uncertain);
    EXPECT_EQ(desktop.text(f), "Xbc");
    EXPECT_EQ(context->replaceRange({-1, 1}, "X", "Xbc"), RangeReplacement::refused);
    desktop.clearFocus();
    EXPECT_EQ(context->replaceRange({0, 1}, "Y", "Ybc"), RangeReplacement::refused);
}

TEST_F(Editing, FindAndReplaceTriesBothRequestShapes) {
    Quirks needsDirection;
    needsDirection.findReplaceNeedsDirection = true;
    Node f = addField("teh cat sat", std::nullopt, needsDirection);
    EXPECT_EQ(context->findAndReplace("teh", "the", "the cat sat"), RangeReplacement::applied);
    EXPECT_EQ(desktop.text(f), "the cat sat");
    EXPECT_EQ(countLines("selectTextWithCriteria: shape 0 refused"), 1);
    EXPECT_EQ(countLines("selectTextWithCriteria: shape 1 accepted, 1 match(es) [3]"), 1);

    Quirks refuses;
    refuses.refuseWrites = true;
    addField("teh cat", std::nullopt, refuses);
    EXPECT_EQ(context->findAndReplace("teh", "the", "the cat"), RangeReplacement::refused);

    Quirks ignores;
    ignores.ignoreWrites = true;
    addField("teh cat", std::nullopt, ignores);
    EXPECT_EQ(context->findAndReplace("teh", "the", "the cat"), RangeReplacement::ignored);

    lines->clear();
    EXPECT_EQ(context->findAndReplace("", "the", "the cat"), RangeReplacement::refused);
    EXPECT_TRUE(lines->empty()) << "no request is made for an empty search";
}

TEST_F(Editing, ReplaceWritesOnlyAfterTheSelectionIsConfirmed) {
    Node f = addField("one two three");
    EXPECT_TRUE(context->replace({4, 3}, "2", std::string("two")));
    EXPECT_EQ(desktop.text(f), "one 2 three");

    EXPECT_FALSE(context->replace({0, 3}, "1", std::string("uno")));
    EXPECT_EQ(desktop.text(f), "one 2 three") << "selected text did not match";

    Quirks ignoresSelection;
    ignoresSelection.ignoreWrites = true; // the selection never moves
    Node g = addField("alpha beta", 0, ignoresSelection);
    EXPECT_FALSE(context->replace({6, 4}, "gamma", std::nullopt));
    EXPECT_EQ(desktop.text(g), "alpha beta");

    EXPECT_TRUE(context->select({0, 5}) == true);
    EXPECT_FALSE(context->selectVerified({0, 5}, "alpha"));
}

TEST_F(Editing, SelectVerifiedChecksTheSelectedText) {
    addField("hello world");
    EXPECT_TRUE(context->selectVerified({6, 5}, "world"));
    EXPECT_FALSE(context->selectVerified({0, 5}, "world"));
}

TEST_F(Editing, SelectionHoldsDescribesWhatIsSelected) {
    Node f = addField("hello world");
    desktop.handle(f)->setAttribute("AXSelectedTextRange", TextRange{6, 5});
    EXPECT_EQ(context->selectionHolds("world"), SelectionCheck::matches());
    EXPECT_EQ(context->selectionHolds("hello"), SelectionCheck::mismatch("5 units selected"));
    desktop.handle(f)->setAttribute("AXSelectedTextRange", TextRange{3, 0});
    EXPECT_EQ(context->selectionHolds("hello"), SelectionCheck::mismatch("empty selection"));

    Quirks unreadable;
    unreadable.selectedTextUnreadable = true;
    addField("0123456789abcdef", 12, unreadable);
    EXPECT_EQ(context->selectionHolds("x"), SelectionCheck::mismatch("collapsed caret at 12"));
    desktop.clearFocus();
    EXPECT_EQ(context->selectionHolds("x"), SelectionCheck::unknown());
}

TEST_F(Editing, ScreenRectsOfSpans) {
    SimulatedDesktop::FieldSpec spec;
    spec.text = "abcdef";
    spec.frame = {100, 100, 400, 40};
    addField(spec);
    auto rects = context->screenRects({{1, 2}, {6, 0}, {0, 0}, {9, 1}});
    ASSERT_EQ(rects.size(), 4u);
    ASSERT_TRUE(rects[0]);
    EXPECT_NEAR(rects[0]->x, 104 + 7.8, 1e-9);
    EXPECT_NEAR(rects[0]->width, 2 * 7.8, 1e-9);
    // An empty span at the end has no next character: a marker centred on the previous one's right edge.
    ASSERT_TRUE(rects[1]);
    EXPECT_NEAR(rects[1]->x, 104 + 6 * 7.8 - 3, 1e-9);
    EXPECT_EQ(rects[1]->width, 6);
    ASSERT_TRUE(rects[2]);
    EXPECT_NEAR(rects[2]->x, 104 - 3, 1e-9);
    EXPECT_FALSE(rects[3]) << "past the end of the text";

    desktop.clearFocus();
    auto none = context->screenRects({{0, 1}, {1, 1}});
    EXPECT_EQ(none, (std::vector<std::optional<Rect>>{std::nullopt, std::nullopt}));
}

TEST_F(Editing, LongSpanWithImplausibleWholeBoundsMeasuresSixtyCharacters) {
    SimulatedDesktop::FieldSpec spec;
    spec.text = std::string(100, 'x');
    spec.frame = {10, 100, 5000, 100};
    spec.fontSize = 67; // 40.2-point cells: the whole span is 4020 wide, beyond any plausible box
    Node f = addField(spec);
    desktop.setScreens({Screen{{0, 0, 7000, 1080}}});
    auto rects = context->screenRects({{0, 100}});
    ASSERT_TRUE(rects[0]);
    EXPECT_NEAR(rects[0]->minX(), 14, 1e-9);
    EXPECT_NEAR(rects[0]->maxX(), 14 + 60 * 40.2, 1e-6);
    EXPECT_EQ(desktop.readCount(f, "AXBoundsForRange"), 1 + 60);
}
