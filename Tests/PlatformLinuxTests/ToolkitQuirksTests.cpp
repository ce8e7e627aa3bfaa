#include "PlatformLinux/ToolkitQuirks.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using namespace corvel::toolkitquirks;

TEST(ToolkitQuirks, EachToolkitByItsNameAndVersion) {
    struct Case {
        const char* name;
        const char* version;
        Toolkit toolkit;
        bool reportsShowing, screenBoxes, editableFromAttributes, qtFivePoints;
    };
    for (const Case& c : {
             Case{"GTK", "4.8.3", Toolkit::gtk4, false, false, false, false},
             Case{"gtk", "3.24.38", Toolkit::gtk3, true, true, true, false},
             Case{"WebKitGTK", "2.50.6", Toolkit::webkitgtk, true, true, true, false},
             Case{"Gecko", "115.0", Toolkit::gecko, true, true, false, false},
             Case{"Chromium", "120", Toolkit::chromium, true, true, false, false},
             Case{"Qt", "5.15.8", Toolkit::qt5, true, true, false, true},
             Case{"Qt", "6.4.2", Toolkit::qt6, true, true, false, false},
             Case{"", "", Toolkit::unknown, true, true, false, false},
         }) {
        SCOPED_TRACE(std::string(c.name) + " " + c.version);
        const Quirks q = quirksFor(c.name, c.version);
        EXPECT_EQ(q.toolkit, c.toolkit);
        EXPECT_EQ(q.reportsShowing, c.reportsShowing);
        EXPECT_EQ(q.screenBoxes, c.screenBoxes);
        EXPECT_EQ(q.editableFromTextAttributes, c.editableFromAttributes);
        EXPECT_EQ(q.qtFivePoints, c.qtFivePoints);
    }
    // Only GTK 4 answers its text asked to the end with nothing and its entries with no boxes.
    for (const auto& [name, version] : {std::pair{"GTK", "3.24.38"}, {"Qt", "6.4.2"}, {"Gecko", "115.0"}}) {
        EXPECT_FALSE(quirksFor(name, version).textToEndByCount) << name;
        EXPECT_FALSE(quirksFor(name, version).lineCaretFromFont) << name;
    }
    EXPECT_TRUE(quirksFor("GTK", "4.8.3").textToEndByCount);
    EXPECT_TRUE(quirksFor("GTK", "4.8.3").lineCaretFromFont);
    // GTK 4 gives its font sizes in pixels, the others in points.
    EXPECT_EQ(fontPixels(quirksFor("GTK", "4.8.3"), 14, {}), 14);
    EXPECT_NEAR(fontPixels(quirksFor("gtk", "3.24.38"), 11, {}), 14.67, 0.01);
    // The offset unit still follows the toolkit's name.
    EXPECT_EQ(quirksFor("Gecko", "").unit, textunits::OffsetUnit::paddedUtf16);
    EXPECT_EQ(quirksFor("Qt", "5.15").unit, textunits::OffsetUnit::utf16);
}

TEST(ToolkitQuirks, ContentInsetsFromTheWindowsFrameOrItsSizes) {
    // GTK 4 without a window manager: a 700x520 X window around a 690x510 frame.
    auto even = contentInsets(700, 520, 690, 510, std::nullopt);
    ASSERT_TRUE(even);
    EXPECT_EQ(even->left, 5);
    EXPECT_EQ(even->top, 5);
    // A shadow deeper below than above, as the window says.
    auto told = contentInsets(740, 560, 690, 510, std::array<long, 4>{25, 25, 18, 32});
    ASSERT_TRUE(told);
    EXPECT_EQ(told->left, 25);
    EXPECT_EQ(told->top, 18);
    // Sizes that do not fit, and margins no shadow has, give nothing.
    EXPECT_FALSE(contentInsets(600, 520, 690, 510, std::nullopt));
    EXPECT_FALSE(contentInsets(1700, 520, 690, 510, std::nullopt));
    EXPECT_FALSE(contentInsets(700, 520, 0, 510, std::nullopt));
    EXPECT_FALSE(contentInsets(740, 560, 690, 510, std::array<long, 4>{-3, 25, 18, 32}));
    EXPECT_FALSE(contentInsets(740, 560, 690, 510, std::array<long, 4>{25, 25, 4000, 32}));
}

// The office suite's window at times says it is its drawing alone, 25 px shorter than its X
// window, the menu bar above the drawing left out: only such a box is put right.
TEST(ToolkitQuirks, AFrameLeavingOutTheTopOfItsWindowIsTheWholeWindow) {
    const Rect window{40, 40, 900, 600};
    struct Case {
        const char* name;
        Rect reported;
        bool putRight;
    };
    for (const Case& c : {
             Case{"the drawing without the menu bar", {40, 40, 900, 575}, true},
             Case{"a pixel off, as toolkits round", {40.5, 40, 899.5, 575}, true},
             Case{"the whole window already", {40, 40, 900, 600}, false},
             Case{"a pixel short", {40, 40, 900, 599.5}, false},
             Case{"inside a shadow's margin", {65, 58, 850, 550}, false},
             Case{"narrower than the window", {40, 40, 700, 575}, false},
             Case{"shorter than any menu bar explains", {40, 40, 900, 300}, false},
             Case{"no size", {40, 40, 0, 0}, false},
         }) {
        SCOPED_TRACE(c.name);
        const auto whole = frameLeavingOutItsTop(c.reported, window);
        ASSERT_EQ(whole.has_value(), c.putRight);
        if (whole) {
            EXPECT_EQ(*whole, window);
        }
    }
}

TEST(ToolkitQuirks, AnEntryWithoutBoxesHasItsCaretWhereItsTextEndsBeforeIt) {
    // A text area 300 wide and 32 high at (27, 47), one line of its font 16 high.
    const Rect area{27, 47, 300, 32};
    struct Case {
        const char* name;
        double before, whole;
        bool atEnd;
        double lineHeight;
        std::optional<Rect> expected;
    };
    for (const Case& c : {
             Case{"at the end of a text that fits", 64, 64, true, 16, Rect{91, 55, 0, 16}},
             Case{"inside a text that fits", 20, 64, false, 16, Rect{47, 55, 0, 16}},
             Case{"an empty text", 0, 0, true, 16, Rect{27, 55, 0, 16}},
             Case{"at the end of a scrolled text: the right edge", 420, 420, true, 16, Rect{327, 55, 0, 16}},
             Case{"inside a scrolled text: not known", 200, 420, false, 16, std::nullopt},
             Case{"a line taller than the area", 10, 10, true, 40, Rect{37, 47, 0, 32}},
             Case{"widths that do not add up", 80, 64, false, 16, std::nullopt},
             Case{"no line height", 10, 10, true, 0, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineCaret(area, c.before, c.whole, c.atEnd, c.lineHeight), c.expected);
    }
    EXPECT_EQ(lineCaret({27, 47, 0, 32}, 0, 0, true, 16), std::nullopt) << "an area with no width";
}
