// Renders a model's chat template (a Jinja template shipped in tokenizer_config.json or
// chat_template.jinja) into the prompt text, with a small sandboxed interpreter of our own.
#pragma once

#include "ModelErrors/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm {

struct ChatMessage {
    std::string role;
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

struct ChatTemplateOptions {
    bool addGenerationPrompt = true;
    std::optional<bool> enableThinking; // passed as enable_thinking only when set
    std::string bosToken, eosToken;     // bos_token / eos_token variables
};

// A template that does not parse, uses a construct we do not support, fails while rendering
// or exceeds a sandbox limit. For raise_exception(msg) the message is the template's own.
class TemplateError : public FormatError {
    using FormatError::FormatError;
};

// Templates come from downloaded model folders, so every render is bounded.
struct TemplateLimits {
    size_t maxOutputBytes = 8u << 20;       // rendered text, and any single string value
    size_t maxCollectionSize = 1u << 20;    // elements of one list or dictionary
    uint64_t maxLoopIterations = 1'000'000; // for-loop bodies, summed over the render
    uint64_t maxWork = 50'000'000;          // evaluation steps plus bytes/items produced
    int maxCallDepth = 64;                  // nested macro calls
    int maxNestingDepth = 128;              // nesting of blocks and expressions in the source
};

class ChatTemplate {
  public:
    explicit ChatTemplate(std::string_view source, TemplateLimits limits = {}); // throws TemplateError
    ~ChatTemplate();
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    // messages, add_generation_prompt, bos_token, eos_token, tools and documents (none), and
    // enable_thinking when set.
    std::string render(const std::vector<ChatMessage>& messages, const ChatTemplateOptions& options) const;

    // Renders with the top-level keys of `context` as variables (it must be an object).
    // The ordered form keeps object key order, which tojson and dict iteration show.
    std::string render(const nlohmann::ordered_json& context) const;
    std::string render(const nlohmann::json& context) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvel::lm
