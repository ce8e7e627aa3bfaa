// Pure rules of the prediction pass.
#include "PassRules.hpp"

#include "Support/Text.hpp"

#include <vector>

namespace corvel::PassRules {

bool isTooEarlyToPredict(std::string_view s) {
    std::vector<std::string> chars = text::graphemes(s);
    size_t i = chars.size();
    while (i > 0 && (chars[i - 1] == " " || chars[i - 1] == "\t")) --i;
    if (i == 0) return true;
    const std::string& c = chars[i - 1];
    return c == "." || c == "!" || c == "?" || c == "\n";
}

bool sentenceIsFinished(std::string_view s) {
    std::string t = text::trimmed(s);
    if (t.empty()) return false;
    const char last = t.back();
    return last == '.' || last == '!' || last == '?';
}

std::optional<std::string> displayablePrediction(std::string_view s) {
    for (const std::string& g : text::graphemes(s)) {
        size_t i = 0;
        if (text::isNumeric(text::nextScalar(g, i))) return std::nullopt;
    }
    return std::string(s);
}

std::string openingSentence(std::string_view s) {
    const size_t cut = s.find_last_of(".!?\n");
    return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

std::optional<std::string> soleOpeningWord(std::string_view s) {
    std::string opening = openingSentence(s);
    std::vector<std::string> pieces;
    std::string current;
    for (char c : opening) {
        if (c == ' ' || c == '\t') {
            if (!current.empty()) pieces.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(current);
    if (pieces.size() != 1) return std::nullopt;
    return pieces.front();
}

} // namespace corvel::PassRules
