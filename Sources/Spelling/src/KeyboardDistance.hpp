// Edit distances for typing mistakes: a plain bounded test (at most two edits) for scanning a
// whole word list, and a weighted one in which a neighbouring key, a doubled letter, a swapped pair
// or a missing mark costs less than an arbitrary change.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

enum class Layout { qwerty, qwertz, azerty };

// The usual layout of a language's keyboards (base code).
Layout layoutFor(std::string_view baseCode);

// Whether the two keys sit next to each other (same row or the row above or below).
bool areNeighbourKeys(char32_t a, char32_t b, Layout layout);

// Optimal-string-alignment distance of at most two (insertions, deletions, substitutions, swaps of
// neighbours).
bool withinTwoEdits(const std::u32string& a, const std::u32string& b);

// The weighted distance from what was typed to a candidate word (both lowercased).
double weightedEditDistance(const std::u32string& typed, const std::u32string& candidate, Layout layout);

} // namespace corvel
