#include "Support/Text.hpp"

#include <gtest/gtest.h>

using namespace corvel;

TEST(Text, CountsNameTheirUnits) {
    struct Case {
        std::string s;
        size_t bytes, utf16, scalars, graphemes;
    };
    const Case cases[] = {
        {"abc", 3, 3, 3, 3},
        {"e\xCC\x81", 3, 2, 2, 1},                              // e + combining acute
        {"\xF0\x9F\x98\x80", 4, 2, 1, 1},                       // emoji outside the BMP
        {"\r\n", 2, 2, 2, 1},                                   // CRLF is one character
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 8, 4, 2, 1},       // thumbs up + skin tone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.s.size(), c.bytes);
        EXPECT_EQ(text::utf16Length(c.s), c.utf16) << c.s;
        EXPECT_EQ(text::scalarCount(c.s), c.scalars) << c.s;
        EXPECT_EQ(text::graphemeCount(c.s), c.graphemes) << c.s;
    }
}

TEST(Text, Utf16OffsetsMapToScalarStarts) {
    const std::string s = "a\xF0\x9F\x98\x80z"; // a, emoji (2 units), z
    EXPECT_EQ(text::byteOffsetForUtf16(s, 0), 0u);
    EXPECT_EQ(text::byteOffsetForUtf16(s, 1), 1u);
    EXPECT_EQ(text::byteOffsetForUtf16(s, 2), 1u); // inside the surrogate pair
    EXPECT_EQ(text::byteOffsetForUtf16(s, 3), 5u);
    EXPECT_EQ(text::byteOffsetForUtf16(s, 99), s.size());
    EXPECT_EQ(text::byteOffsetForUtf16(s, -4), 0u);
    EXPECT_EQ(text::utf16OffsetForByte(s, 5), 3u);
}

TEST(Text, CaseNormalizationAndFolding) {
    EXPECT_EQ(text::lowercased("\xC3\x84PFEL"), "\xC3\xA4pfel");
    EXPECT_TRUE(text::canonicallyEqual("\xC3\xA9", "e\xCC\x81"));
    EXPECT_FALSE(text::canonicallyEqual("e", "\xC3\xA9"));
    EXPECT_EQ(text::folded("Cr\xC3\xA8me", true, true), "creme");
    EXPECT_EQ(text::trimmed("\xE2\x80\x83 hi\n\t"), "hi"); // em space is white space
    EXPECT_TRUE(text::isNumeric(U'\u0663'));               // Arabic-Indic three
    EXPECT_FALSE(text::isValidUtf8("\xC3"));
    EXPECT_EQ(text::toUtf16("\xC3").size(), 1u);           // U+FFFD, not a crash
}

TEST(TextProperties, AlphabeticCoversLetterNumbersAndVowelSigns) {
    EXPECT_TRUE(corvel::text::isAlphabetic(U'é'));
    EXPECT_TRUE(corvel::text::isAlphabetic(0x2160)); // Roman numeral one: Nl, not a letter category
    EXPECT_FALSE(corvel::text::isLetter(0x2160));
    EXPECT_TRUE(corvel::text::isAlphabetic(0x093E)); // Devanagari vowel sign aa
    EXPECT_FALSE(corvel::text::isAlphabetic(U'1'));
    EXPECT_FALSE(corvel::text::isAlphabetic(U'-'));
}

TEST(TextCompare, LocalizedCaseInsensitiveCompareIgnoresCaseOnly) {
    using corvel::text::localizedCaseInsensitiveCompare;
    EXPECT_EQ(localizedCaseInsensitiveCompare("Apple", "apple", "en"), 0);
    EXPECT_LT(localizedCaseInsensitiveCompare("apple", "Banana", "en"), 0);
    EXPECT_GT(localizedCaseInsensitiveCompare("zebra", "Apple", "en"), 0);
    EXPECT_NE(localizedCaseInsensitiveCompare("resume", "résumé", "en"), 0);
    // Under the C locale the default is still a case-insensitive, alphabetical order.
    EXPECT_LT(localizedCaseInsensitiveCompare("apple", "Zed", "en_US_POSIX"), 0);
}

TEST(Text, CompatibilityNormalization) {
    EXPECT_EQ(text::nfkc("\xEF\xAC\x81le \xEF\xBC\xA1"), "file A"); // fi ligature, full-width A
    EXPECT_EQ(text::nfkd("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(text::nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");           // canonical forms keep it
}

namespace {

// Texts whose grapheme boundaries and UTF-16 widths are easy to get wrong locally: combining
// marks, a ZWJ emoji family, flags, CRLF, Hangul jamo, astral scalars, invalid bytes, and ASCII
// runs long enough for the eight-byte fast path.
const std::vector<std::string>& trickyTexts() {
    static const std::vector<std::string> texts = {
        "",
        "a",
        "plain ascii text that is longer than sixteen bytes",
        "e\xCC\x81\xCC\x81x cafe\xCC\x81",
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family",
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 flags",
        "line\r\nnext\r\n\r\n",
        "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8 hangul",
        "abcdefghijklmnop\xF0\x9F\x98\x80qrstuvwxyz0123456789\xC3\xA9",
        "bad \xFF\xFE bytes \xE2\x82 cut",
    };
    return texts;
}

} // namespace

TEST(Text, LocalBoundaryLookupsMatchSegmentingTheWholeText) {
    for (const auto& s : trickyTexts()) {
        const auto all = text::graphemeBoundaries(s);
        for (size_t byte = 0; byte <= s.size() + 1; ++byte) {
            size_t expected = 0;
            for (size_t b : all)
                if (b <= byte) expected = b;
            EXPECT_EQ(text::graphemeBoundaryAtOrBefore(s, byte), std::min(expected, s.size())) << s << " @" << byte;
        }
        const size_t graphemes = all.size() - 1;
        for (size_t count = 0; count <= graphemes + 2; ++count) {
            const size_t keep = std::min(count + 1, all.size());
            const std::vector<size_t> expected(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
            EXPECT_EQ(text::tailGraphemeBoundaries(s, count), expected) << s << " last " << count;
        }
    }
}

TEST(Text, Utf16ConversionsAgreeWithAFullConversion) {
    for (const auto& s : trickyTexts()) {
        const std::u16string wide = text::toUtf16(s);
        EXPECT_EQ(text::utf16Length(s), wide.size()) << s;
        // Every scalar start maps to the UTF-16 length of the text before it, and back.
        size_t i = 0;
        while (i < s.size()) {
            const size_t units = text::utf16Length(std::string_view(s).substr(0, i));
            EXPECT_EQ(text::utf16OffsetForByte(s, i), units) << s << " @" << i;
            EXPECT_EQ(text::byteOffsetForUtf16(s, static_cast<int64_t>(units)), i) << s << " @" << i;
            text::nextScalar(s, i);
        }
        EXPECT_EQ(text::byteOffsetForUtf16(s, static_cast<int64_t>(wide.size()) + 5), s.size());
        EXPECT_EQ(text::utf16OffsetForByte(s, s.size() + 5), wide.size());
    }
}

// The comparison looks only past the shared start, and agrees with counting both texts whole:
// a mark that joins the last character, flags paired across the cut, an emoji sequence that a
// joiner extends.
TEST(Text, CompareGraphemeCountsAgreesWithWholeCounts) {
    const std::string longStart(100000, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abcd"},
        {"abc", "abc"},
        {"e", "e\u0301"},
        {"caf\u00e9", "cafe\u0301"},
        {"\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA\U0001F1EB"},
        {"\U0001F1E9", "\U0001F1E9\U0001F1EA"},
        {"\U0001F469", "\U0001F469\u200D\U0001F4BB"},
        {"\r", "\r\n"},
        {"x\u00e9y", "x\u00e9"},
        {"", "a"},
        {"hello world", "help"},
    };
    for (const auto& [a, b] : cases) {
        for (const std::string& start : {std::string(), longStart, std::string("\u00fc\u00fc ")}) {
            const std::string x = start + a, y = start + b;
            const size_t cx = text::graphemeCount(x), cy = text::graphemeCount(y);
            const int expected = cx < cy ? -1 : (cx > cy ? 1 : 0);
            EXPECT_EQ(text::compareGraphemeCounts(x, y), expected) << a << " | " << b;
            EXPECT_EQ(text::compareGraphemeCounts(y, x), -expected) << a << " | " << b;
        }
    }
}
