// Rich-text fields of web engines (a page's contenteditable, a mail composer) give each paragraph
// an element of its own: the field's text holds one U+FFFC OBJECT REPLACEMENT CHARACTER where a
// child element stands, and the caret lives in that child. These are the rules for finding it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::embedded {

// U+FFFC in UTF-8.
inline constexpr std::string_view objectCharacterUtf8 = "\xEF\xBF\xBC";

// The offsets of the characters that may stand for the child holding a caret at `caret`, best
// first: the character at the caret (an engine reports a caret inside a child at that child's
// character), then the one before it (a caret after the last paragraph). `at(k)` is the text of
// the one character at offset k, nothing outside the text. Only object characters qualify.
std::vector<int64_t> caretChildOffsets(int64_t caret, const std::function<std::optional<std::string>(int64_t)>& at);

} // namespace corvel::embedded
