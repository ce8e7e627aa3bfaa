// Keyboard geometry and the edit distances built on it.
#include "KeyboardDistance.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace corvel {

namespace {

struct Rows {
    std::array<std::u32string, 3> rows;
};

const Rows& rowsFor(Layout layout) {
    static const Rows qwerty{{U"qwertyuiop", U"asdfghjkl", U"zxcvbnm"}};
    static const Rows qwertz{{U"qwertzuiop\u00fc", U"asdfghjkl\u00f6\u00e4", U"yxcvbnm"}};
    static const Rows azerty{{U"azertyuiop", U"qsdfghjklm", U"wxcvbn"}};
    switch (layout) {
    case Layout::qwertz:
        return qwertz;
    case Layout::azerty:
        return azerty;
    default:
        return qwerty;
    }
}

// Each row starts a little further right than the one above.
constexpr std::array<double, 3> rowOffsets{0.0, 0.3, 0.8};

bool position(char32_t c, Layout layout, double& x, int& row) {
    const Rows& r = rowsFor(layout);
    for (int i = 0; i < 3; ++i) {
        size_t col = r.rows[static_cast<size_t>(i)].find(c);
        if (col != std::u32string::npos) {
            x = static_cast<double>(col) + rowOffsets[static_cast<size_t>(i)];
            row = i;
            return true;
        }
    }
    return false;
}

// The letter without its marks ("é" -> "e"), or the letter itself.
char32_t baseLetter(char32_t c) {
    if (c < 0x80) return c;
    std::u32string folded = text::toScalars(text::folded(text::fromScalar(c), false, true));
    return folded.size() == 1 ? folded.front() : c;
}

// A neighbouring key struck instead of the right one: the commonest slip, yet two of them must
// not cost less than one letter left out.
constexpr double neighbourKeyCost = 0.75;

constexpr double transliterationCost = 0.3;

bool isTransliteration(char32_t first, char32_t second, char32_t letter) {
    switch (letter) {
    case U'\u00df':
        return first == U's' && second == U's';
    case U'\u00e4':
        return first == U'a' && second == U'e';
    case U'\u00f6':
        return first == U'o' && second == U'e';
    case U'\u00fc':
        return first == U'u' && second == U'e';
    default:
        return false;
    }
}

} // namespace

Layout layoutFor(std::string_view baseCode) {
    if (baseCode == "de" || baseCode == "cs" || baseCode == "hu" || baseCode == "sk" || baseCode == "sl" ||
        baseCode == "hr")
        return Layout::qwertz;
    if (baseCode == "fr") return Layout::azerty;
    return Layout::qwerty;
}

bool areNeighbourKeys(char32_t a, char32_t b, Layout layout) {
    double xa = 0, xb = 0;
    int ra = 0, rb = 0;
    if (a == b || !position(a, layout, xa, ra) || !position(b, layout, xb, rb)) return false;
    if (ra == rb) return std::abs(xa - xb) <= 1.01;
    return std::abs(ra - rb) == 1 && std::abs(xa - xb) <= 0.85;
}

bool withinTwoEdits(const std::u32string& a, const std::u32string& b) {
    const size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > 2) return false;
    constexpr int cap = 3;
    // Three rolling rows of the alignment table, capped at 3.
    std::vector<int> prev2(m + 1, cap), prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j)
        prev[j] = std::min<int>(static_cast<int>(j), cap);
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = std::min<int>(static_cast<int>(i), cap);
        int rowMin = cur[0];
        for (size_t j = 1; j <= m; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, prev2[j - 2] + 1);
            cur[j] = std::min(v, cap);
            rowMin = std::min(rowMin, cur[j]);
        }
        if (rowMin > 2) return false;
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    return prev[m] <= 2;
}

double weightedEditDistance(const std::u32string& typed, const std::u32string& candidate, Layout layout) {
    const size_t n = typed.size(), m = candidate.size();
    std::vector<std::vector<double>> d(n + 1, std::vector<double>(m + 1, 0));
    // An extra letter typed: cheap when it repeats a neighbour (a doubled key) or sits next to
    // one on the keyboard (the finger brushed it).
    auto deletion = [&](size_t i) { // typed[i-1] is extra
        char32_t c = typed[i - 1];
        bool repeats = i >= 2 && typed[i - 2] == c;
        if (repeats) return 0.5;
        bool brushed = (i >= 2 && areNeighbourKeys(typed[i - 2], c, layout)) ||
                       (i < n && areNeighbourKeys(typed[i], c, layout));
        return brushed ? 0.8 : 1.0;
    };
    // A letter left out: cheap when it is the second of a double letter.
    auto insertion = [&](size_t j) { // candidate[j-1] is missing
        char32_t c = candidate[j - 1];
        bool doubled = j >= 2 && candidate[j - 2] == c;
        return doubled ? 0.5 : 1.0;
    };
    auto substitution = [&](char32_t a, char32_t b) {
        if (a == b) return 0.0;
        if (baseLetter(a) == baseLetter(b)) return 0.3;
        if (areNeighbourKeys(a, b, layout)) return neighbourKeyCost;
        return 1.0;
    };
    for (size_t i = 1; i <= n; ++i)
        d[i][0] = d[i - 1][0] + deletion(i);
    for (size_t j = 1; j <= m; ++j)
        d[0][j] = d[0][j - 1] + insertion(j);
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            double v = std::min({d[i - 1][j] + deletion(i), d[i][j - 1] + insertion(j),
                                 d[i - 1][j - 1] + substitution(typed[i - 1], candidate[j - 1])});
            if (i > 1 && j > 1 && typed[i - 1] == candidate[j - 2] && typed[i - 2] == candidate[j - 1] &&
                typed[i - 1] != typed[i - 2])
                v = std::min(v, d[i - 2][j - 2] + 0.6);
            // A letter typed the way keyboards without it spell it ("ss" for "ß", "ae" for "ä").
            if (i > 1 && isTransliteration(typed[i - 2], typed[i - 1], candidate[j - 1]))
                v = std::min(v, d[i - 2][j - 1] + transliterationCost);
            d[i][j] = v;
        }
    return d[n][m];
}

} // namespace corvel
