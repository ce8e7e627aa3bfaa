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
