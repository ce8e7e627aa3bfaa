#include "Prediction/OpaqueToken.hpp"

#include "GraphemeWalk.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace corvel::OpaqueToken {
namespace {

using grapheme_walk::Character;

bool isSpace(const Character& c) {
    return text::isWhitespace(c.first);
}

// The run of non-white-space characters around [lower, upper), or nothing when it would
// exceed the length limit.
std::optional<std::string_view> enclosingToken(const std::vector<Character>& chars, size_t lower,
                                               size_t upper, std::string_view text) {
    size_t counted = upper - lower;
    while (lower > 0 && !isSpace(chars[lower - 1])) {
        if (counted >= tokenLengthLimit) return std::nullopt;
        --lower;
        ++counted;
    }
    while (upper < chars.size() && !isSpace(chars[upper])) {
        if (counted >= tokenLengthLimit) return std::nullopt;
        ++upper;
        ++counted;
    }
    if (lower == upper) return std::string_view{};
    const char* begin = chars[lower].text.data();
    const char* end = chars[upper - 1].text.data() + chars[upper - 1].text.size();
    return text.substr(static_cast<size_t>(begin - text.data()), static_cast<size_t>(end - begin));
}

bool insideAt(const std::vector<Character>& chars, size_t lower, size_t upper, std::string_view text) {
    auto token = enclosingToken(chars, lower, upper, text);
    return !token || isOpaque(*token);
}

} // namespace

bool isOpaque(std::string_view token) {
    if (token.empty()) return false;
    if (token.find("://") != std::string_view::npos) return true;
    for (std::string_view prefix : pathPrefixes)
        if (text::startsWith(token, prefix)) return true;

    const auto chars = grapheme_walk::characters(token);
    for (size_t i = 1; i < chars.size(); ++i) {
        if (!text::isLetter(chars[i - 1].first) && !text::isNumeric(chars[i - 1].first)) continue;
        const Character& c = chars[i];
        if (c.is("@") || c.is("/")) return true;
        if (c.is(".") && i + 1 < chars.size() && text::isLetter(chars[i + 1].first)) return true;
    }
    return false;
}

bool caretIsInside(std::string_view textBeforeCaret) {
    // Only the text from the last white space on can belong to the token before the caret, and
    // a run longer than the limit counts as inside without being looked at: walk back no
    // further than needed to tell, so a long blob costs what the limit costs.
    size_t start = textBeforeCaret.size();
    size_t scalars = 0, budget = 4 * (tokenLengthLimit + 2);
    while (start > 0) {
        size_t at = start;
        if (text::isWhitespace(grapheme_walk::lastScalarBefore(textBeforeCaret, at))) break;
        start = at;
        if (++scalars == budget) {
            // More characters than the limit, even if the cut split the first one: too long.
            if (grapheme_walk::characters(textBeforeCaret.substr(start)).size() > tokenLengthLimit + 1) return true;
            budget *= 2;
        }
    }
    std::string_view tail = textBeforeCaret.substr(start);
    const auto chars = grapheme_walk::characters(tail);
    return insideAt(chars, chars.size(), chars.size(), tail);
}

bool isInside(size_t fromCharacter, size_t toCharacter, std::string_view text) {
    const auto chars = grapheme_walk::characters(text);
    size_t upper = std::min(toCharacter, chars.size());
    size_t lower = std::min(fromCharacter, upper);
    return insideAt(chars, lower, upper, text);
}

} // namespace corvel::OpaqueToken
