// ICU-backed implementation of the text helpers.
#include "Support/Text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/translit.h>

#include <memory>
#include <mutex>

namespace corvel::text {
namespace {

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Break iterators are expensive to create; keep one per thread and kind.
enum class BreakKind { grapheme, word, sentence };

std::unique_ptr<icu::BreakIterator> makeIterator(BreakKind kind, const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc(locale);
    std::unique_ptr<icu::BreakIterator> it;
    switch (kind) {
    case BreakKind::grapheme: it.reset(icu::BreakIterator::createCharacterInstance(loc, status)); break;
    case BreakKind::word: it.reset(icu::BreakIterator::createWordInstance(loc, status)); break;
    case BreakKind::sentence: it.reset(icu::BreakIterator::createSentenceInstance(loc, status)); break;
    }
    if (U_FAILURE(status)) return nullptr;
    return it;
}

icu::BreakIterator* graphemeIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = makeIterator(BreakKind::grapheme, "en");
    return it.get();
}

// Runs a break iterator over UTF-8 text without copying it, returning byte boundaries.
std::vector<size_t> boundariesUtf8(icu::BreakIterator* it, std::string_view s) {
    std::vector<size_t> out;
    out.push_back(0);
    if (s.empty() || it == nullptr) {
        if (!s.empty()) out.push_back(s.size());
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) {
        out.push_back(s.size());
        return out;
    }
    it->setText(ut, status);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
        out.push_back(static_cast<size_t>(b));
    }
    utext_close(ut);
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(status);
}
const icu::Normalizer2* nfdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFDInstance(status);
}
const icu::Normalizer2* nfkcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKCInstance(status);
}
const icu::Normalizer2* nfkdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKDInstance(status);
}

} // namespace

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t j = 0;
    while (j < n) {
        UChar32 c;
        U8_NEXT(p, j, n, c);
        if (c < 0) return false;
    }
    (void)i;
    return true;
}

char32_t nextScalar(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto j = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(p, j, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(j);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::u16string toUtf16(std::string_view s) {
    icu::UnicodeString u = toUnicode(s);
    return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

std::string fromUtf16(std::u16string_view s) {
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
    return toUtf8(u);
}

std::u32string toScalars(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) out.push_back(nextScalar(s, i));
    return out;
}

std::string fromScalar(char32_t c) {
    std::string out;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string fromScalars(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) out += fromScalar(c);
    return out;
}

namespace {

// The end of the run of ASCII bytes starting at `i`, eight bytes at a time: long fields are
// mostly ASCII, and their offsets are converted on every keystroke.
size_t asciiRunEnd(std::string_view s, size_t i) {
    const char* p = s.data();
    const size_t n = s.size();
    while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (const uint64_t high = word & 0x8080808080808080ull) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<size_t>(std::countr_zero(high) / 8);
            break;
        }
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

// One scalar at `i`: its byte length and UTF-16 width. Well-formed sequences are measured
// inline; anything else is decoded the way nextScalar (ICU) does, so ill-formed bytes count
// exactly as they do everywhere else.
[[gnu::always_inline]] inline void stepScalar(std::string_view s, size_t& i, int64_t& units) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned b0 = p[i];
    if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < n) {
        const unsigned b1 = p[i + 1], b2 = p[i + 2];
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b0 != 0xE0 || b1 >= 0xA0) && (b0 != 0xED || b1 <= 0x9F)) {
            i += 3;
            units += 1;
            return;
        }
    } else if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n) {
        if ((p[i + 1] & 0xC0) == 0x80) {
            i += 2;
            units += 1;
            return;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && i + 3 < n) {
        const unsigned b1 = p[i + 1];
        if ((b1 & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 && (p[i + 3] & 0xC0) == 0x80 &&
            (b0 != 0xF0 || b1 >= 0x90) && (b0 != 0xF4 || b1 <= 0x8F)) {
            i += 4;
            units += 2;
            return;
        }
    }
    units += nextScalar(s, i) >= 0x10000 ? 2 : 1;
}

} // namespace

size_t utf16Length(std::string_view s) {
    int64_t n = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            const size_t end = asciiRunEnd(s, i);
            n += static_cast<int64_t>(end - i);
            i = end;
        } else {
            stepScalar(s, i, n);
        }
    }
    return static_cast<size_t>(n);
}

size_t scalarCount(std::string_view s) {
    size_t n = 0;
    size_t i = 0;
    while (i < s.size()) {
        nextScalar(s, i);
        ++n;
    }
    return n;
}

size_t byteOffsetForUtf16(std::string_view s, int64_t utf16Offset) {
    if (utf16Offset <= 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    int64_t units = 0;
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            const size_t end = asciiRunEnd(s, i);
            const auto run = static_cast<int64_t>(end - i);
            if (units + run >= utf16Offset) return i + static_cast<size_t>(utf16Offset - units);
            units += run;
            i = end;
            continue;
        }
        // Runs of well-formed three-byte scalars (most of CJK text) in a tight loop: each is one
        // unit, and none but E0 and ED restrict their second byte.
        while (i + 2 < n && (p[i] & 0xF0) == 0xE0 && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
               (p[i] != 0xE0 || p[i + 1] >= 0xA0) && (p[i] != 0xED || p[i + 1] <= 0x9F)) {
            i += 3;
            if (++units == utf16Offset) return i;
        }
        if (i >= n || p[i] < 0x80) continue;
        const size_t start = i;
        int64_t after = units;
        stepScalar(s, i, after);
        if (after > utf16Offset) return start; // between the halves of a surrogate pair
        units = after;
        if (units == utf16Offset) return i;
    }
    return s.size();
}

size_t utf16OffsetForByte(std::string_view s, size_t byteOffset) {
    int64_t units = 0;
    size_t i = 0;
    const size_t limit = std::min(byteOffset, s.size());
    while (i < limit) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            const size_t end = std::min(asciiRunEnd(s, i), limit);
            units += static_cast<int64_t>(end - i);
            i = end;
        } else {
            stepScalar(s, i, units);
        }
    }
    return static_cast<size_t>(units);
}

std::vector<size_t> graphemeBoundaries(std::string_view s) { return boundariesUtf8(graphemeIterator(), s); }

bool isGraphemeBoundary(std::string_view s, size_t byteOffset) {
    if (byteOffset == 0 || byteOffset >= s.size()) return byteOffset <= s.size();
    return graphemeBoundaryAtOrBefore(s, byteOffset) == byteOffset;
}

size_t graphemeBoundaryAtOrBefore(std::string_view s, size_t byteOffset) {
    if (byteOffset >= s.size()) return s.size();
    if (byteOffset == 0) return 0;
    icu::BreakIterator* it = graphemeIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        if (ut) utext_close(ut);
        return 0;
    }
    // The iterator settles a boundary from the text around it (its rules back up to a safe
    // point), so this costs the same at any offset of any length of text.
    it->setText(ut, status);
    size_t result = 0;
    // Inside a scalar: from its start, as ICU reads the bytes (ill-formed ones included).
    auto offset = static_cast<int32_t>(byteOffset);
    U8_SET_CP_START(reinterpret_cast<const uint8_t*>(s.data()), 0, offset);
    if (it->isBoundary(offset)) {
        result = static_cast<size_t>(offset);
    } else {
        const int32_t before = it->preceding(offset);
        result = before == icu::BreakIterator::DONE ? 0 : static_cast<size_t>(before);
    }
    utext_close(ut);
    return result;
}

std::vector<size_t> tailGraphemeBoundaries(std::string_view s, size_t count) {
    if (s.empty()) return {0};
    icu::BreakIterator* it = graphemeIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        if (ut) utext_close(ut);
        return {0, s.size()};
    }
    it->setText(ut, status);
    std::vector<size_t> out{s.size()};
    it->last();
    while (out.size() < count + 1) {
        const int32_t b = it->previous();
        if (b == icu::BreakIterator::DONE) break;
        out.push_back(static_cast<size_t>(b));
    }
    utext_close(ut);
    if (out.back() != 0 && out.size() < count + 1) out.push_back(0);
    std::reverse(out.begin(), out.end());
    return out;
}

size_t graphemeCount(std::string_view s) { return s.empty() ? 0 : graphemeBoundaries(s).size() - 1; }

int compareGraphemeCounts(std::string_view a, std::string_view b) {
    const size_t common =
        static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<long>(std::min(a.size(), b.size())),
                                          b.begin())
                                .first -
                            a.begin());
    // Back to a boundary of both texts before they part. Every boundary before it is decided by
    // the shared bytes alone, so both texts hold the same number of characters up to it, and the
    // characters after it segment alone as they do in the whole text.
    size_t p = common;
    while (p > 0) {
        p = graphemeBoundaryAtOrBefore(a, p - 1);
        if (isGraphemeBoundary(b, p)) break;
    }
    const size_t x = graphemeCount(a.substr(p)), y = graphemeCount(b.substr(p));
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<std::string> graphemes(std::string_view s) {
    std::vector<std::string> out;
    auto b = graphemeBoundaries(s);
    for (size_t k = 1; k < b.size(); ++k) out.emplace_back(s.substr(b[k - 1], b[k] - b[k - 1]));
    return out;
}

size_t byteOffsetForGraphemes(std::string_view s, size_t n) {
    auto b = graphemeBoundaries(s);
    return n < b.size() ? b[n] : s.size();
}

std::string prefixGraphemes(std::string_view s, size_t n) { return std::string(s.substr(0, byteOffsetForGraphemes(s, n))); }

std::string dropGraphemes(std::string_view s, size_t n) { return std::string(s.substr(byteOffsetForGraphemes(s, n))); }

std::string lowercased(std::string_view s) {
    icu::UnicodeString u = toUnicode(s);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string uppercased(std::string_view s) {
    icu::UnicodeString u = toUnicode(s);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string titlecasedScalar(char32_t c) {
    icu::UnicodeString u(static_cast<UChar32>(c));
    // One scalar is one word: title-case it as it is, without moving to a later letter.
    u.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE);
    return toUtf8(u);
}

std::string capitalizedFirst(std::string_view s) {
    if (s.empty()) return {};
    size_t end = byteOffsetForGraphemes(s, 1);
    return uppercased(s.substr(0, end)) + std::string(s.substr(end));
}

std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfcNormalizer()->normalize(toUnicode(s), status);
    return U_FAILURE(status) ? std::string(s) : toUtf8(out);
}

std::string nfd(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfdNormalizer()->normalize(toUnicode(s), status);
    return U_FAILURE(status) ? std::string(s) : toUtf8(out);
}

std::string nfkc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfkcNormalizer()->normalize(toUnicode(s), status);
    return U_FAILURE(status) ? std::string(s) : toUtf8(out);
}

std::string nfkd(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfkdNormalizer()->normalize(toUnicode(s), status);
    return U_FAILURE(status) ? std::string(s) : toUtf8(out);
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfd(a) == nfd(b); }

bool startsWithCanonical(std::string_view s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) == prefix) {
        // Byte prefix: still must end on a grapheme boundary to count as a character prefix.
        return isGraphemeBoundary(s, prefix.size());
    }
    auto sg = graphemes(s);
    auto pg = graphemes(prefix);
    if (pg.size() > sg.size()) return false;
    for (size_t i = 0; i < pg.size(); ++i)
        if (!canonicallyEqual(sg[i], pg[i])) return false;
    return true;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const char* locale) {
    // Secondary strength: accents still count, case does not.
    thread_local std::unique_ptr<icu::Collator> cached;
    thread_local std::string cachedLocale = "\x01";
    std::string key = locale ? locale : "";
    if (!cached || key != cachedLocale) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale loc = locale ? icu::Locale(locale) : icu::Locale::getDefault();
        // The C/POSIX locale collates byte-wise (capitals first); no user picked that order.
        if (std::string_view(loc.getVariant()) == "POSIX") loc = icu::Locale::getRoot();
        cached.reset(icu::Collator::createInstance(loc, status));
        if (U_FAILURE(status)) cached.reset();
        if (cached) cached->setStrength(icu::Collator::SECONDARY);
        cachedLocale = key;
    }
    if (!cached) {
        std::string la = lowercased(a), lb = lowercased(b);
        return la < lb ? -1 : (la == lb ? 0 : 1);
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = cached->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return 0;
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

std::string folded(std::string_view s, bool ignoreCase, bool ignoreDiacritics) {
    std::string out(s);
    if (ignoreDiacritics) {
        std::u32string scalars = toScalars(nfd(out));
        std::u32string kept;
        kept.reserve(scalars.size());
        for (char32_t c : scalars) {
            auto cat = u_charType(static_cast<UChar32>(c));
            if (cat == U_NON_SPACING_MARK || cat == U_COMBINING_SPACING_MARK || cat == U_ENCLOSING_MARK) continue;
            kept.push_back(c);
        }
        out = nfc(fromScalars(kept));
    }
    if (ignoreCase) {
        icu::UnicodeString u = toUnicode(out);
        u.foldCase();
        out = toUtf8(u);
    }
    return out;
}

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isDigit(char32_t c) {
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}
bool isCased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool isAlphanumeric(char32_t c) { return isLetter(c) || isNumeric(c); }
bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }
bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
std::string_view generalCategory(char32_t c) {
    static constexpr std::string_view kNames[U_CHAR_CATEGORY_COUNT] = {
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
        "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    const auto type = u_charType(static_cast<UChar32>(c));
    return type >= 0 && type < U_CHAR_CATEGORY_COUNT ? kNames[type] : "Cn";
}
std::pair<int, int> unicodeAge(char32_t c) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    return {age[0], age[1]};
}
std::pair<int, int> unicodeDataVersion() {
    UVersionInfo version;
    u_getUnicodeVersion(version);
    return {version[0], version[1]};
}
bool isEmojiPresentation(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

std::string_view trimmedView(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t i = begin;
        if (!isWhitespace(nextScalar(s, i))) break;
        begin = i;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        size_t i = start;
        if (!isWhitespace(nextScalar(s, i))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string trimmed(std::string_view s) { return std::string(trimmedView(s)); }

bool containsOnly(std::string_view s, bool (*pred)(char32_t)) {
    size_t i = 0;
    while (i < s.size())
        if (!pred(nextScalar(s, i))) return false;
    return true;
}

std::vector<size_t> wordBoundaries(std::string_view s, const char* locale) {
    auto it = makeIterator(BreakKind::word, locale);
    return boundariesUtf8(it.get(), s);
}

std::vector<std::pair<size_t, size_t>> sentenceRanges(std::string_view s, const char* locale) {
    auto it = makeIterator(BreakKind::sentence, locale);
    auto b = boundariesUtf8(it.get(), s);
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t k = 1; k < b.size(); ++k) out.emplace_back(b[k - 1], b[k]);
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

} // namespace corvel::text
