// Normalizers of tokenizer.json: text rewrites applied to input before pre-tokenization
// (Unicode normal forms through ICU, literal and pattern replacement, prepend, strip, lowercase).
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvel::lm::detail {

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    // `text` is valid UTF-8 and stays so.
    virtual void normalize(std::string& text) const = 0;
};

// Null for a JSON null; FormatError for an unknown or malformed normalizer.
std::unique_ptr<Normalizer> parseNormalizer(simdjson::dom::element e, std::string_view file);

} // namespace corvel::lm::detail
