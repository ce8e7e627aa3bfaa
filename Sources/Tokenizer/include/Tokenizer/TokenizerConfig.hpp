// What tokenizer_config.json (and chat_template.jinja beside it) say about a tokenizer:
// special tokens, whether encoding adds bos/eos, and the chat template sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm {

// A token matched in the text before the model runs (from tokenizer.json's "added_tokens" or
// tokenizer_config.json's "added_tokens_decoder").
struct AddedToken {
    int32_t id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;     // swallows white space before it
    bool rstrip = false;     // swallows white space after it
    bool normalized = false; // matched in normalized text rather than in the raw input
    bool singleWord = false; // only where it is not inside a word

    bool operator==(const AddedToken&) const = default;
};

struct NamedChatTemplate {
    std::string name;
    std::string source;

    bool operator==(const NamedChatTemplate&) const = default;
};

struct TokenizerConfig {
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;
    std::optional<std::string> unkToken;
    std::optional<std::string> padToken;
    std::vector<std::string> additionalSpecialTokens;
    // Absent: the post-processor of tokenizer.json alone decides.
    std::optional<bool> addBosToken;
    std::optional<bool> addEosToken;
    bool cleanUpTokenizationSpaces = false;
    std::vector<AddedToken> addedTokens;
    // Every template with its name; a single inline or .jinja template is named "default".
    std::vector<NamedChatTemplate> chatTemplates;

    // The template called `name` ("default" when empty); absent when there is none.
    std::optional<std::string> chatTemplate(std::string_view name = {}) const;

    // Parses tokenizer_config.json; an empty text is an empty config. `chatTemplateFile` is
    // the content of chat_template.jinja when there is one; it replaces the config's default
    // template. Throws FormatError naming the problem.
    static TokenizerConfig parse(std::string_view json,
                                 std::optional<std::string> chatTemplateFile = std::nullopt);
};

} // namespace corvel::lm
