// Unicode text helpers. Strings are UTF-8 std::string throughout the program; every count or
// offset here names its unit (bytes, utf16, scalars, graphemes). All Unicode work goes
// through this file, on ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::text {

// --- Encoding -------------------------------------------------------------------------------
bool isValidUtf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);
std::u32string toScalars(std::string_view s);
std::string fromScalars(std::u32string_view s);
std::string fromScalar(char32_t c);
// Decodes the scalar starting at byte `i` and advances `i` past it (U+FFFD for bad bytes).
char32_t nextScalar(std::string_view s, size_t& i);

// --- Counts and offsets -----------------------------------------------------------------------
size_t utf16Length(std::string_view s);
size_t scalarCount(std::string_view s);
size_t graphemeCount(std::string_view s);
// Byte offset of the given UTF-16 offset, clamped to [0, size]. An offset inside a scalar
// (between the halves of a surrogate pair) maps to the start of that scalar.
size_t byteOffsetForUtf16(std::string_view s, int64_t utf16Offset);
size_t utf16OffsetForByte(std::string_view s, size_t byteOffset);
// Byte offsets of every grapheme boundary, including 0 and s.size().
std::vector<size_t> graphemeBoundaries(std::string_view s);
bool isGraphemeBoundary(std::string_view s, size_t byteOffset);
// The grapheme boundary at or before byteOffset. Looks only at the text near the offset.
size_t graphemeBoundaryAtOrBefore(std::string_view s, size_t byteOffset);
// The last count + 1 grapheme boundaries of s (the boundaries of its last `count` graphemes),
// ascending; all of them, 0 first, when s has fewer graphemes. Segments from the end, so the
// cost follows `count`, not the length of s.
std::vector<size_t> tailGraphemeBoundaries(std::string_view s, size_t count);
std::vector<std::string> graphemes(std::string_view s);
// The sign of graphemeCount(a) - graphemeCount(b), segmenting only what follows the longest start
// the two share: a grown or shrunk copy of a long text costs what its change costs.
int compareGraphemeCounts(std::string_view a, std::string_view b);
// The first n graphemes, and the text after the first n graphemes.
std::string prefixGraphemes(std::string_view s, size_t n);
std::string dropGraphemes(std::string_view s, size_t n);
// Byte offset after the first n graphemes (clamped to s.size()).
size_t byteOffsetForGraphemes(std::string_view s, size_t n);

// --- Case, normalization, comparison -----------------------------------------------------------
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// First grapheme upper-cased, the rest unchanged.
std::string capitalizedFirst(std::string_view s);
// Full title-case mapping of one scalar ("ß" gives "Ss", "ǆ" gives "ǅ").
std::string titlecasedScalar(char32_t c);
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
// Compatibility forms (ligatures, full-width letters and the like folded to their plain letters).
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
// Equality under Unicode canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Folded form for comparisons that ignore case and/or diacritics.
std::string folded(std::string_view s, bool ignoreCase, bool ignoreDiacritics);
bool startsWithCanonical(std::string_view s, std::string_view prefix);
// <0, 0, >0: collation order in the given locale (the process default when null), ignoring case.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const char* locale = nullptr);

// --- Properties -------------------------------------------------------------------------------
bool isWhitespace(char32_t c);         // Unicode White_Space, including line breaks
bool isNewline(char32_t c);            // LF, VT, FF, CR, NEL, LS, PS
bool isNumeric(char32_t c);            // any Numeric_Type (not only ASCII digits)
bool isDigit(char32_t c);              // Numeric_Type Decimal or Digit ("٣", "²"; not "½")
bool isCased(char32_t c);              // Unicode Cased (has or takes case)
bool isLetter(char32_t c);
bool isAlphabetic(char32_t c);       // Unicode Alphabetic property (letters, letter numbers, vowel signs)
bool isAlphanumeric(char32_t c);
bool isPunctuation(char32_t c);
bool isUppercase(char32_t c);
bool isLowercase(char32_t c);
bool isEmojiPresentation(char32_t c);
// General category as its two-letter code ("Lu", "Nd", "So"; "Cn" when unassigned).
std::string_view generalCategory(char32_t c);
// The Unicode version that assigned `c` as {major, minor}; {0, 0} when unassigned.
std::pair<int, int> unicodeAge(char32_t c);
// The Unicode version of this library's character data, as {major, minor}.
std::pair<int, int> unicodeDataVersion();

// Trims Unicode white space and line breaks at both ends.
std::string trimmed(std::string_view s);
std::string_view trimmedView(std::string_view s);
bool containsOnly(std::string_view s, bool (*pred)(char32_t));

// --- Segmentation -----------------------------------------------------------------------------
// Byte offsets of word boundaries (ICU word break rules), including 0 and s.size().
std::vector<size_t> wordBoundaries(std::string_view s, const char* locale = "en");
// Sentences as [begin, end) byte ranges, per ICU sentence break rules.
std::vector<std::pair<size_t, size_t>> sentenceRanges(std::string_view s, const char* locale = "en");

// --- Small string utilities ---------------------------------------------------------------------
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

} // namespace corvel::text
