#include "CoreModel/Suggestion.hpp"

#include "Support/Text.hpp"

namespace corvel {
namespace {

bool isTerminalMark(const std::string& g) { return g == "." || g == "!" || g == "?"; }

bool onlySpacesAndLineFeeds(const std::vector<std::string>& gs, size_t from) {
    for (size_t i = from; i < gs.size(); ++i)
        if (gs[i] != " " && gs[i] != "\n") return false;
    return true;
}

// Returns the next word and the number of characters consumed (including skipped line feeds).
std::pair<std::string, size_t> scanNextWord(const std::vector<std::string>& gs) {
    std::string result;
    bool tookWordChar = false;
    for (size_t i = 0; i < gs.size(); ++i) {
        const std::string& g = gs[i];
        if (g == " ") {
            if (tookWordChar) return {result, i};
            result += g;
        } else if (g == "\n") {
            if (tookWordChar) return {result, i};
        } else if (isTerminalMark(g) && (i + 1 == gs.size() || gs[i + 1] == " " || gs[i + 1] == "\n")) {
            if (tookWordChar) return {result, i};
            result += g;
            return {result, i + 1};
        } else {
            result += g;
            tookWordChar = true;
        }
    }
    return {result, gs.size()};
}

std::optional<Suggestion> remainder(const std::vector<std::string>& gs, size_t consumed) {
    if (onlySpacesAndLineFeeds(gs, consumed)) return std::nullopt;
    std::string rest;
    for (size_t i = consumed; i < gs.size(); ++i) rest += gs[i];
    return Suggestion(std::move(rest));
}

} // namespace

std::string Suggestion::nextWord() const { return scanNextWord(text::graphemes(text_)).first; }

std::optional<Suggestion> Suggestion::afterNextWord() const {
    auto gs = text::graphemes(text_);
    return remainder(gs, scanNextWord(gs).second);
}

std::optional<Suggestion> Suggestion::advanced(std::string_view typed) const {
    if (typed.empty()) return std::nullopt;
    auto gs = text::graphemes(text_);
    auto ts = text::graphemes(typed);
    if (ts.size() > gs.size()) return std::nullopt;
    for (size_t i = 0; i < ts.size(); ++i)
        if (!text::canonicallyEqual(gs[i], ts[i])) return std::nullopt;
    return remainder(gs, ts.size());
}

bool Suggestion::operator==(const Suggestion& other) const { return text::canonicallyEqual(text_, other.text_); }

} // namespace corvel
