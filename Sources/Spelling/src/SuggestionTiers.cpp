// The small rules that gate suggestions on the text before the caret.
#include "Spelling/SuggestionTiers.hpp"

#include "Prediction/OpaqueToken.hpp"
#include "Support/Text.hpp"

#include <vector>

namespace corvel::SuggestionTiers {

bool isTooEarlyToPredict(std::string_view textBefore) {
    std::vector<std::string> chars = text::graphemes(textBefore);
    size_t i = chars.size();
    // Only the plain space and the tab are walked over: a non-breaking space after a full stop
    // already counts as text.
    while (i > 0 && (chars[i - 1] == " " || chars[i - 1] == "\t"))
        --i;
    if (i == 0) return true;
    const std::string& last = chars[i - 1];
    return last == "." || last == "!" || last == "?" || last == "\n";
}

bool sentenceIsFinished(std::string_view textBefore) {
    std::string trimmed = text::trimmed(textBefore);
    if (trimmed.empty()) return false;
    std::vector<std::string> chars = text::graphemes(trimmed);
    const std::string& last = chars.back();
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
