#include "PlatformLinux/TextUnits.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using textunits::OffsetUnit;

namespace {

// "Hello world é😀ü": 16 UTF-16 units, 15 code points (the emoji is a surrogate pair).
const std::string sample = "Hello world é😀ü";

TEST(TextUnits, DetectsTheUnitFromTheLengthTheElementReports) {
    EXPECT_EQ(textunits::detect(16, sample), OffsetUnit::utf16);
    EXPECT_EQ(textunits::detect(15, sample), OffsetUnit::scalars);
    // Without a character outside the BMP both units agree, so nothing can be told.
    EXPECT_EQ(textunits::detect(5, "héllo"), OffsetUnit::unknown);
    // A length that fits neither (a truncated or changing text) decides nothing.
    EXPECT_EQ(textunits::detect(3, sample), OffsetUnit::unknown);
}

TEST(TextUnits, ConvertsOffsetsAroundASurrogatePair) {
    struct Case {
        int64_t scalars;
        int64_t utf16;
    };
    // H..world é at 12, 😀 at 13 (units 13-14), ü at 14 (unit 15), end at 15 (unit 16).
    for (Case c : {Case{0, 0}, Case{12, 12}, Case{13, 13}, Case{14, 15}, Case{15, 16}}) {
        EXPECT_EQ(textunits::toUtf16(OffsetUnit::scalars, c.scalars, sample), c.utf16) << c.scalars;
        EXPECT_EQ(textunits::fromUtf16(OffsetUnit::scalars, c.utf16, sample), c.scalars) << c.utf16;
    }
    // Inside the pair counts the whole character.
    EXPECT_EQ(textunits::fromUtf16(OffsetUnit::scalars, 14, sample), 14);
    // UTF-16 elements and undecided ones pass offsets through.
    EXPECT_EQ(textunits::toUtf16(OffsetUnit::utf16, 14, sample), 14);
    EXPECT_EQ(textunits::fromUtf16(OffsetUnit::unknown, 9, "plain"), 9);
    // Negative offsets clamp to the start; offsets past a short prefix keep their excess.
    EXPECT_EQ(textunits::toUtf16(OffsetUnit::scalars, -3, sample), 0);
    EXPECT_EQ(textunits::toUtf16(OffsetUnit::scalars, 4, "😀"), 5);
}

TEST(TextUnits, InsertionLengthIsBytesForCodePointToolkitsAndUnitsForQt) {
    EXPECT_EQ(textunits::insertionLength(OffsetUnit::scalars, "é😀ü"), 8);
    EXPECT_EQ(textunits::insertionLength(OffsetUnit::utf16, "é😀ü"), 4);
}

} // namespace

TEST(TextUnits, FontPointsArePixelsAtTheResolutionTheToolkitDrawsAt) {
    using namespace textunits;
    // Xvfb's default screen: 1280 pixels on 325 mm, about 100 dots per inch, and no Xft.dpi.
    const FontResolution bare = fontResolution("", 1280, 325);
    EXPECT_NEAR(bare.qtFiveDotsPerInch, 100.0, 0.1);
    EXPECT_EQ(fontPixels(9, true, bare), 13) << "Qt 5 rounds 12.5 pixels to whole ones";
    EXPECT_DOUBLE_EQ(fontPixels(9, false, bare), 12) << "others draw at 96 dots per inch";
    // A desktop that sets Xft.dpi: Qt 5 follows it.
    const FontResolution set =
        fontResolution("Xcursor.size:\t24\nXft.dpi:\t144\nXft.hinting:\t1\n", 1280, 325);
    EXPECT_DOUBLE_EQ(set.qtFiveDotsPerInch, 144);
    EXPECT_EQ(fontPixels(10, true, set), 20);
    // Values that are no resolution are ignored.
    for (const char* resources : {"Xft.dpi:\tlarge\n", "Xft.dpi: 0\n", "Xft.dpi: 1e9\n"})
        EXPECT_FALSE(xftDotsPerInch(resources)) << resources;
    EXPECT_DOUBLE_EQ(fontResolution("", 1280, 0).qtFiveDotsPerInch, 96) << "no physical size";
}
