#include "AccessibilityKit/CaretCorrections.hpp"
#include "AccessibilityKit/CaretGeometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvel;

namespace {
struct PlausibleCase {
    const char* name;
    Rect caret;
    std::optional<Rect> field;
    bool expected;
};
} // namespace

TEST(CaretGeometry, PlausibilityRules) {
    const std::vector<Screen> screens{{{0, 0, 1920, 1080}}, {{1920, 0, 1280, 1024}}};
    const Rect field{500, 500, 300, 40};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PlausibleCase cases[] = {
        {"4 high on screen", {100, 100, 1, 4}, std::nullopt, true},
        {"3 high", {100, 100, 1, 3}, std::nullopt, false},
        {"200 high", {100, 100, 1, 200}, std::nullopt, true},
        {"201 high", {100, 100, 1, 201}, std::nullopt, false},
        {"4000 wide", {100, 100, 4000, 18}, std::nullopt, false},
        {"at the origin", {0.5, 0.5, 1, 18}, std::nullopt, false},
        {"x zero but y inside", {0.5, 300, 1, 18}, std::nullopt, true},
        {"centre 15 left of the screen", {-15.5, 300, 1, 18}, std::nullopt, true},
        {"centre 25 left of the screen", {-25.5, 300, 1, 18}, std::nullopt, false},
        {"on the second screen", {3000, 900, 1, 18}, std::nullopt, true},
        {"below the second screen's margin", {3000, 1050, 1, 18}, std::nullopt, false},
        {"30 outside the field", {500, 570, 1, 18}, field, true},
        {"50 outside the field", {500, 590, 1, 18}, field, false},
        {"inside the field", {510, 510, 1, 18}, field, true},
        {"not a number", {100, 100, 1, nan}, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaretGeometry::isPlausibleCaret(c.caret, c.field, screens), c.expected) << c.name;
    EXPECT_FALSE(CaretGeometry::isPlausibleCaret({100, 100, 1, 18}, std::nullopt, {}));
}

TEST(CaretGeometry, FallbackCaretSitsInsideTheField) {
    EXPECT_EQ(CaretGeometry::fallbackCaret({100, 200, 300, 40}), (Rect{104, 209, 1, 22}));
    EXPECT_EQ(CaretGeometry::fallbackCaret({100, 200, 300, 12}), (Rect{104, 200, 1, 12}));
    EXPECT_EQ(CaretGeometry::fallbackCaret({100, 200, 300, 44}), (Rect{104, 211, 1, 22}));
    // A multi-line field's first line is at its top.
    EXPECT_EQ(CaretGeometry::fallbackCaret({100, 200, 300, 150}), (Rect{104, 204, 1, 22}));
}

TEST(CaretGeometry, NormalizeTakesOneEdgeOfTheBox) {
    EXPECT_EQ(CaretGeometry::normalize({10, 20, 8, 18}, true), (Rect{18, 20, 1, 18}));
    EXPECT_EQ(CaretGeometry::normalize({10, 20, 8, 18}, false), (Rect{10, 20, 1, 18}));
}

TEST(CaretCorrections, StackedParagraphsMoveDownToWhereTheyAreDrawn) {
    // Measured in a Qt plain-text editor: a field at (40, 134) 500 wide, line boxes 17 high, the
    // first character 4 right of the field's edge, a paragraph that wraps reporting its second
    // line 15 below its first.
    using CaretCorrections::StackedParagraphs;
    const Rect field{40, 134, 500, 249};
    struct Case {
        const char* name;
        double top;
        double inset;
        std::vector<double> wraps;
        double expected;
    };
    std::vector<double> deep{15};
    deep.resize(32, 0);
    const std::vector<Case> cases{
        {"first paragraph: the document's top margin", 134, 4, {}, 4},
        {"below a paragraph that wraps once", 134, 4, {15}, 4 + 17 + 15},
        {"third paragraph", 134, 4, {15, 0}, 4 + 17 + 15 + 17},
        {"an inset wider than a margin is a border, not a margin", 134, 40, {0}, 17},
        // 20 lines scrolled away: the two lines of the first paragraph and 18 single lines.
        {"scrolled by 20 lines", 114, 4, deep, 355 - 114},
        // One of the first paragraph's three lines scrolled away.
        {"scrolled into a wrapped paragraph", 133, 4, {30}, 1 + 17 + 30 - 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackedParagraphs layout;
        layout.field = field;
        layout.paragraphTop = c.top;
        layout.lineHeight = 17;
        layout.leftInset = c.inset;
        layout.wrapsAbove = c.wraps;
        EXPECT_DOUBLE_EQ(CaretCorrections::stackedParagraphsOffset(layout), c.expected);
    }
    StackedParagraphs noLines;
    noLines.field = field;
    noLines.wrapsAbove = {0, 0};
    EXPECT_EQ(CaretCorrections::stackedParagraphsOffset(noLines), 0) << "no line height, no move";

    EXPECT_TRUE(CaretCorrections::reportsStackedParagraphs({44, 134, 8, 17}, {44, 134, 8, 17}));
    EXPECT_FALSE(CaretCorrections::reportsStackedParagraphs({44, 134, 8, 17}, {44, 151, 8, 17}));
    EXPECT_FALSE(CaretCorrections::reportsStackedParagraphs({44, 134, 8, 0}, {44, 134, 8, 0}))
        << "boxes without a height tell nothing";
    EXPECT_FALSE(CaretCorrections::mayWrap(28, 17, field, 4)) << "28 x 17 fits in 492";
    EXPECT_TRUE(CaretCorrections::mayWrap(29, 17, field, 4));
}

TEST(CaretCorrections, AFirstParagraphLooksStackedOnlyWithItsTopAtTheFieldsAndAMarginAtItsLeft) {
    const Rect field{40, 134, 900, 449};
    struct Case {
        const char* name;
        Rect first;
        bool expected;
    };
    const std::vector<Case> cases{
        {"Qt's plain-text editor", {44, 134, 8, 17}, true},
        {"GTK source view, 2 points in", {42, 134, 9, 21}, false},
        {"text below the top", {44, 138, 8, 17}, false},
        {"behind a line-number border", {66, 134, 9, 21}, false},
        {"no height", {44, 134, 8, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaretCorrections::looksLikeStackedFirstParagraph(c.first, field), c.expected) << c.name;
    EXPECT_FALSE(CaretCorrections::looksLikeStackedFirstParagraph({44, 134, 8, 17}, {40, 134, 300, 30}))
        << "a line edit";
}
