// The token loop: prefill in steps, then process, sample, feed, one token per call.
#include "LanguageModel/Generation.hpp"

#include "ModelErrors/Errors.hpp"

#include <cmath>
#include <string>
#include <algorithm>

namespace corvel::lm {

RepetitionPenaltyProcessor::RepetitionPenaltyProcessor(float penalty, int contextSize)
    : penalty_(penalty), contextSize_(static_cast<std::size_t>(std::max(contextSize, 0))) {}

void RepetitionPenaltyProcessor::prompt(std::span<const std::int32_t> tokens) {
    recent_.assign(tokens.begin(), tokens.end());
    if (recent_.size() > contextSize_) recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(contextSize_));
}

void RepetitionPenaltyProcessor::process(LogitsView& logits, std::span<const std::int32_t>) {
    std::vector<std::int32_t> unique = recent_;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (auto id : unique) {
        if (!logits.contains(id)) continue;
        float& v = logits[static_cast<std::size_t>(id)];
        v = v > 0 ? v / penalty_ : v * penalty_;
    }
}

void RepetitionPenaltyProcessor::didSample(std::int32_t token) {
    recent_.push_back(token);
    if (recent_.size() > contextSize_) recent_.erase(recent_.begin());
}

std::shared_ptr<LogitProcessor> defaultProcessor(const GenerateParameters& p) {
    // A penalty that is not a positive finite factor (NaN, infinite, zero) would poison every logit.
    if (!p.repetitionPenalty || *p.repetitionPenalty == 1.0f || p.repetitionContextSize <= 0 ||
        !std::isfinite(*p.repetitionPenalty) || *p.repetitionPenalty <= 0.0f)
        return nullptr;
    return std::make_shared<RepetitionPenaltyProcessor>(*p.repetitionPenalty, p.repetitionContextSize);
}

TokenIterator::TokenIterator(LanguageModel& model, KVCache& cache, std::span<const std::int32_t> prompt,
                             const GenerateParameters& parameters, std::vector<std::shared_ptr<LogitProcessor>> processors,
                             std::optional<Sampler> sampler, std::span<const std::int32_t> wholePrompt)
    : model_(model), cache_(cache), parameters_(parameters),
      sampler_(sampler ? std::move(*sampler) : Sampler(parameters.samplerSettings())) {
    if (prompt.empty()) throw ModelError("cannot generate from an empty prompt");
    // Refused before any of it is evaluated: a prompt past the model's context (a chat template
    // that renders megabytes, say) would otherwise cost hours and memory without bound.
    const std::size_t context = static_cast<std::size_t>(model_.config().contextLength());
    if (cache_.offset() + prompt.size() > context)
        throw ModelError("the prompt of " + std::to_string(cache_.offset() + prompt.size()) +
                         " tokens is longer than the model's context of " + std::to_string(context) + " tokens");
    if (auto d = defaultProcessor(parameters)) chain_.push_back(std::move(d));
    for (auto& p : processors)
        if (p) chain_.push_back(std::move(p));
    const std::size_t step = static_cast<std::size_t>(std::max(parameters.prefillStepSize, 1));
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < prompt.size(); i += step)
        logits_ = model_.forward(prompt.subspan(i, std::min(step, prompt.size() - i)), cache_);
    prefillTime_ = std::chrono::steady_clock::now() - start;
    promptTokens_ = prompt.size();
    for (auto& p : chain_) p->prompt(wholePrompt.empty() ? prompt : wholePrompt);
}

std::optional<std::int32_t> TokenIterator::next() {
    if (static_cast<int>(generated_.size()) >= parameters_.maxTokens) return std::nullopt;
    // The context is full: nothing more can be fed.
    if (pendingFeed_ && cache_.offset() >= static_cast<std::size_t>(model_.config().contextLength())) return std::nullopt;
    if (pendingFeed_) {
        logits_ = model_.forward(std::span(&generated_.back(), 1), cache_);
        pendingFeed_ = false;
    }
    LogitsView view(logits_);
    for (auto& p : chain_) p->process(view, generated_);
    std::int32_t token = sampler_.sample(view);
    for (auto& p : chain_) p->didSample(token);
    generated_.push_back(token);
    pendingFeed_ = true;
    return token;
}

GenerationResult generate(TokenIterator& iterator, std::span<const std::int32_t> stopTokenIds,
                          const std::function<GenerateAction(std::span<const std::int32_t>)>& onToken,
                          const std::function<bool()>& isCancelled) {
    GenerationResult result;
    result.prefillTime = iterator.prefillTime();
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (isCancelled && isCancelled()) {
            result.stopReason = GenerationResult::StopReason::cancelled;
            break;
        }
        auto token = iterator.next();
        if (!token) {
            result.stopReason = GenerationResult::StopReason::maxTokens;
            break;
        }
        if (std::find(stopTokenIds.begin(), stopTokenIds.end(), *token) != stopTokenIds.end()) {
            result.stopReason = GenerationResult::StopReason::endOfSequence;
            break;
        }
        result.tokens.push_back(*token);
        if (onToken && onToken(result.tokens) == GenerateAction::stop) {
            result.stopReason = GenerationResult::StopReason::callback;
            break;
        }
    }
    result.decodeTime = std::chrono::steady_clock::now() - start;
    return result;
}

} // namespace corvel::lm
