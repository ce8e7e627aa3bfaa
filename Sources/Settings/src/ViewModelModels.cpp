// The settings view model's models: disk state, downloads, deletion, the custom model, and the
// fine-tuning of the active model's confidence values.
#include "Settings/ModelSettingsViewModel.hpp"

#include "ModelManager/ModelProfile.hpp"
#include "Support/Files.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"
#include "ViewModelText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel {

namespace {

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

} // namespace

// --- Model -----------------------------------------------------------------------------------

ModelSettingsViewModel::DiskState ModelSettingsViewModel::diskState(const std::string& id) const {
    auto it = diskState_.find(id);
    return it == diskState_.end() ? DiskState{} : it->second;
}

std::string ModelSettingsViewModel::formatBytes(int64_t bytes) {
    double gb = static_cast<double>(bytes) / 1e9;
    if (gb >= 0.1) return format("%.1f GB", gb);
    return format("%.0f MB", static_cast<double>(bytes) / 1e6);
}

std::string ModelSettingsViewModel::diskLabel(const DiskState& state, double approxGB) {
    switch (state.kind) {
    case DiskState::Kind::downloaded:
        return "Downloaded \u00b7 " + formatBytes(state.bytes);
    case DiskState::Kind::incomplete:
        return "Incomplete \u00b7 " + formatBytes(state.bytes);
    case DiskState::Kind::downloading:
        return "Downloading\u2026";
    default:
        return format("~%.1f GB", approxGB);
    }
}

std::string ModelSettingsViewModel::extraModelName(const std::string& id) {
    std::string last;
    size_t start = 0;
    while (start <= id.size()) {
        size_t end = id.find('/', start);
        if (end == std::string::npos) end = id.size();
        if (end > start) last = id.substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? id : last;
}

void ModelSettingsViewModel::refreshDisk() {
    std::set<std::string> catalogIds;
    for (const auto& m : catalog_)
        catalogIds.insert(m.repoId);
    std::vector<std::string> extras;
    for (auto& id : cache_.downloadedModelIds())
        if (!catalogIds.count(id)) extras.push_back(id);
    std::vector<std::string> work;
    for (const auto& m : catalog_)
        work.push_back(m.repoId);
    work.insert(work.end(), extras.begin(), extras.end());

    auto state = diskState_;
    int64_t total = 0;
    for (const auto& id : work) {
        auto it = state.find(id);
        if (it != state.end() && it->second.kind == DiskState::Kind::downloading) continue;
        if (cache_.isDownloaded(id)) {
            int64_t size = cache_.sizeOnDisk(id);
            // The rule the setup and the model loader apply: weights alone are not a copy that loads.
            auto missing = cache_.missingFromCopy(id);
            state[id] = missing.empty() ? DiskState::downloaded(size) : DiskState::incomplete(size, std::move(missing));
            total += size;
        } else {
            state[id] = DiskState::notDownloaded();
        }
    }
    assign(extraModels_, std::move(extras));
    assign(diskState_, std::move(state));
    assign(totalDiskText_, total > 0 ? "Total on disk: " + formatBytes(total) : std::string());
}

void ModelSettingsViewModel::fastDownload(const CatalogModel& model) {
    if (!services_.downloads) return;
    if (services_.downloads->isDownloading(model.repoId)) return;
    // The registry reports the start (which clears an earlier error) through onDownloadStatus.
    services_.downloads->start(model.repoId);
}

void ModelSettingsViewModel::cancelDownload(const std::string& id) {
    if (services_.downloads) services_.downloads->cancel(id);
}

void ModelSettingsViewModel::onDownloadStatus(const std::string& id,
                                              const ModelDownloadRegistry::Status& status) {
    using Phase = ModelDownloadRegistry::Status::Phase;
    switch (status.phase) {
    case Phase::downloading: {
        // A new attempt clears the error an earlier one left.
        bool wasDownloading = diskState(id).kind == DiskState::Kind::downloading;
        if (!wasDownloading) {
            downloadErrorModelId_.reset();
            assign(downloadError_, std::nullopt);
        }
        diskState_[id] = DiskState::downloading(status.fraction);
        notify(wasDownloading ? Change::downloadProgress : Change::other);
        return;
    }
    case Phase::failed:
        pendingCustomEnded(id, false);
        if (downloadErrorModelId_ != id) {
            // Another model's failure: shown anew at that model, even with the same text.
            downloadErrorModelId_ = id;
            downloadError_.reset();
        }
        assign(downloadError_, status.error);
        [[fallthrough]];
    case Phase::finished:
    case Phase::cancelled:
        if (diskState(id).kind == DiskState::Kind::downloading) {
            diskState_[id] = DiskState{};
            notify();
        }
        refreshDisk();
        if (status.phase != Phase::failed) pendingCustomEnded(id, status.phase == Phase::finished);
        return;
    }
}

void ModelSettingsViewModel::revealModelsFolder() {
    try {
        createDirectories(cache_.cacheRoot());
    } catch (const std::exception&) {
        // The file manager is asked to open it anyway.
    }
    if (services_.prompts) services_.prompts->openFolder(cache_.cacheRoot());
    refreshDisk();
}

void ModelSettingsViewModel::deleteModel(const std::string& id) {
    if (id == activeModelId_) return;
    const auto folder = cache_.directory(id);
    if (!folder || !services_.prompts || !services_.prompts->confirmDeleteModel(id, *folder, cache_.sizeOnDisk(id)))
        return;
    try {
        cache_.remove(id);
    } catch (const std::exception&) {
        clog("settings: deleting a model folder failed");
    }
    refreshDisk();
}

void ModelSettingsViewModel::select(const std::string& id) {
    // Another model chosen meanwhile: a custom one still being fetched no longer takes over when
    // its copy is complete.
    if (pendingCustomId_ && *pendingCustomId_ != id) assign(pendingCustomId_, std::nullopt);
    assign(activeModelId_, id);
    assign(modelThresholds_, config_.confidenceThresholds(id));
    assign(confidencePreset_, ConfidencePresets::matching(modelThresholds_));
    if (callbacks_.onSelect) callbacks_.onSelect(id);
}

bool ModelSettingsViewModel::canUseCustom() const {
    return !trimSpacesAndTabs(customId_).empty();
}

void ModelSettingsViewModel::useCustom() {
    std::string id = text::trimmed(customId_);
    if (id.empty()) return;
    if (!ModelCacheManager::isValidRepositoryId(id)) {
        assign(customIdError_, std::optional<std::string>(ModelDownloadError::badRepoId(id).what()));
        return;
    }
    assign(customIdError_, std::nullopt);
    if (!services_.downloads || cache_.installedRevision(id)) {
        select(id);
        assign(customId_, std::string());
        return;
    }
    // Not here yet: fetched first, so a model that cannot be had (offline, a name the hub does not
    // know) never replaces the one that works.
    assign(pendingCustomId_, std::optional<std::string>(id));
    if (downloadErrorModelId_ == id) {
        downloadErrorModelId_.reset();
        assign(downloadError_, std::nullopt);
    }
    services_.downloads->start(id);
}

void ModelSettingsViewModel::pendingCustomEnded(const std::string& id, bool finished) {
    if (pendingCustomId_ != id) return;
    assign(pendingCustomId_, std::nullopt);
    if (!finished) return;
    const std::vector<std::string> missing =
        cache_.placementFolder(id) ? ModelCacheManager::missingFiles(*cache_.placementFolder(id))
                                   : std::vector<std::string>{};
    if (!cache_.installedRevision(id)) {
        std::string listed;
        for (size_t i = 0; i < missing.size() && i < 4; ++i) listed += (i ? ", " : "") + missing[i];
        downloadErrorModelId_ = id;
        downloadError_.reset();
        assign(downloadError_, std::optional<std::string>(
                                   id + " isn\u2019t a complete model" + (listed.empty() ? "" : " (missing: " + listed + ")") +
                                   ". The current model stays active."));
        return;
    }
    select(id);
    if (text::trimmed(customId_) == id) assign(customId_, std::string());
}

bool ModelSettingsViewModel::activeModelIsCustom() const {
    return !ModelCatalog::model(activeModelId_).has_value();
}

bool ModelSettingsViewModel::activeModelIsBase() const {
    return ModelProfile::resolve(activeModelId_, std::nullopt).promptStyle == PromptStyle::rawContinuation;
}

// --- Model tuning ----------------------------------------------------------------------------

void ModelSettingsViewModel::setModelConfidence(CompletionLength length, float value) {
    assign(modelThresholds_, modelThresholds_.setting(length, value));
    // Always the model active now: a slider still moving after a switch must not write the old one.
    config_.setConfidenceThresholds(modelThresholds_, activeModelId_);
    assign(confidencePreset_, ConfidencePresets::matching(modelThresholds_));
}

void ModelSettingsViewModel::setModelConfidenceValue(CompletionLength length, double value) {
    if (std::isnan(value) || value < 0) value = 0;
    if (value > 1) value = 1;
    setModelConfidence(length, static_cast<float>(value));
}

void ModelSettingsViewModel::resetModelConfidence() {
    config_.resetConfidenceThresholds(activeModelId_);
    assign(modelThresholds_, config_.confidenceThresholds(activeModelId_));
    assign(confidencePreset_, ConfidencePresets::matching(modelThresholds_));
}

std::string ModelSettingsViewModel::formatThreshold(float value) {
    std::string three = format("%.3f", static_cast<double>(value));
    if (three.size() > 1 && three.back() == '0') three.pop_back();
    return three;
}

std::optional<float> ModelSettingsViewModel::parseThreshold(const std::string& textIn) {
    std::string t = text::trimmed(textIn);
    if (t.empty() || t.size() > 32) return std::nullopt;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    if (std::count(t.begin(), t.end(), '.') > 1 || t == ".") return std::nullopt;
    double v = std::strtod(t.c_str(), nullptr);
    if (!(v >= 0 && v <= 1)) return std::nullopt;
    return static_cast<float>(v);
}

} // namespace corvel
