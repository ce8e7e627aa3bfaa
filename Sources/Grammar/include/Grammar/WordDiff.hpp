// Turns a sentence and the proofreader's rewrite of it into small word-level fixes whose ranges
// point at exact UTF-16 positions of the original sentence. Pure computation.
#pragma once

#include "Grammar/GrammarTypes.hpp"

#include <string_view>
#include <vector>

namespace corvel::WordDiff {

// Fixes in text order, never overlapping, ranges counted in `original`.
std::vector<GrammarEdit> edits(std::string_view original, std::string_view corrected);

// The kind a change of `original` into `replacement` is shown as.
EditKind classify(std::string_view original, std::string_view replacement);

// Consecutive UTF-16 units at `utf16Offset` that are space separators or tabs (line breaks stop).
int64_t whitespaceRun(std::string_view text, int64_t utf16Offset);

} // namespace corvel::WordDiff
