// The small rules that gate suggestions on the text before the caret.
#include "Spelling/SuggestionTiers.hpp"

#include "Prediction/OpaqueToken.hpp"
#include "Support/Text.hpp"

#include <vector>

namespace corvel::SuggestionTiers {

namespace {

// The last grapheme of s[0, end), where end is a grapheme boundary; segments only near the end,
// so a field of any length costs the same.
std::string_view graphemeBefore(std::string_view s, size_t end) {
    const size_t start = text::graphemeBoundaryAtOrBefore(s, end - 1);
    return s.substr(start, end - start);
}

} // namespace

bool isTooEarlyToPredict(std::string_view textBefore) {
    size_t end = textBefore.size();
    // Only the plain space and the tab are walked over: a non-breaking space after a full stop
    // already counts as text.
    std::string_view last;
    while (end > 0) {
        last = graphemeBefore(textBefore, end);
        if (last != " " && last != "\t") break;
        end -= last.size();
    }
    if (end == 0) return true;
    return last == "." || last == "!" || last == "?" || last == "\n";
}

bool sentenceIsFinished(std::string_view textBefore) {
    std::string_view trimmed = text::trimmedView(textBefore);
    if (trimmed.empty()) return false;
    const std::string_view last = graphemeBefore(trimmed, trimmed.size());
    return last == "." || last == "!" || last == "?";
}

bool caretIsInsideAddress(std::string_view textBefore) {
    return OpaqueToken::caretIsInside(textBefore);
}

std::optional<std::string> displayablePrediction(std::string_view prediction) {
    for (const auto& character : text::graphemes(prediction)) {
        size_t i = 0;
        if (text::isNumeric(text::nextScalar(character, i))) return std::nullopt;
    }
    return std::string(prediction);
}

std::optional<std::string> soleOpeningWord(std::string_view textBefore) {
    size_t cut = textBefore.find_last_of(".!?\n");
    std::string_view opening = cut == std::string_view::npos ? textBefore : textBefore.substr(cut + 1);
    std::optional<std::string> word;
    size_t i = 0;
    while (i < opening.size()) {
        while (i < opening.size() && (opening[i] == ' ' || opening[i] == '\t'))
            ++i;
        if (i == opening.size()) break;
        size_t end = opening.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = opening.size();
        if (word) return std::nullopt; // a second word
        word = std::string(opening.substr(i, end - i));
        i = end;
    }
    return word;
}

} // namespace corvel::SuggestionTiers
