// Pre-tokenizers of tokenizer.json: split normalized text into the pieces the model encodes
// one by one (pattern splits through PCRE2, byte-level, metaspace, white space, digits).
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::detail {

struct PreToken {
    std::string text;
    bool atInputStart = false; // begins at the first byte of the caller's text
};

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    // Replaces every piece by its sub-pieces, in order. Texts are valid UTF-8.
    virtual void split(std::vector<PreToken>& pieces) const = 0;
};

struct ParsedPreTokenizer {
    std::unique_ptr<PreTokenizer> preTokenizer; // null when there is nothing to split
    // The pipeline ends in byte-level: pieces stay raw bytes and the model reads them through
    // the byte-level alphabet.
    bool byteLevel = false;
};

ParsedPreTokenizer parsePreTokenizer(simdjson::dom::element e, std::string_view file);

} // namespace corvel::lm::detail
