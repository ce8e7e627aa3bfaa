// Turns a field snapshot and a request's instructions into the tokens fed to the model plus the
// constraints on the first generated tokens (token healing, word-boundary boosts, digit
// suppression), for each prompt style. Everything the work needs is passed in explicitly.
#pragma once

#include "CoreModel/SettingsTypes.hpp"
#include "CoreModel/TextContext.hpp"
#include "Tokenizer/Tokenizer.hpp"
#include "MLXPredictor/ChatInputProcessor.hpp"
#include "MLXPredictor/TokenizerVocabulary.hpp"
#include "MLXPredictor/VocabularyIndexCache.hpp"
#include "MLXPredictor/WordTests.hpp"
#include "Prediction/PrefixIndex.hpp"
#include "Prediction/PromptBuilder.hpp"
#include "Prediction/TokenHealing.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct PreparedPrompt {
    std::vector<int32_t> tokens;             // what is fed, after backing off over healed tokens
    std::vector<int64_t> allowedFirstTokens; // non-empty: the first generated token is one of these
    std::map<int64_t, float> boundaryBoosts; // first-token logit boosts by id
    bool isMidWordHealing = false;
    bool isRawWordBoundary = false;
    int confidenceIgnoredTokens = 0; // leading generated tokens the confidence gate does not judge
    std::optional<std::string> multiTokenHealingText; // healed text that no single token spells
    std::shared_ptr<const PrefixIndex> multiTokenHealingIndex;
    bool firstTokenIsAReSpelling = false; // generation may not stop before its second token

    bool operator==(const PreparedPrompt& other) const;
};

// The configuration switches prompt preparation reads.
struct PromptSettings {
    bool healsPartialWords = true;
    bool modelChoosesWordBoundary = true;
    bool offersInflections = true;
    bool suppressesBoundaryDigits = true;
    float boundaryRerankStrength = 0.35f;
    WordTests wordTests;
};

// What preparation needs of the loaded model; every reference must outlive the preparation.
struct PromptModel {
    std::string modelId;
    const TokenizerVocabulary& vocabulary; // with the tokenizer it wraps
    const ChatInputProcessor& chat;
    VocabularyIndexCache& vocabularyCache;
};

// Reads an environment variable; the process environment unless a test supplies another.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup processEnvironment();

// The value of a tuning variable when its whole text reads as a finite decimal number (no
// leading white space); nothing otherwise.
std::optional<float> decimalValue(const std::optional<std::string>& text);

class PromptPreparation {
  public:
    PromptPreparation(const PromptBuilder& builder, PromptStyle style, bool disableThinking,
                      PromptSettings settings, PromptModel model,
                      EnvironmentLookup environment = processEnvironment());

    // The prompt of a completion request; nothing when no prompt could be built (a failed
    // template, an empty encoding), which means no suggestion. The configuration's
    // modelChoosesWordBoundary replaces the request's.
    std::optional<PreparedPrompt> preparePrompt(const TextContext& context,
                                                const PromptBuilder::Instructions& instructions) const;

    // The part of the next prompt that comes before the user's text, for filling the prompt
    // cache ahead of a request; nothing when it is empty or cannot be rendered.
    std::optional<std::vector<int32_t>> prewarmTokens(const PromptBuilder::Instructions& instructions) const;

    // The prompt of the current style without any healing.
    std::optional<std::vector<int32_t>> prepareInput(const TextContext& context,
                                                     const PromptBuilder::Instructions& instructions) const;

    struct PrefillTokens {
        std::vector<int32_t> tokens;
        bool droppedTrailingSpace = false;
        bool operator==(const PrefillTokens&) const = default;
    };
    // The rendered chat (system, fixed user turn) followed by the user's text as the start of
    // the model's answer, trailing spaces cut off.
    std::optional<PrefillTokens> prefillTokens(const TextContext& context,
                                               const PromptBuilder::Instructions& instructions) const;

    struct ChatHealing {
        std::vector<int64_t> allowed;
        bool isAReSpelling = false;
        bool operator==(const ChatHealing&) const = default;
    };
    // The chat prompt cannot be backed off, so the first answer token is constrained instead.
    ChatHealing chatHealingTokens(const TextContext& context, const Language& language,
                                  const std::vector<std::string>& candidates) const;

    struct WordChoice {
        std::vector<int64_t> identity;     // the word as typed, after each boundary
        std::vector<int64_t> alternatives; // its longer forms
        bool operator==(const WordChoice&) const = default;
    };
    WordChoice finishedWordChoiceIds(const std::string& word, const std::vector<std::string>& boundaries,
                                     const Language& language, const std::vector<std::string>& candidates,
                                     const PrefixIndex& index) const;

    // For a word that is already complete: the model may repeat it or lengthen it, nothing else.
    std::optional<PreparedPrompt> finishedWordChoicePrompt(const std::vector<int32_t>& tokens,
                                                           const TokenHealing::PartialWord& partial,
                                                           const Language& language,
                                                           const std::vector<std::string>& candidates) const;

    // Nothing when it cannot tell (a long word and no finished-word test).
    std::optional<bool> caretIsInsideUnfinishedWord(const std::string& word, const std::string& prefix,
                                                    const Language& language) const;

    // Next-word candidates from the user's own writing, as first-token boosts.
    std::map<int64_t, float> boundaryCandidateBoosts(const std::string& prefix,
                                                     const PromptBuilder::Instructions& instructions,
                                                     const PrefixIndex& index) const;

    // The model's index (built on first use through the vocabulary cache).
    std::shared_ptr<const PrefixIndex> index() const;

    // --- Helpers that need no preparation state ----------------------------------------------

    static std::vector<int64_t> tokenIds(const std::vector<int32_t>& input);
    // The text encoded with the tokenizer's special tokens; nothing when that is empty.
    static std::optional<std::vector<int32_t>> rawInput(const std::string& text,
                                                        const lm::Tokenizer& tokenizer);
    // End-of-sequence ids of the model configuration, the tokenizer's own, and the ids of the
    // extra end-of-sequence strings the tokenizer knows; each once, in no particular order.
    static std::vector<int64_t> stopTokenIds(const std::vector<int>& configurationEosIds,
                                             const lm::Tokenizer& tokenizer,
                                             const std::vector<std::string>& extraEosTokens = {});

  private:
    PromptBuilder::Instructions effective(const PromptBuilder::Instructions& instructions) const;
    std::optional<std::string> textOfToken(int64_t id) const;
    PreparedPrompt healingRoute(std::vector<int32_t> tokens, bool spaceFirst, const TextContext& context,
                                const TokenHealing::PartialWord& partial,
                                const PromptBuilder::Instructions& instructions) const;

    const PromptBuilder& builder_;
    PromptStyle style_;
    bool disableThinking_;
    PromptSettings settings_;
    PromptModel model_;
    EnvironmentLookup environment_;
};

} // namespace corvel
