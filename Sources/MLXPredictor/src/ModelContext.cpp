#include "MLXPredictor/ModelContext.hpp"

#include "ModelErrors/Errors.hpp"
#include "MLXPredictor/HTTPSModelDownloader.hpp"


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

std::shared_ptr<ModelContext> ModelContext::load(const std::filesystem::path& folder, const std::string& modelId,
                                                 lm::LoadOptions options) {
    std::shared_ptr<lm::LanguageModel> model = lm::loadModel(folder, options);
    return make(modelId, std::move(model), lm::Tokenizer::fromFolder(folder));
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
