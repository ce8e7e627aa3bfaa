#include "GraphemeWalk.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel::grapheme_walk {

char32_t firstScalar(std::string_view s) {
    if (s.empty()) return 0;
    size_t i = 0;
    return text::nextScalar(s, i);
}

char32_t lastScalarBefore(std::string_view s, size_t& byteOffset) {
    size_t start = byteOffset;
    if (start == 0) return 0;
    --start;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    byteOffset = start;
    size_t i = start;
    return text::nextScalar(s, i);
}

std::vector<std::string_view> splitAtLineFeeds(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

size_t lastLineFeed(std::string_view s, size_t before) {
    for (size_t i = std::min(before, s.size()); i > 0; --i)
        if (s[i - 1] == '\n' && (i == 1 || s[i - 2] != '\r')) return i - 1;
    return std::string_view::npos;
}

std::vector<Character> characters(std::string_view s) {
    std::vector<Character> out;
    auto b = text::graphemeBoundaries(s);
    out.reserve(b.size());
    for (size_t k = 1; k < b.size(); ++k) {
        std::string_view piece = s.substr(b[k - 1], b[k] - b[k - 1]);
        out.push_back({piece, firstScalar(piece)});
    }
    return out;
}

std::vector<size_t> tailBoundaries(std::string_view s, size_t count) {
    // Segmented from the end: a field without line feeds costs no more than a short one.
    return text::tailGraphemeBoundaries(s, count);
}

std::string_view headCharacters(std::string_view s, size_t count) {
    if (count >= s.size()) return s;
    size_t guessBytes = (count + 1) * 4 + 64;
    while (guessBytes < s.size()) {
        // A boundary depends only on what precedes it and on the next scalar, so all boundaries of
        // the head but its last two (the cut may split a scalar) are boundaries of the whole text.
        auto b = text::graphemeBoundaries(s.substr(0, guessBytes));
        if (b.size() >= count + 3) return s.substr(0, b[count]);
        guessBytes *= 2;
    }
    auto b = text::graphemeBoundaries(s);
    return count < b.size() ? s.substr(0, b[count]) : s;
}

} // namespace corvel::grapheme_walk
