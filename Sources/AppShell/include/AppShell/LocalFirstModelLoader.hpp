// Loads a model from the models folder when a complete copy is already there, and only otherwise
// fetches it: an installed model starts without any network.
#pragma once

#include "MLXPredictor/ModelContext.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace corvel {

class LocalFirstModelLoader final : public ModelLoader {
  public:
    explicit LocalFirstModelLoader(std::shared_ptr<ModelLoader> fetching = std::make_shared<DownloadingModelLoader>())
        : fetching_(std::move(fetching)) {}

    // The revision folder under models/<owner>--<name>/ that holds a complete model
    // (ModelCacheManager::installedRevision, the same test the setup uses).
    static std::optional<std::filesystem::path> installedFolder(const std::filesystem::path& modelsDirectory,
                                                                const std::string& modelId);

    std::shared_ptr<ModelContext> load(const std::string& modelId,
                                       const std::optional<std::filesystem::path>& modelsDirectory,
                                       const Progress& progress,
                                       const std::shared_ptr<CancellationFlag>& cancellation) override;

  private:
    std::shared_ptr<ModelLoader> fetching_;
};

} // namespace corvel
