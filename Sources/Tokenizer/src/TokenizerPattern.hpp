// The {"String": ...} / {"Regex": ...} pattern of tokenizer.json's Split, Replace and decoders.
#pragma once

#include "TokenizerRegex.hpp"

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::lm::detail {

// How much a rewriting step (a normalizer or decoder) can lengthen a text: at most
// factor x its bytes + extra bytes. Composed over a sequence, it is checked when the file
// loads, so that no tokenizer.json can make encoding or decoding grow without bound.
struct Growth {
    double factor = 1;
    double extra = 0;
    Growth then(const Growth& next) const { return {factor * next.factor, extra * next.factor + next.extra}; }
};
inline constexpr double kMaxGrowthFactor = 100; // real files stay near 50 (NFKC, lowercase, " " to "▁")
inline constexpr double kMaxGrowthExtra = 256;  // bytes added per text, such as a prepended "▁"
// FormatError naming `what` when `g` exceeds the bounds.
void checkGrowth(const Growth& g, std::string_view file, std::string_view what);

class Pattern {
  public:
    static Pattern fromJson(simdjson::dom::element e, std::string_view file);
    static Pattern literal(std::string text);
    static Pattern regex(std::string_view pattern, std::string_view file);
    // Non-overlapping, non-empty matches, left to right. `text` must be valid UTF-8.
    void findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& matches) const;
    std::string replaceAll(std::string_view text, std::string_view content) const;
    // The most replacing every match with `contentBytes` bytes can lengthen a text.
    Growth replaceGrowth(size_t contentBytes) const;

  private:
    std::string literal_;
    std::shared_ptr<const TokenizerRegex> regex_;
};

} // namespace corvel::lm::detail
