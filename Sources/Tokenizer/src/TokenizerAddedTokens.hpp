// Finding added tokens in text before the model runs: leftmost-longest matching over a byte
// trie, with the lstrip/rstrip/single_word rules of each token.
#pragma once

#include "Tokenizer/TokenizerConfig.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::lm::detail {

struct TextSegment {
    size_t begin;
    size_t end;
    int32_t addedIndex; // index into the added-token list, -1 for ordinary text
};

class AddedTokenMatcher {
  public:
    AddedTokenMatcher() { root_.fill(-1); }
    void add(std::string_view content, int32_t index);
    bool empty() const { return nodes_.empty(); }
    // Cuts `text` into ordinary text and added tokens; `tokens` is the list indexed by add().
    void split(std::string_view text, const std::vector<AddedToken>& tokens,
               std::vector<TextSegment>& out) const;

  private:
    // Leftmost-longest match at or after `from`.
    bool find(std::string_view text, size_t from, size_t& begin, size_t& end, int32_t& index) const;

    struct Node {
        std::vector<std::pair<uint8_t, int32_t>> children;
        int32_t token = -1;
    };
    std::array<int32_t, 256> root_;
    std::vector<Node> nodes_;
};

} // namespace corvel::lm::detail
