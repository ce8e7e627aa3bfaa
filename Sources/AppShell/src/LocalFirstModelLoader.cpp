#include "AppShell/LocalFirstModelLoader.hpp"

#include "ModelManager/ModelCacheManager.hpp"
#include "Support/Log.hpp"

namespace corvel {
namespace fs = std::filesystem;

std::optional<fs::path> LocalFirstModelLoader::installedFolder(const fs::path& modelsDirectory,
                                                               const std::string& modelId) {
    return ModelCacheManager(modelsDirectory).installedRevision(modelId);
}

std::shared_ptr<ModelContext> LocalFirstModelLoader::load(const std::string& modelId,
                                                          const std::optional<fs::path>& modelsDirectory,
                                                          const Progress& progress,
                                                          const std::shared_ptr<CancellationFlag>& cancellation) {
    if (modelsDirectory) {
        if (auto folder = installedFolder(*modelsDirectory, modelId)) {
            clog("model: loading the installed copy (revision " + folder->filename().string() + ")");
            return ModelContext::load(*folder, modelId);
        }
    }
    return fetching_->load(modelId, modelsDirectory, progress, cancellation);
}

} // namespace corvel
