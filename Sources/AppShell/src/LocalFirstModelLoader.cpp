#include "AppShell/LocalFirstModelLoader.hpp"

#include "ModelManager/ModelCacheManager.hpp"
#include "Support/Log.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace corvel {
namespace fs = std::filesystem;

namespace {
bool isComplete(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "config.json", ec) || !fs::is_regular_file(folder / "tokenizer.json", ec))
        return false;
    bool weights = false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".partial") || name.ends_with(".download")) return false;
        if (name.ends_with(".safetensors") && it->is_regular_file(ec)) weights = true;
    }
    return weights && !ec;
}
} // namespace

std::optional<fs::path> LocalFirstModelLoader::installedFolder(const fs::path& modelsDirectory,
                                                               const std::string& modelId) {
    const auto root = ModelCacheManager(modelsDirectory).directory(modelId);
    if (!root) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) return std::nullopt;
    if (isComplete(*root / "main")) return *root / "main";
    std::vector<fs::path> revisions;
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) revisions.push_back(it->path());
    std::sort(revisions.begin(), revisions.end());
    for (const auto& r : revisions)
        if (isComplete(r)) return r;
    return std::nullopt;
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
