#include "MLXPredictor/ModelContext.hpp"

#include "ModelErrors/Errors.hpp"
#include "MLXPredictor/HTTPSModelDownloader.hpp"

#include <algorithm>
#include <cmath>

namespace corvel {

std::shared_ptr<ModelContext> ModelContext::make(std::string modelId, std::shared_ptr<lm::LanguageModel> model,
                                                 lm::Tokenizer tokenizer) {
    auto context = std::make_shared<ModelContext>();
    context->modelId = std::move(modelId);
    context->config = model->config();
    context->model = std::move(model);
    context->tokenizer = std::make_shared<const lm::Tokenizer>(std::move(tokenizer));
    context->inputProcessor = std::make_shared<const ChatInputProcessor>(*context->tokenizer);
    context->vocabulary = std::make_shared<const TokenizerVocabulary>(*context->tokenizer);
    return context;
}

namespace {

// Weights that read well but hold NaN or infinities (a damaged or hostile file) give a model
// that loads and never suggests anything. One position through the model shows it: a model
// whose logits are not all finite numbers is refused here instead of counting as ready.
void checkFirstForwardPass(lm::LanguageModel& model, const lm::Tokenizer& tokenizer,
                           const std::filesystem::path& folder) {
    std::vector<int32_t> tokens = tokenizer.encode("The", false);
    if (tokens.empty() || tokens.front() < 0 || tokens.front() >= model.vocabularySize()) tokens = {0};
    lm::KVCache cache = model.newCache();
    const std::vector<float> logits = model.forward(std::span(tokens.data(), 1), cache);
    const auto bad = std::count_if(logits.begin(), logits.end(), [](float v) { return !std::isfinite(v); });
    if (bad == 0) return;
    throw lm::ModelError("The model in \u201C" + folder.string() + "\u201D gives no usable output: its first step produced " +
                         std::to_string(bad) + " of " + std::to_string(logits.size()) +
                         " scores that are not numbers (NaN or infinite), so its weights are damaged. "
                         "Delete the folder and download the model again.");
}

} // namespace

std::shared_ptr<ModelContext> ModelContext::load(const std::filesystem::path& folder, const std::string& modelId,
                                                 lm::LoadOptions options) {
    std::shared_ptr<lm::LanguageModel> model = lm::loadModel(folder, options);
    lm::Tokenizer tokenizer = lm::Tokenizer::fromFolder(folder);
    checkFirstForwardPass(*model, tokenizer, folder);
    return make(modelId, std::move(model), std::move(tokenizer));
}

const std::vector<std::string>& DownloadingModelLoader::filePatterns() {
    static const std::vector<std::string> patterns{"*.safetensors", "*.json", "*.jinja"};
    return patterns;
}

std::shared_ptr<ModelContext> DownloadingModelLoader::load(const std::string& modelId,
                                                           const std::optional<std::filesystem::path>& modelsDirectory,
                                                           const Progress& progress,
                                                           const std::shared_ptr<CancellationFlag>& cancellation) {
    // Without a models folder there is nowhere of our own to keep the files; every
    // configuration the app builds names one.
    if (!modelsDirectory) throw lm::ModelError("No models folder is configured for " + modelId + ".");
    HTTPSModelDownloader downloader(*modelsDirectory);
    auto folder = downloader.download(modelId, "main", filePatterns(), false, [&](const DownloadProgress& p) {
        if (progress) progress(p.fractionCompleted());
    }, cancellation);
    return ModelContext::load(folder, modelId, runtimeOptions_);
}

} // namespace corvel
