// The tokenizer of a model folder: tokenizer.json (BPE with byte-level or byte-fallback
// vocabularies, normalizers, pre-tokenizers, post-processor, decoder, added tokens) together
// with tokenizer_config.json. Immutable once loaded: cheap to copy and move, and safe to use
// from several threads at once.
#pragma once

#include "Tokenizer/TokenizerConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm {

namespace detail {
struct TokenizerState;
}

class Tokenizer {
  public:
    // Reads tokenizer.json, tokenizer_config.json (optional) and chat_template.jinja
    // (optional) from `folder`. Throws ModelError when tokenizer.json is missing or a file
    // cannot be read, FormatError when a file is malformed or uses an unsupported type.
    static Tokenizer fromFolder(const std::filesystem::path& folder);
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson = {},
                              std::optional<std::string> chatTemplateFile = std::nullopt);

    // Added tokens are matched first, the rest goes through normalizer, pre-tokenizer and
    // model; `addSpecialTokens` applies the post-processor (bos and the like). Text that is
    // not valid UTF-8 is encoded as if each bad sequence were U+FFFD. Throws FormatError only
    // when a split pattern of the file runs past its matching budget on this text.
    std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens = true) const;
    // Unknown ids are left out; bytes that do not form UTF-8 come out as U+FFFD.
    std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens = false) const;

    std::optional<int32_t> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(int32_t id) const;

    // --- Vocabulary view: tables for all tokens, built once on first use ----------------
    // One past the largest id.
    size_t vocabularySize() const;
    // The token's own string as the vocabulary spells it ("Ġthe", "▁the", "<0x0A>"); empty
    // for an id without a token.
    std::string_view tokenString(int32_t id) const;
    // The bytes the token stands for inside a text (" the", "\n"); a single byte token may be
    // part of a multi-byte character and so not valid UTF-8 on its own.
    std::string_view tokenText(int32_t id) const;
    // Special (control) tokens: added tokens marked special and the config's named specials.
    bool isSpecial(int32_t id) const;

    std::optional<int32_t> bosId() const;
    std::optional<int32_t> eosId() const;
    std::optional<int32_t> unkId() const;
    std::optional<int32_t> padId() const;
    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unkToken() const;

    // The chat template source (not rendered here); absent when the model has none.
    std::optional<std::string> chatTemplate(std::string_view name = {}) const;
    const TokenizerConfig& config() const;
    const std::vector<AddedToken>& addedTokens() const;

  private:
    explicit Tokenizer(std::shared_ptr<const detail::TokenizerState> state);
    std::shared_ptr<const detail::TokenizerState> state_;
};

} // namespace corvel::lm
