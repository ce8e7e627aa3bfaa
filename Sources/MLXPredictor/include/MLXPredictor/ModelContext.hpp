// A loaded model as the runner uses it: configuration, network, tokenizer and the input
// processor that turns chat messages into token ids through the model's chat template.
#pragma once

#include "LanguageModel/LanguageModel.hpp"
#include "MLXPredictor/ChatInputProcessor.hpp"
#include "MLXPredictor/TokenizerVocabulary.hpp"
#include "LanguageModel/ModelConfig.hpp"
#include "Tokenizer/Tokenizer.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct ModelContext {
    std::string modelId;
    lm::ModelConfig config;
    std::shared_ptr<lm::LanguageModel> model;
    std::shared_ptr<const lm::Tokenizer> tokenizer;
    // Chat messages to prompt tokens through the model's chat template.
    std::shared_ptr<const ChatInputProcessor> inputProcessor;
    // The tokenizer as token healing and the prefix index read it.
    std::shared_ptr<const TokenizerVocabulary> vocabulary;

    // Builds the context around a loaded model and tokenizer (tests use scripted models).
    static std::shared_ptr<ModelContext> make(std::string modelId, std::shared_ptr<lm::LanguageModel> model,
                                              lm::Tokenizer tokenizer);

    // Builds the context from a model folder: config.json, the safetensors weights, the
    // tokenizer files. Throws the runtime's ModelError with a description of the problem.
    static std::shared_ptr<ModelContext> load(const std::filesystem::path& folder, const std::string& modelId,
                                              lm::LoadOptions options = {});
};

// Brings a model into memory: fetches its files when needed and builds its context. The
// runner's default fetches into its models folder through HTTPSModelDownloader.
class ModelLoader {
public:
    using Progress = std::function<void(double fractionCompleted)>;
    virtual ~ModelLoader() = default;
    // Runs on a thread of its own. When `cancellation` is set (the load was superseded or the
    // runner is going away) the load should end soon by throwing; what it fetched so far stays
    // for a later load to resume.
    virtual std::shared_ptr<ModelContext> load(const std::string& modelId,
                                               const std::optional<std::filesystem::path>& modelsDirectory,
                                               const Progress& progress,
                                               const std::shared_ptr<CancellationFlag>& cancellation) = 0;

    // How the runtime runs the models this loader builds (thread count); the runner sets it from
    // its configuration before the first load.
    void setRuntimeOptions(lm::LoadOptions options) { runtimeOptions_ = options; }
    const lm::LoadOptions& runtimeOptions() const { return runtimeOptions_; }

protected:
    lm::LoadOptions runtimeOptions_;
};

class DownloadingModelLoader final : public ModelLoader {
public:
    // The files a model needs: weights, configuration and tokenizer files, chat templates.
    static const std::vector<std::string>& filePatterns();
    std::shared_ptr<ModelContext> load(const std::string& modelId,
                                       const std::optional<std::filesystem::path>& modelsDirectory,
                                       const Progress& progress,
                                       const std::shared_ptr<CancellationFlag>& cancellation) override;
};

} // namespace corvel
