#include "PlatformLinux/TextUnits.hpp"

#include "Support/Text.hpp"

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
    EXPECT_EQ(textunits::insertionLength(OffsetUnit::paddedUtf16, "é😀ü"), 8);
    EXPECT_EQ(textunits::insertionLength(OffsetUnit::utf16, "é😀ü"), 4);
}

// Gecko's text of "Hi 😀 👍🏽!" (UTF-16 length 11, the skin tone a second astral character): each
// character outside the BMP is followed by U+FEFF, so its code points (11) count like UTF-16.
const std::string padded = "Hi 😀\uFEFF 👍\uFEFF🏽\uFEFF!";
const std::string meant = "Hi 😀 👍🏽!";

TEST(TextUnits, PaddingAfterCharactersOutsideTheBasicPlaneIsDropped) {
    EXPECT_EQ(text::scalarCount(padded), 11u);
    EXPECT_EQ(text::utf16Length(meant), 11u);
    EXPECT_EQ(textunits::withoutPadding(padded, true), meant);
    // Offsets of the padded text are UTF-16 offsets of the meant one: a caret after the thumb and
    // its tone (padded code point 10, "!" next) is UTF-16 offset 10 of the meant text.
    const std::u32string scalars = text::toScalars(padded);
    const std::string firstTen = text::fromScalars(scalars.substr(0, 10));
    EXPECT_EQ(textunits::withoutPadding(firstTen, true), "Hi 😀 👍🏽");
    EXPECT_EQ(text::utf16Length(textunits::withoutPadding(firstTen, true)), 10u);
    EXPECT_EQ(textunits::toUtf16(OffsetUnit::paddedUtf16, 10, padded), 10);
    EXPECT_EQ(textunits::fromUtf16(OffsetUnit::paddedUtf16, 10, meant), 10);
    // A piece read from inside the text may begin with the padding of the character before it.
    EXPECT_EQ(textunits::withoutPadding("\uFEFF 👍\uFEFF", false), " 👍");
    // U+FEFF anywhere else is the app's own text and stays.
    EXPECT_EQ(textunits::withoutPadding("\uFEFFa\uFEFFb", true), "\uFEFFa\uFEFFb");
    EXPECT_EQ(textunits::withoutPadding("é\uFEFF", false), "é\uFEFF");
    EXPECT_EQ(textunits::withoutPadding("plain", true), "plain");
}

TEST(TextUnits, AnOffsetFallsInsideACharacterOnlyAfterTheFirstUnitOfOneOutsideTheBasicPlane) {
    struct Case {
        const char* around; // the toolkit's text of the two units around the offset
        bool inside;
    };
    for (Case c : {
             Case{"😀", true},              // Qt: the offset splits a surrogate pair
             Case{"ab", false},
             Case{"a😀", false},            // Gecko: before an emoji (its padding left out of the range)
             Case{"😀\uFEFF", true},       // Gecko: an emoji and its padding
             Case{"\uFEFF🏽", false},      // Gecko: between two emoji ("👍🏽" at offsets 6-9, at 8)
             Case{"\uFEFFa", false},       // Gecko: after an emoji
             Case{"\uFFFD\uFFFD", false}, // Qt: two halves of different pairs
             Case{"", false},
         })
        EXPECT_EQ(textunits::insideCharacter(c.around), c.inside) << c.around;
}

TEST(TextUnits, TheToolkitFixesTheUnitOnlyForQtAndGecko) {
    EXPECT_EQ(textunits::toolkitUnit("Gecko"), OffsetUnit::paddedUtf16);
    EXPECT_EQ(textunits::toolkitUnit("Qt"), OffsetUnit::utf16);
    EXPECT_EQ(textunits::toolkitUnit(""), OffsetUnit::utf16);
    EXPECT_EQ(textunits::toolkitUnit("gtk 3.24.38"), OffsetUnit::unknown);
    EXPECT_EQ(textunits::toolkitUnit("Chromium"), OffsetUnit::unknown);
    EXPECT_TRUE(textunits::countsUtf16(OffsetUnit::paddedUtf16));
    EXPECT_FALSE(textunits::countsUtf16(OffsetUnit::scalars));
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
