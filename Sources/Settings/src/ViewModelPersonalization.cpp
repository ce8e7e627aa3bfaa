// The settings view model's personalization data: clearing, the review, deleting one entry,
// exporting, and the evidence shown for an entry.
#include "Settings/ModelSettingsViewModel.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Support/Log.hpp"

#include <algorithm>
#include <ctime>

namespace corvel {

namespace {

std::string formatDate(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%b %e, %Y, %H:%M", &local);
    std::string out = buffer;
    // "%e" pads single-digit days with a space.
    if (auto pos = out.find("  "); pos != std::string::npos) out.erase(pos, 1);
    return out;
}

} // namespace

// --- Personalization ---------------------------------------------------------------------------

void ModelSettingsViewModel::clearLearnedData() {
    if (!services_.personalizer) return;
    if (!services_.prompts || !services_.prompts->confirmClearLearnedData()) return;
    try {
        services_.personalizer->clear();
        assign(clearError_, std::nullopt);
    } catch (const std::exception& error) {
        assign(clearError_, std::optional<std::string>(error.what()));
        clog("settings: clearing learned data failed");
    }
    assign(learnedCount_, services_.personalizer->learnedCount());
    reviewEntries_.clear();
    notify();
    assign(showsReview_, false);
}

void ModelSettingsViewModel::reviewPersonalizationData() {
    if (!services_.personalizer) return;
    reviewEntries_ = services_.personalizer->reviewEntries();
    notify();
    assign(showsReview_, true);
}

void ModelSettingsViewModel::deletePersonalizationEntry(const std::string& id) {
    if (!services_.personalizer) return;
    try {
        if (!services_.personalizer->deleteReviewEntry(id)) return;
    } catch (const std::exception& error) {
        assign(deletionError_, std::optional<std::string>(error.what()));
        return;
    }
    reviewEntries_ = services_.personalizer->reviewEntries();
    notify();
    assign(learnedCount_, services_.personalizer->learnedCount());
}

void ModelSettingsViewModel::exportPersonalizationData() {
    if (!services_.personalizer || !services_.prompts) return;
    auto path = services_.prompts->chooseExportFile();
    if (!path) return;
    try {
        services_.personalizer->writeReviewExport(*path);
    } catch (const std::exception& error) {
        assign(exportError_, std::optional<std::string>(error.what()));
    }
}

std::vector<std::pair<std::string, std::string>>
ModelSettingsViewModel::evidence(const Personalizer::ReviewEntry& entry) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("Language", entry.language ? displayName(*entry.language) : "Unknown");
    rows.emplace_back("Occurrences", std::to_string(entry.occurrenceCount));
    if (entry.firstSeenAt) rows.emplace_back("First seen", formatDate(*entry.firstSeenAt));
    if (entry.lastSeenAt) rows.emplace_back("Last seen", formatDate(*entry.lastSeenAt));
    auto add = [&](const char* label, const std::map<std::string, int64_t>& counts) {
        std::vector<std::string> keys;
        for (const auto& [key, count] : counts)
            keys.push_back(key);
        std::sort(keys.begin(), keys.end(), WritingLanguages::plainLess);
        for (const auto& key : keys)
            rows.emplace_back(label, key + " \u00b7 " + std::to_string(counts.at(key)));
    };
    add("Application", entry.appOccurrences);
    add("Website", entry.websiteOccurrences);
    add("Source", entry.provenance);
    return rows;
}

} // namespace corvel
