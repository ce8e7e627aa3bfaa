// Word alignment by a longest-common-subsequence table, and the runs of differing words turned
// into fixes.
#include "Grammar/WordDiff.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel::WordDiff {

namespace {

struct Tok {
    std::string text;
    std::string key; // NFC form, so canonically equivalent spellings compare equal
    int64_t loc = 0;
    int64_t len = 0;
    int64_t end() const { return loc + len; }
};

struct Op {
    enum class Kind { equal, del, ins };
    Kind kind;
    size_t a = 0; // index in the original (equal, del)
    size_t b = 0; // index in the corrected text (equal, ins)
};

bool isWhitespaceGrapheme(std::string_view g) {
    size_t i = 0;
    return !g.empty() && text::isWhitespace(text::nextScalar(g, i));
}

std::vector<Tok> tokenize(std::string_view s) {
    std::vector<Tok> out;
    int64_t pos = 0;
    std::string word;
    int64_t start = 0;
    auto emit = [&] {
        if (word.empty()) return;
        out.push_back({word, text::nfc(word), start, pos - start});
        word.clear();
    };
    for (const auto& g : text::graphemes(s)) {
        if (isWhitespaceGrapheme(g)) {
            emit();
        } else {
            if (word.empty()) start = pos;
            word += g;
        }
        pos += static_cast<int64_t>(text::utf16Length(g));
    }
    emit();
    return out;
}

std::vector<Op> align(const std::vector<Tok>& a, const std::vector<Tok>& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> cell(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            cell[i][j] =
                a[i].key == b[j].key ? cell[i + 1][j + 1] + 1 : std::max(cell[i + 1][j], cell[i][j + 1]);
    std::vector<Op> ops;
    size_t i = 0, j = 0;
    while (i < n) {
        if (j >= m) {
            for (; i < n; ++i)
                ops.push_back({Op::Kind::del, i, 0});
            break;
        }
        if (a[i].key == b[j].key) {
            ops.push_back({Op::Kind::equal, i, j});
            ++i;
            ++j;
        } else if (cell[i + 1][j] < cell[i][j + 1]) {
            ops.push_back({Op::Kind::ins, 0, j});
            ++j;
        } else {
            ops.push_back({Op::Kind::del, i, 0});
            ++i;
        }
    }
    for (; j < m; ++j)
        ops.push_back({Op::Kind::ins, 0, j});
    return ops;
}

std::string slice(std::string_view s, int64_t loc, int64_t len) {
    const size_t from = text::byteOffsetForUtf16(s, loc);
    const size_t to = text::byteOffsetForUtf16(s, loc + len);
    return std::string(s.substr(from, to - from));
}

} // namespace

int64_t whitespaceRun(std::string_view s, int64_t utf16Offset) {
    size_t i = text::byteOffsetForUtf16(s, utf16Offset);
    int64_t count = 0;
    while (i < s.size()) {
        char32_t c = text::nextScalar(s, i);
        if (!text::isWhitespace(c) || text::isNewline(c)) break;
        ++count; // every space separator and the tab are in the Basic Multilingual Plane
    }
    return count;
}

EditKind classify(std::string_view original, std::string_view replacement) {
    static const std::u32string marks = U".,;:!?'\u2019\"()\u2014-";
    auto hasMark = [](std::string_view s) {
        for (char32_t c : text::toScalars(s))
            if (marks.find(c) != std::u32string::npos) return true;
        return false;
    };
    if (hasMark(original) || hasMark(replacement)) return EditKind::punctuation;
    auto pieces = [](std::string_view s) {
        size_t n = 0;
        for (const auto& p : text::split(s, ' '))
            if (!p.empty()) ++n;
        return n;
    };
    if (pieces(original) == 1 && pieces(replacement) == 1) return EditKind::spelling;
    return EditKind::grammar;
}

std::vector<GrammarEdit> edits(std::string_view original, std::string_view corrected) {
    const auto a = tokenize(original);
    const auto b = tokenize(corrected);
    const auto ops = align(a, b);
    std::vector<GrammarEdit> out;
    int64_t previousEnd = 0;
    std::vector<size_t> dels, inss;

    auto flush = [&] {
        if (dels.empty() && inss.empty()) return;
        std::vector<std::string> words;
        for (size_t j : inss)
            words.push_back(b[j].text);
        const std::string joined = text::join(words, " ");
        if (!dels.empty() && !inss.empty()) {
            const int64_t loc = a[dels.front()].loc;
            const int64_t len = a[dels.back()].end() - loc;
            std::string orig = slice(original, loc, len);
            out.push_back({{loc, len}, orig, joined, classify(orig, joined)});
        } else if (dels.size() == 1) {
            const Tok& w = a[dels.front()];
            int64_t loc = w.loc;
            int64_t len = w.len;
            const int64_t run = whitespaceRun(original, w.end());
            if (run > 0) {
                len += run;
            } else if (previousEnd < w.loc) {
                loc = previousEnd;
                len = w.end() - previousEnd;
            }
            std::string orig = slice(original, loc, len);
            out.push_back({{loc, len}, orig, "", classify(orig, "")});
        } else if (dels.empty()) {
            if (previousEnd != 0)
                out.push_back({{previousEnd, 0}, "", " " + joined, classify("", joined)});
            else
                out.push_back({{0, 0}, "", joined + " ", classify("", joined)});
        }
        // Two or more deleted words with nothing inserted: not offered.
        dels.clear();
        inss.clear();
    };

    for (const Op& op : ops) {
        switch (op.kind) {
        case Op::Kind::equal:
            flush();
            previousEnd = a[op.a].end();
            break;
        case Op::Kind::del:
            dels.push_back(op.a);
            break;
        case Op::Kind::ins:
            inss.push_back(op.b);
            break;
        }
    }
    flush();
    return out;
}

} // namespace corvel::WordDiff
