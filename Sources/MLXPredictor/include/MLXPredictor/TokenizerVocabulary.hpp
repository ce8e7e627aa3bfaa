// Presents the runtime's tokenizer as the vocabulary that token healing and the prefix index read.
#pragma once

#include "Tokenizer/Tokenizer.hpp"
#include "Prediction/Vocabulary.hpp"

#include <cstdint>

namespace corvel {

class TokenizerVocabulary : public Vocabulary {
  public:
    // Keeps a copy of the tokenizer (copies share the loaded tables) and fingerprints it once.
    explicit TokenizerVocabulary(lm::Tokenizer tokenizer);

    size_t size() const override;
    // The bytes the token stands for, a word-start space included as a plain space (which the
    // healing code reads the same way as the word-start marker).
    std::string_view tokenText(int32_t id) const override;
    bool isSpecial(int32_t id) const override;

    const lm::Tokenizer& tokenizer() const { return tokenizer_; }

    // A 64-bit hash over the size and every token's text and special flag: two tokenizers with
    // the same fingerprint present the same vocabulary.
    uint64_t fingerprint() const { return fingerprint_; }

  private:
    lm::Tokenizer tokenizer_;
    uint64_t fingerprint_ = 0;
};

} // namespace corvel
