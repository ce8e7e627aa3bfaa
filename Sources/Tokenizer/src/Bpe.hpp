// The byte-pair-encoding model of tokenizer.json: vocabulary, ranked merges, unknown-token and
// byte-fallback handling, and the merge loop that turns one pre-token into ids.
#pragma once

#include "BpeTables.hpp"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::detail {

// The byte <-> printable character mapping of byte-level vocabularies ("Ġ" for a space).
struct ByteLevelAlphabet {
    std::array<std::string, 256> charOfByte; // UTF-8 of the stand-in character of each byte
    std::array<int16_t, 324> byteOfScalar{}; // scalar -> byte + 1 (0: not a stand-in)
    static const ByteLevelAlphabet& shared();
    // Maps every scalar of `token` back to its byte; false (and `out` untouched) when one of
    // them is not a stand-in character.
    bool decode(std::string_view token, std::string& out) const;
};

class BpeModel {
  public:
    static BpeModel fromJson(simdjson::dom::object model, std::string_view file);

    // Appends the ids of one pre-token. `byteLevel`: the text is raw bytes that the vocabulary
    // spells with byte-level stand-in characters.
    void tokenize(std::string_view piece, bool byteLevel, std::vector<int32_t>& out) const;

    int32_t find(std::string_view token) const { return vocab_.find(token); }
    const StringIdTable& vocabulary() const { return vocab_; }
    std::optional<int32_t> unkId() const { return unkId_; }
    std::optional<std::string> unkToken() const { return unkToken_; }
    bool byteFallback() const { return byteFallback_; }

  private:
    void buildTables(simdjson::dom::object model, std::string_view file);
    void symbolsOfText(std::string_view text, std::vector<int32_t>& symbols) const;
    void symbolsOfBytes(std::string_view bytes, std::vector<int32_t>& symbols) const;
    void mergeSymbols(std::vector<int32_t>& symbols) const;

    StringIdTable vocab_;
    MergeTable merges_;
    std::optional<std::string> unkToken_;
    std::optional<int32_t> unkId_;
    std::string continuingSubwordPrefix_;
    std::string endOfWordSuffix_;
    bool fuseUnk_ = false;
    bool byteFallback_ = false;
    bool ignoreMerges_ = false;
    std::array<int32_t, 256> byteFallbackIds_{}; // id of "<0xNN>", -1 when missing
    std::array<int32_t, 256> byteLevelIds_{};    // id of each byte's stand-in character, -1 when missing
    bool byteLevelFastPath_ = false;
    std::vector<int32_t> singleCharIds_; // by scalar, -1 when not a token
};

} // namespace corvel::lm::detail
