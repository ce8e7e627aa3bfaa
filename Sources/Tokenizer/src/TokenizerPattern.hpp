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

class Pattern {
  public:
    static Pattern fromJson(simdjson::dom::element e, std::string_view file);
    static Pattern literal(std::string text);
    static Pattern regex(std::string_view pattern, std::string_view file);
    // Non-overlapping, non-empty matches, left to right. `text` must be valid UTF-8.
    void findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& matches) const;
    std::string replaceAll(std::string_view text, std::string_view content) const;

  private:
    std::string literal_;
    std::shared_ptr<const TokenizerRegex> regex_;
};

} // namespace corvel::lm::detail
