// Turns one suggestion request (the text before the caret plus the request's prompt inputs)
// into the texts put to the language model, for each prompt style. Pure and thread-safe.
#pragma once

#include "CoreModel/TextContext.hpp"

#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class PromptBuilder {
  public:
    // The per-request bundle of prompt inputs. Several fields are read only by the model runner;
    // they travel here so that one value describes the whole request, and equality covers all
    // of them (the replay cache keys on it).
    struct Instructions {
        std::optional<std::string> global;
        std::optional<std::string> perApp;
        std::optional<std::string> styleExamples;
        std::optional<std::string> clipboard;
        std::vector<std::string> personalization;
        std::vector<std::string> personalizationNextWords;
        std::optional<int64_t> maxWords;
        std::optional<std::string> lengthHint;
        std::optional<std::string> language;
        std::optional<std::string> languageName;
        bool languageIsRegional = false;
        std::vector<std::string> midWordCandidates;
        bool modelChoosesWordBoundary = false;
        bool continuesList = false;
        std::optional<float> confidenceThreshold;
        bool spansSentences = false;
        std::optional<std::string> surroundingContext;
        std::optional<int64_t> contextBudget;

        // A request without extra inputs.
        static const Instructions none;

        // Member-wise; texts compare under canonical equivalence, the float by value.
        bool operator==(const Instructions& other) const;
    };

    // Budgets are counted in characters; negative values count as 0.
    PromptBuilder(int64_t prefixBudget, int64_t maxBoundarySkip);

    int64_t prefixBudget() const { return prefixBudget_; }
    int64_t maxBoundarySkip() const { return maxBoundarySkip_; }

    // Chat style: system message and user message.
    std::string systemPrompt(const Instructions& instructions) const;
    std::string userText(const TextContext& context, const Instructions& instructions) const;

    // Assistant-prefill style: system message, fixed user turn, then `userText` as the start of
    // the model's own reply.
    std::string prefillSystemPrompt(const Instructions& instructions) const;
    static const std::string prefillUserTurn;

    // Raw-continuation style: one plain text, and the part of it before the window (what a
    // prewarm can put into the prompt cache before the user types).
    std::string continuationPrompt(const TextContext& context, const Instructions& instructions) const;
    std::string prewarmContinuationPrefix(const Instructions& instructions) const;

    // A single-text prompt with a short instruction block; kept for experiments.
    std::string build(const TextContext& context, const Instructions& instructions) const;

    // The tail of `text` (at most `budget` characters) moved forward to a sentence or word start
    // found within `maxSkip` characters of the cut.
    static std::string window(std::string_view text, int64_t budget, int64_t maxSkip);
    // The most characters before the caret a prompt for these instructions can use.
    int64_t charactersBeforeCaret(const Instructions& instructions) const {
        return std::max<int64_t>(windowBudget(instructions), 0) + maxBoundarySkip_;
    }

    // Example lines per language code, each «"input" → "output"».
    static const std::map<std::string, std::vector<std::string>>& fewShotExamples();

    static std::vector<std::string> punctuationRule(const Instructions& instructions);

  private:
    static std::optional<std::string> cappedInstruction(const std::optional<std::string>& instruction);
    static std::vector<std::string> styleExampleLines(const std::optional<std::string>& examples);
    static std::vector<std::string> sentences(std::string_view text);
    std::vector<std::string> contextLines(const Instructions& instructions) const;
    std::vector<std::string> rawContextBlocks(const Instructions& instructions) const;
    int64_t windowBudget(const Instructions& instructions) const;

    int64_t prefixBudget_;
    int64_t maxBoundarySkip_;
};

inline const PromptBuilder::Instructions PromptBuilder::Instructions::none{};

} // namespace corvel
