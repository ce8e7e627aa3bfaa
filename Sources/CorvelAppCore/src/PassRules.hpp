// Small pure rules of the prediction pass about the text before the caret and about what may be
// displayed. Characters are user-perceived characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::PassRules {

// Nothing but spaces and tabs, or they follow a sentence end or a line break.
bool isTooEarlyToPredict(std::string_view text);
// The trimmed text ends with ".", "!" or "?".
bool sentenceIsFinished(std::string_view text);
// Absent when any character is numeric in the Unicode sense.
std::optional<std::string> displayablePrediction(std::string_view text);
// The single word typed since the last sentence end or line feed, when there is exactly one.
std::optional<std::string> soleOpeningWord(std::string_view text);
// The text after the last ".", "!", "?" or line feed (the whole text without one).
std::string openingSentence(std::string_view text);

} // namespace corvel::PassRules
