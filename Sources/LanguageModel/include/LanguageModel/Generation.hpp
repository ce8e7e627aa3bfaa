// Token generation: parameters, the logit-processor chain, the token iterator that prefills the
// prompt into a cache in steps and then yields one token per call, and a blocking generate loop.
#pragma once

#include "LanguageModel/KVCache.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/LogitsView.hpp"
#include "LanguageModel/Sampler.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvel::lm {

struct GenerateParameters {
    int maxTokens = 256;
    float temperature = 0.0f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    std::optional<float> repetitionPenalty; // absent or 1: off
    int repetitionContextSize = 20;
    int prefillStepSize = 512;
    std::optional<std::uint64_t> seed;

    SamplerSettings samplerSettings() const { return {temperature, topP, topK, minP, seed}; }
};

// One link of the chain that transforms each step's logits before sampling. The iterator calls
// prompt() once with the prompt tokens, then per step process() and, after sampling, didSample().
class LogitProcessor {
public:
    virtual ~LogitProcessor() = default;
    virtual void prompt(std::span<const std::int32_t>) {}
    // generatedSoFar: the tokens generated before this step.
    virtual void process(LogitsView& logits, std::span<const std::int32_t> generatedSoFar) = 0;
    virtual void didSample(std::int32_t) {}
};

// A processor from a plain function.
class FunctionLogitProcessor : public LogitProcessor {
public:
    using Function = std::function<void(LogitsView&, std::span<const std::int32_t>)>;
    explicit FunctionLogitProcessor(Function f) : f_(std::move(f)) {}
    void process(LogitsView& logits, std::span<const std::int32_t> generatedSoFar) override { f_(logits, generatedSoFar); }

private:
    Function f_;
};

// Divides positive and multiplies negative logits of the tokens among the last `contextSize`
// tokens (prompt included) by `penalty`.
class RepetitionPenaltyProcessor : public LogitProcessor {
public:
    RepetitionPenaltyProcessor(float penalty, int contextSize);
    void prompt(std::span<const std::int32_t> tokens) override;
    void process(LogitsView& logits, std::span<const std::int32_t> generatedSoFar) override;
    void didSample(std::int32_t token) override;

private:
    float penalty_;
    std::size_t contextSize_;
    std::vector<std::int32_t> recent_;
};

// The parameters' default processor (repetition penalty), or null when none applies.
std::shared_ptr<LogitProcessor> defaultProcessor(const GenerateParameters& parameters);

class TokenIterator {
public:
    // Prefills `prompt` into `cache` in steps of parameters.prefillStepSize (construction runs the
    // model and may throw). Processors run in order after the parameters' repetition penalty.
    // `wholePrompt`, when given, is the prompt the processors see: `prompt` is its tail, the part
    // the cache does not hold yet, so a reused cache leaves the penalty's window as a fresh
    // evaluation of the same prompt would have it.
    TokenIterator(LanguageModel& model, KVCache& cache, std::span<const std::int32_t> prompt,
                  const GenerateParameters& parameters, std::vector<std::shared_ptr<LogitProcessor>> processors = {},
                  std::optional<Sampler> sampler = std::nullopt, std::span<const std::int32_t> wholePrompt = {});

    // The next token, or nothing once maxTokens tokens have been produced. The token is fed to the
    // model lazily, on the following call, so stopping after a token costs no extra forward pass.
    std::optional<std::int32_t> next();

    std::span<const std::int32_t> generated() const { return generated_; }
    std::chrono::duration<double> prefillTime() const { return prefillTime_; }
    std::size_t promptTokenCount() const { return promptTokens_; }
    // The processed logits the last token was sampled from.
    std::span<const float> lastLogits() const { return logits_; }

private:
    LanguageModel& model_;
    KVCache& cache_;
    GenerateParameters parameters_;
    std::vector<std::shared_ptr<LogitProcessor>> chain_;
    Sampler sampler_;
    std::vector<float> logits_;
    std::vector<std::int32_t> generated_;
    bool pendingFeed_ = false;
    std::size_t promptTokens_ = 0;
    std::chrono::duration<double> prefillTime_{0};
};

enum class GenerateAction { proceed, stop };

struct GenerationResult {
    std::vector<std::int32_t> tokens;
    enum class StopReason { endOfSequence, maxTokens, callback, cancelled } stopReason = StopReason::maxTokens;
    std::chrono::duration<double> prefillTime{0};
    std::chrono::duration<double> decodeTime{0};
};

// Runs the iterator to the end: after each token `onToken` gets every token so far (an end-of-
// sequence token is not passed on and ends the loop); `isCancelled` is checked before each step.
GenerationResult generate(TokenIterator& iterator, std::span<const std::int32_t> stopTokenIds,
                          const std::function<GenerateAction(std::span<const std::int32_t>)>& onToken,
                          const std::function<bool()>& isCancelled = {});

} // namespace corvel::lm
