// The end of the text before the caret that the per-keystroke steps look at. The model is shown
// at most its prompt budget of characters before the caret, and the checks on its answer use the
// last words and sentences; none of them needs a long document's beginning, so each keystroke
// costs the same in a field of any length.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvel::PrefixWindow {

// Characters kept before the caret: well above every prompt budget (1,200 characters at most in
// the settings) and any answer the model is allowed to write.
inline constexpr size_t characters = 4096;
// Characters the completion cleaner keeps: its checks read the last words and the current and
// previous sentences, and it runs on every streamed answer, so it keeps less.
inline constexpr size_t cleanerCharacters = 1024;

// The last `count` characters of `prefix` (all of it when it is no longer). A window that had to
// cut the text starts after the first sentence end or line break in its first quarter, so its
// sentences and words are whole, or else after its first space; the rest of it is never cut.
// Segments only the tail, so the cost follows `count`, not the length of `prefix`.
std::string_view nearCaret(std::string_view prefix, size_t count = characters);

// Whether `window` (a result of nearCaret) is the whole text it was taken from.
inline bool isWhole(std::string_view window, std::string_view prefix) {
    return window.size() == prefix.size();
}

} // namespace corvel::PrefixWindow
