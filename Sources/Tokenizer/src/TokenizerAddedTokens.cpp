// Added-token matching.
#include "TokenizerAddedTokens.hpp"

#include "Support/Text.hpp"

namespace corvel::lm::detail {

void AddedTokenMatcher::add(std::string_view content, int32_t index) {
    if (content.empty()) return;
    int32_t node = -1;
    for (char ch : content) {
        uint8_t c = static_cast<uint8_t>(ch);
        int32_t child = -1;
        if (node < 0) {
            child = root_[c];
        } else {
            for (auto [b, n] : nodes_[static_cast<size_t>(node)].children)
                if (b == c) child = n;
        }
        if (child < 0) {
            child = static_cast<int32_t>(nodes_.size());
            nodes_.emplace_back();
            if (node < 0)
                root_[c] = child;
            else
                nodes_[static_cast<size_t>(node)].children.emplace_back(c, child);
        }
        node = child;
    }
    nodes_[static_cast<size_t>(node)].token = index;
}

bool AddedTokenMatcher::find(std::string_view text, size_t from, size_t& begin, size_t& end,
                             int32_t& index) const {
    for (size_t start = from; start < text.size(); ++start) {
        int32_t node = root_[static_cast<uint8_t>(text[start])];
        if (node < 0) continue;
        int32_t best = -1;
        size_t bestEnd = 0;
        size_t i = start + 1;
        for (;;) {
            const Node& n = nodes_[static_cast<size_t>(node)];
            if (n.token >= 0) best = n.token, bestEnd = i;
            if (i >= text.size()) break;
            int32_t next = -1;
            for (auto [b, child] : n.children)
                if (b == static_cast<uint8_t>(text[i])) next = child;
            if (next < 0) break;
            node = next;
            ++i;
        }
        if (best >= 0) {
            begin = start;
            end = bestEnd;
            index = best;
            return true;
        }
    }
    return false;
}

namespace {

char32_t lastScalar(std::string_view s, size_t end, size_t& start) {
    start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
        --start;
    size_t i = start;
    return text::nextScalar(s, i);
}

} // namespace

void AddedTokenMatcher::split(std::string_view text, const std::vector<AddedToken>& tokens,
                              std::vector<TextSegment>& out) const {
    size_t done = 0; // end of what is already in `out`
    size_t searchFrom = 0;
    size_t begin = 0, end = 0;
    int32_t index = -1;
    while (!empty() && find(text, searchFrom, begin, end, index)) {
        searchFrom = end;
        const AddedToken& token = tokens[static_cast<size_t>(index)];
        if (token.singleWord) {
            size_t s = 0;
            bool wordBefore = begin > 0 && text::isAlphanumeric(lastScalar(text, begin, s));
            size_t i = end;
            bool wordAfter = end < text.size() && text::isAlphanumeric(text::nextScalar(text, i));
            if (wordBefore || wordAfter) continue;
        }
        if (token.lstrip) {
            size_t b = begin;
            while (b > done) {
                size_t s = 0;
                if (!text::isWhitespace(lastScalar(text, b, s))) break;
                b = s;
            }
            begin = b;
        }
        if (token.rstrip) {
            while (end < text.size()) {
                size_t i = end;
                if (!text::isWhitespace(text::nextScalar(text, i))) break;
                end = i;
            }
            searchFrom = end;
        }
        if (begin > done) out.push_back({done, begin, -1});
        out.push_back({begin, end, index});
        done = end;
    }
    if (done < text.size()) out.push_back({done, text.size(), -1});
}

} // namespace corvel::lm::detail
