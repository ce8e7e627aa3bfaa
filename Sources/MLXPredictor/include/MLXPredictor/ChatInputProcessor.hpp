// Turns chat messages into prompt token ids through the model's chat template. One per loaded
// model; the template is parsed once. Immutable afterwards, so any thread may use it.
#pragma once

#include "ChatTemplate/ChatTemplate.hpp"
#include "Tokenizer/Tokenizer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

class ChatInputProcessor {
  public:
    // Never throws: a template that does not parse is remembered and makes every process() fail.
    explicit ChatInputProcessor(lm::Tokenizer tokenizer);

    // The rendered conversation (with the assistant turn opened) encoded without adding special
    // tokens a second time; "enable_thinking" is passed as false only when `disableThinking`.
    // A model without a chat template gets the message texts joined by blank lines, encoded
    // like plain text. Nothing when rendering fails.
    std::optional<std::vector<int32_t>> process(const std::vector<lm::ChatMessage>& messages,
                                                bool disableThinking) const;

    bool hasTemplate() const { return hasTemplate_; }
    const lm::Tokenizer& tokenizer() const { return tokenizer_; }

  private:
    lm::Tokenizer tokenizer_;
    bool hasTemplate_ = false;
    std::shared_ptr<const lm::ChatTemplate> template_; // null when absent or unparsable
};

} // namespace corvel
