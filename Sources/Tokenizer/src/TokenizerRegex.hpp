// PCRE2 patterns of tokenizer.json, compiled once with JIT. Inputs are checked for valid
// UTF-8 once by the caller, so matching skips PCRE2's per-call UTF check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::lm::detail {

class TokenizerRegex {
  public:
    // Throws FormatError (naming `file`) when the pattern does not compile.
    TokenizerRegex(std::string_view pattern, std::string_view file);
    ~TokenizerRegex();
    TokenizerRegex(const TokenizerRegex&) = delete;
    TokenizerRegex& operator=(const TokenizerRegex&) = delete;

    // Non-overlapping, non-empty matches as [begin, end) byte ranges, left to right.
    // `text` must be valid UTF-8.
    void findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& matches) const;

  private:
    struct Code;
    std::unique_ptr<Code> code_;
};

} // namespace corvel::lm::detail
