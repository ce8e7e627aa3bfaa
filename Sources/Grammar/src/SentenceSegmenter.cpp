// Sentence breaks are entirely ICU's decision; this adds the UTF-16 ranges and skips blanks.
#include "Grammar/SentenceSegmenter.hpp"

#include "Support/Text.hpp"

namespace corvel::SentenceSegmenter {

std::vector<Sentence> sentences(std::string_view s) {
    std::vector<Sentence> out;
    if (s.empty()) return out;
    size_t lastByte = 0;
    int64_t lastUnits = 0;
    for (const auto& [from, to] : text::sentenceRanges(s)) {
        // Ranges come in order, so the unit offset is carried forward instead of recounted.
        const int64_t start =
            lastUnits + static_cast<int64_t>(text::utf16Length(s.substr(lastByte, from - lastByte)));
        const std::string_view piece = s.substr(from, to - from);
        const int64_t length = static_cast<int64_t>(text::utf16Length(piece));
        lastByte = to;
        lastUnits = start + length;
        if (text::trimmedView(piece).empty()) continue;
        out.push_back({std::string(piece), {start, length}});
    }
    return out;
}

} // namespace corvel::SentenceSegmenter
