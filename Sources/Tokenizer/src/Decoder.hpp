// Decoders of tokenizer.json: turn token strings back into text (byte-level, byte fallback,
// replace, fuse, strip, metaspace).
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::detail {

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Rewrites the token strings of one decode call. The result may hold raw bytes that are
    // not valid UTF-8 (byte-level); the caller repairs the joined text.
    virtual void decodeChain(std::vector<std::string>& tokens) const = 0;
    // The bytes one token stands for in the middle of a text: like decodeChain on a single
    // token, without the rules that only touch the start of the whole text, and with byte
    // tokens kept as their raw byte.
    virtual void tokenBytes(std::string& token) const = 0;
};

// Null for a JSON null; FormatError for an unknown or malformed decoder.
std::unique_ptr<Decoder> parseDecoder(simdjson::dom::element e, std::string_view file);

} // namespace corvel::lm::detail
