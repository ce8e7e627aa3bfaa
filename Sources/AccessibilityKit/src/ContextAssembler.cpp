// The rules that turn raw on-screen texts around the focused field into the surrounding context:
// which blocks belong to the conversation, which lines are interface clutter, and where to cut.
#include "AccessibilityKit/ContextAssembler.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <set>

namespace corvel::ContextAssembler {
namespace {

constexpr size_t minimumPreviewHeadGraphemes = 15;
constexpr size_t maximumSenderGraphemes = 40;

bool isBlank(char32_t c) {
    return text::isWhitespace(c) && !text::isNewline(c);
}

// Trims spaces and tabs (white space other than line breaks) at both ends.
std::string trimmedOfBlanks(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t next = begin;
        if (!isBlank(text::nextScalar(s, next))) break;
        begin = next;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        size_t probe = start;
        if (!isBlank(text::nextScalar(s, probe))) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool hasLetter(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (text::isLetter(text::nextScalar(s, i))) return true;
    return false;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    return text::lowercased(haystack).find(text::lowercased(needle)) != std::string::npos;
}

std::string headBefore(std::string_view line, std::string_view mark) {
    size_t at = line.find(mark);
    if (at == std::string_view::npos) return {};
    return text::trimmed(line.substr(0, at));
}

size_t clampedBudget(int maxChars) {
    return maxChars < 0 ? 0 : static_cast<size_t>(maxChars);
}

} // namespace

std::optional<std::string> trailingBySender(std::string_view line) {
    size_t at = line.rfind(" by ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string name = trimmedOfBlanks(line.substr(at + 4));
    if (name.empty() || text::graphemeCount(name) > maximumSenderGraphemes) return std::nullopt;
    if (name.find_first_of(".!?") != std::string::npos) return std::nullopt;
    return name;
}

std::optional<std::string> truncatedHead(std::string_view line) {
    std::string head = headBefore(line, "\u2026");
    if (head.empty()) head = headBefore(line, "...");
    if (head.empty()) return std::nullopt;
    return head;
}

std::vector<std::string> removingTruncatedPreviews(const std::vector<std::string>& lines) {
    std::set<std::string, std::less<>> all;
    for (const auto& l : lines)
        all.insert(text::trimmed(l));
    std::vector<std::string> lowered;
    lowered.reserve(lines.size());
    for (const auto& l : lines)
        lowered.push_back(text::lowercased(l));

    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (auto sender = trailingBySender(line); sender && all.count(*sender)) continue;
        if (auto head = truncatedHead(line);
            head && text::graphemeCount(*head) >= minimumPreviewHeadGraphemes) {
            std::string lowerHead = text::lowercased(*head);
            bool fullFollows =
                std::any_of(lowered.begin() + static_cast<std::ptrdiff_t>(i) + 1, lowered.end(),
                            [&](const std::string& later) { return text::startsWith(later, lowerHead); });
            if (fullFollows) continue;
        }
        kept.push_back(line);
    }
    return kept;
}

bool isBareClockTime(std::string_view input) {
    std::string s = text::lowercased(input);
    for (std::string_view suffix : {"am", "pm", "a.m.", "p.m."}) {
        if (text::endsWith(s, suffix)) {
            s = text::trimmed(std::string_view(s).substr(0, s.size() - suffix.size()));
            break;
        }
    }
    std::vector<std::string> parts = text::split(s, ':');
    if (parts.size() != 2 && parts.size() != 3) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
        return !p.empty() && text::containsOnly(p, &text::isNumeric);
    });
}

bool isChromeNoise(std::string_view line) {
    std::string t = text::trimmed(line);
    if (t.empty() || !hasLetter(t)) return true;
    return isBareClockTime(t);
}

std::string keepingHead(std::string_view s, int maxChars) {
    std::string head = text::prefixGraphemes(s, clampedBudget(maxChars));
    size_t lastNewline = head.rfind('\n');
    if (lastNewline != std::string::npos && lastNewline > 0) return head.substr(0, lastNewline);
    return head;
}

std::string keepingTail(std::string_view s, int maxChars) {
    size_t total = text::graphemeCount(s);
    size_t budget = clampedBudget(maxChars);
    std::string tail = total > budget ? text::dropGraphemes(s, total - budget) : std::string(s);
    size_t firstNewline = tail.find('\n');
    if (firstNewline != std::string::npos && firstNewline + 1 < tail.size())
        return tail.substr(firstNewline + 1);
    return tail;
}

std::optional<std::string> assemble(const std::vector<RawBlock>& blocks, bool containerIsFocused,
                                    const Config& config) {
    // 1. The candidate texts.
    std::vector<std::string_view> candidates;
    if (containerIsFocused) {
        auto start = std::find_if(blocks.begin(), blocks.end(), [&](const RawBlock& b) {
            return std::any_of(config.quoteMarkers.begin(), config.quoteMarkers.end(),
                               [&](const std::string& m) { return containsIgnoringCase(b.text, m); });
        });
        if (start == blocks.end()) return std::nullopt;
        for (auto it = start; it != blocks.end(); ++it)
            candidates.push_back(it->text);
    } else {
        // The field's own text (and copies of it shown elsewhere, such as a draft preview) is
        // what the user is writing, not context.
        std::set<std::string, std::less<>> own;
        for (const auto& b : blocks)
            if (b.insideFocusedField)
                if (std::string t = text::trimmed(b.text); !t.empty()) own.insert(std::move(t));
        for (const auto& b : blocks)
            if (!b.insideFocusedField && !own.count(text::trimmed(b.text))) candidates.push_back(b.text);
    }

    // 2. Trim, drop empties and neighbouring repeats.
    std::vector<std::string> lines;
    for (std::string_view c : candidates) {
        std::string t = text::trimmed(c);
        if (t.empty() || (!lines.empty() && lines.back() == t)) continue;
        lines.push_back(std::move(t));
    }
    // 3, 4. Previews and chrome.
    lines = removingTruncatedPreviews(lines);
    std::erase_if(lines, [](const std::string& l) { return isChromeNoise(l); });
    if (lines.empty()) return std::nullopt;

    // 6, 7. Join and cut: a quoted message keeps its beginning, a conversation its latest end.
    std::string joined = text::join(lines, "\n");
    if (text::graphemeCount(joined) <= clampedBudget(config.maxChars)) return joined;
    return containerIsFocused ? keepingHead(joined, config.maxChars) : keepingTail(joined, config.maxChars);
}

} // namespace corvel::ContextAssembler
