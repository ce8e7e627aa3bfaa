// Reuse of the key-value cache across keystrokes.
#include "MLXPredictor/PromptCache.hpp"

#include <algorithm>

namespace corvel {

size_t cacheReuseFloor(PromptStyle style) {
    return style == PromptStyle::rawContinuation ? 8 : 32;
}

PromptCache::PromptCache(DebugSink debug) : debug_(std::move(debug)) {}

PromptCache::Prepared PromptCache::rebuild(std::span<const int32_t> prompt, const std::string& modelId,
                                           const std::shared_ptr<const lm::LanguageModel>& model,
                                           std::string_view reason) {
    if (debug_) debug_("CACHE: rebuilt (" + std::string(reason) + ")\n");
    cache_ = std::make_shared<lm::KVCache>(model->newCache());
    tokens_.assign(prompt.begin(), prompt.end());
    modelId_ = modelId;
    filledBy_ = model;
    return {cache_, tokens_};
}

PromptCache::Prepared PromptCache::prepare(std::span<const int32_t> prompt, const std::string& modelId,
                                           size_t minimumReuse,
                                           const std::shared_ptr<const lm::LanguageModel>& model) {
    if (prompt.empty()) return {std::make_shared<lm::KVCache>(model->newCache()), {}};
    if (!modelId_ || *modelId_ != modelId || filledBy_.lock() != model || !cache_ || cache_->layerCount() == 0)
        return rebuild(prompt, modelId, model, "no cache");

    size_t shared = 0;
    const size_t limit = std::min(tokens_.size(), prompt.size());
    while (shared < limit && tokens_[shared] == prompt[shared])
        ++shared;
    shared = std::min(shared, prompt.size() - 1);

    if (shared < minimumReuse) return rebuild(prompt, modelId, model, "shared=" + std::to_string(shared));
    if (!cache_->isTrimmable()) return rebuild(prompt, modelId, model, "not trimmable");

    const size_t offset = cache_->layerOffset(0);
    if (offset < shared)
        return rebuild(prompt, modelId, model,
                       "offset " + std::to_string(offset) + " < shared " + std::to_string(shared));
    if (offset > shared) cache_->trim(offset - shared);

    for (size_t layer = 0; layer < cache_->layerCount(); ++layer)
        if (cache_->layerOffset(layer) != shared) return rebuild(prompt, modelId, model, "trim landed wrong");

    tokens_.assign(prompt.begin(), prompt.end());
    modelId_ = modelId;
    return {cache_, std::vector<int32_t>(prompt.begin() + static_cast<std::ptrdiff_t>(shared), prompt.end())};
}

void PromptCache::invalidate() {
    tokens_.clear();
    cache_.reset();
    modelId_.reset();
    filledBy_.reset();
}

} // namespace corvel
