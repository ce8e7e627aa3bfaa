// Small pure rules on the text before the caret: may a suggestion be offered here at all, and
// may a model result be shown. No state; any thread. Characters are graphemes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::SuggestionTiers {

// Nothing typed yet, or only spaces and tabs since ".", "!", "?" or a newline.
bool isTooEarlyToPredict(std::string_view text);
// The text, trimmed, ends with ".", "!" or "?".
bool sentenceIsFinished(std::string_view text);
// The caret is inside a web address, an e-mail address or a path.
bool caretIsInsideAddress(std::string_view text);
// The text when it holds no numeric character of any script; nothing otherwise.
std::optional<std::string> displayablePrediction(std::string_view text);
// The single word typed since the last sentence end or line break, as typed.
std::optional<std::string> soleOpeningWord(std::string_view text);

} // namespace corvel::SuggestionTiers
