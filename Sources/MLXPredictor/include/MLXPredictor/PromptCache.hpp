// The key-value cache of the last prompt the model evaluated, and how much of the next prompt it
// already holds. Used only inside worker jobs, one at a time, so it has no lock of its own.
#pragma once

#include "CoreModel/SettingsTypes.hpp"
#include "LanguageModel/KVCache.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "MLXPredictor/DebugOutput.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel {

// The smallest shared run worth reusing: chat prompts share a long system part anyway, so a short
// overlap there says little.
size_t cacheReuseFloor(PromptStyle style);

class PromptCache {
  public:
    struct Prepared {
        // The cache to evaluate into; shared with this object, so what the caller evaluates
        // (prompt rest and generated tokens) stays in it for the next request.
        std::shared_ptr<lm::KVCache> cache;
        std::vector<int32_t> toEvaluate;
    };

    explicit PromptCache(DebugSink debug = standardErrorDebugSink());

    // Trims the stored cache back to the run it shares with `prompt` and returns the rest to
    // evaluate; starts over with a fresh cache and the whole prompt whenever reuse is impossible
    // or doubtful. At least one token is always left to evaluate for a non-empty prompt.
    // A cache is reused only by the model object that filled it, under the same id: another
    // model (a reload under the same id included) may lay its keys and values out differently.
    Prepared prepare(std::span<const int32_t> prompt, const std::string& modelId, size_t minimumReuse,
                     const std::shared_ptr<const lm::LanguageModel>& model);

    void invalidate();

    const std::vector<int32_t>& tokens() const { return tokens_; }
    const std::optional<std::string>& modelId() const { return modelId_; }
    const std::shared_ptr<lm::KVCache>& cache() const { return cache_; }

  private:
    Prepared rebuild(std::span<const int32_t> prompt, const std::string& modelId,
                     const std::shared_ptr<const lm::LanguageModel>& model, std::string_view reason);

    DebugSink debug_;
    std::vector<int32_t> tokens_;
    std::shared_ptr<lm::KVCache> cache_;
    std::optional<std::string> modelId_;
    // The model that filled cache_; held weakly so a dropped model is never kept alive by it (and
    // an expired one matches no model, whatever address a later one gets).
    std::weak_ptr<const lm::LanguageModel> filledBy_;
};

} // namespace corvel
