// Fuzz entry for the tokenizer files: the input is tokenizer.json, then optionally a NUL byte
// and tokenizer_config.json, then optionally another NUL byte and a text. An accepted file
// encodes that text (and a fixed one), decodes the ids and walks the vocabulary view.
#include "ModelErrors/Errors.hpp"
#include "Tokenizer/Tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view tokenizerJson = input.substr(0, input.find('\0'));
    std::string_view rest = input.size() > tokenizerJson.size() ? input.substr(tokenizerJson.size() + 1) : "";
    std::string_view configJson = rest.substr(0, rest.find('\0'));
    std::string_view text = rest.size() > configJson.size() ? rest.substr(configJson.size() + 1) : "";
    try {
        auto tokenizer = corvel::lm::Tokenizer::fromJson(tokenizerJson, configJson);
        for (std::string_view sample :
             {text, std::string_view("Hello, wörld! <s> 123 \xF0\x9F\x98\x80\n\t  end")}) {
            auto ids = tokenizer.encode(sample);
            (void)tokenizer.decode(ids);
            (void)tokenizer.decode(ids, true);
        }
        const size_t shown = tokenizer.vocabularySize() < 4096 ? tokenizer.vocabularySize() : 4096;
        for (size_t id = 0; id < shown; ++id) {
            (void)tokenizer.tokenText(static_cast<int32_t>(id));
            (void)tokenizer.isSpecial(static_cast<int32_t>(id));
        }
        (void)tokenizer.chatTemplate();
    } catch (const corvel::lm::ModelError&) {
        // Rejected files (and texts past a pattern's matching budget) are expected.
    }
    return 0;
}
