// A predicted continuation of the text before the caret, accepted word by word.
#pragma once

#include <optional>
#include <string>

namespace corvel {

class Suggestion {
public:
    explicit Suggestion(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // What a single Tab inserts: leading spaces and the next word, never a line break.
    std::string nextWord() const;
    // What stays on screen after a single Tab; nothing when no visible text would remain.
    std::optional<Suggestion> afterNextWord() const;
    // What remains after the user typed `typed`; nothing when it does not match or nothing
    // visible remains.
    std::optional<Suggestion> advanced(std::string_view typed) const;

    // Canonical equivalence: a composed and a decomposed "café" are the same suggestion.
    bool operator==(const Suggestion& other) const;

private:
    std::string text_;
};

} // namespace corvel
