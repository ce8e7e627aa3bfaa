// The state behind the settings window: every setting copied out of the stores when the window
// opens, changed only through operations that write straight through to the store, plus the
// window's own state (tab, pending entry texts, sheets, error texts, per-model disk state). No
// display needed: the Qt views read it and call its operations.
#pragma once

#include "AppConfig/AppConfigStore.hpp"
#include "AppConfig/KeyBinding.hpp"
#include "CoreModel/ConfidenceThresholds.hpp"
#include "CoreModel/SettingsTypes.hpp"
#include "MLXPredictor/ModelDownloadRegistry.hpp"
#include "ModelManager/ConfidencePreset.hpp"
#include "ModelManager/ModelCacheManager.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Personalization/Personalizer.hpp"
#include "Settings/DesktopApps.hpp"
#include "Settings/SettingsTab.hpp"
#include "Snippets/SnippetStore.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvel {

class SpellCheckerLanguages;

// The modal questions and panels the view model needs answered; the window implements them with
// dialogs, tests with scripted answers. All run on the main thread and block until answered.
class SettingsPrompts {
  public:
    virtual ~SettingsPrompts() = default;
    // "Clear all learned data?" — true to go ahead.
    virtual bool confirmClearLearnedData() = 0;
    // The informational notice shown each time grammar checking is switched on.
    virtual void showGrammarNotice() = 0;
    // Where to write the export; nothing when cancelled.
    virtual std::optional<std::filesystem::path> chooseExportFile() = 0;
    // An installed app to give its own settings; nothing when cancelled.
    virtual std::optional<DesktopApp> chooseApp() = 0;
    // Opens a folder in the file manager.
    virtual void openFolder(const std::filesystem::path& folder) = 0;
    // "Delete this model's files?" (its id, its folder, the bytes in it) — true to go ahead. The
    // folder may hold a copy the user put there by hand, which nothing can bring back.
    virtual bool confirmDeleteModel(const std::string& id, const std::filesystem::path& folder, int64_t bytes) = 0;
};

// The launch-at-login service, replaceable in tests.
struct LoginItemControl {
    std::function<bool()> isEnabled;
    std::function<bool(bool)> setEnabled;
    std::function<bool()> requiresApproval;
    std::function<void()> openSettings;
    static LoginItemControl standard();
};

struct SettingsServices {
    AppConfigStore* config = nullptr;
    Personalizer* personalizer = nullptr;
    SnippetStore* snippetStore = nullptr;
    MainQueue* mainQueue = nullptr;
    // Optional: without it no writing languages are offered.
    SpellCheckerLanguages* spelling = nullptr;
    // Optional: without it the Download buttons start nothing.
    ModelDownloadRegistry* downloads = nullptr;
    SettingsPrompts* prompts = nullptr;
    std::filesystem::path modelsDirectory;
    LoginItemControl loginItem = LoginItemControl::standard();
    std::string ownBundleID = "app.velmarin.Velmarin";
    // The name of a running app with this identifier, when one runs.
    std::function<std::optional<std::string>(const std::string&)> runningAppName;
    // Whether two models fit in memory at once.
    bool supportsTwoModels = true;
};

struct SettingsCallbacks {
    std::function<std::optional<std::pair<std::string, std::string>>()> currentAppProvider;
    std::function<std::optional<std::string>()> currentSiteProvider;
    std::function<void(const std::string&)> onSelect;
    std::function<void(bool)> onModelWordBoundaryChange;
    // Asynchronous: calls its argument (on the main queue) with the status line.
    std::function<void(std::function<void(std::string)>)> statusProvider;
};

class ModelSettingsViewModel : public std::enable_shared_from_this<ModelSettingsViewModel> {
  public:
    struct KnownApp {
        std::string bundleID;
        std::string displayName;
        bool operator==(const KnownApp&) const = default;
    };
    struct DiskState {
        // incomplete: weights are on disk but the copy lacks what loading needs (`missing`, one
        // line per file, as the setup names them).
        enum class Kind { downloaded, incomplete, downloading, unknown, notDownloaded };
        Kind kind = Kind::unknown;
        int64_t bytes = 0;
        double fraction = 0;
        std::vector<std::string> missing;
        bool operator==(const DiskState&) const = default;
        static DiskState downloaded(int64_t b) { return {Kind::downloaded, b, 0, {}}; }
        static DiskState incomplete(int64_t b, std::vector<std::string> m) {
            return {Kind::incomplete, b, 0, std::move(m)};
        }
        static DiskState downloading(double f) { return {Kind::downloading, 0, f, {}}; }
        static DiskState notDownloaded() { return {Kind::notDownloaded, 0, 0, {}}; }
        bool onDisk() const { return kind == Kind::downloaded || kind == Kind::incomplete; }
    };
    struct PromptStyleOption {
        std::string id, name, detail;
    };
    struct GrammarModelOption {
        std::string id, name;
        bool operator==(const GrammarModelOption&) const = default;
    };

    static constexpr double statusInterval = 1.0;

    // Builds the view model and starts its status poll; use `make` so the poll can hold it weakly.
    static std::shared_ptr<ModelSettingsViewModel> make(std::string activeModelId, SettingsServices services,
                                                        SettingsCallbacks callbacks);
    ~ModelSettingsViewModel();
    ModelSettingsViewModel(const ModelSettingsViewModel&) = delete;
    ModelSettingsViewModel& operator=(const ModelSettingsViewModel&) = delete;

    // What changed, so a view can update a line in place instead of rebuilding under the user's
    // typing: the status line (every second) and download progress (up to 20 times a second).
    enum class Change { status, downloadProgress, other };
    // Called after every change of an observed property (equal assignments stay quiet).
    void setOnChange(std::function<void(Change)> onChange) { onChange_ = std::move(onChange); }
    // Count of change notifications so far (tests and redraw bookkeeping).
    uint64_t changeCount() const { return changeCount_; }

    // --- Window state ----------------------------------------------------------------------------
    SettingsTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(SettingsTab tab) { assign(selectedTab_, tab); }
    bool languagesExpanded() const { return languagesExpanded_; }
    void setLanguagesExpanded(bool on) { assign(languagesExpanded_, on); }
    bool scrollToLanguages() const { return scrollToLanguages_; }
    void setScrollToLanguages(bool on) { assign(scrollToLanguages_, on); }
    void apply(const SettingsFocus& focus);
    const std::string& statusText() const { return statusText_; }

    // --- General -------------------------------------------------------------------------------
    bool launchAtLoginEnabled() const { return launchAtLoginEnabled_; }
    void setLaunchAtLogin(bool on);
    CompletionLength completionLength() const { return completionLength_; }
    void setCompletionLength(CompletionLength length);
    bool spellCorrectionEnabled() const { return spellCorrectionEnabled_; }
    void setSpellCorrection(bool on);
    bool doubleTabAcceptsWholeSuggestion() const { return doubleTabAcceptsWholeSuggestion_; }
    void setDoubleTabAcceptsWholeSuggestion(bool on);
    bool wordCompletionEnabled() const { return wordCompletionEnabled_; }

    // --- Writing languages ---------------------------------------------------------------------
    const std::set<std::string>& writingLanguages() const { return writingLanguages_; }
    void setWritingLanguage(const std::string& code, bool on);
    void clearWritingLanguages();
    const std::map<std::string, std::string>& variantSelections() const { return variantSelections_; }
    void setVariant(const std::optional<std::string>& variant, const std::string& base);
    const std::set<std::string>& languagesIgnoringMissingDiacritics() const { return ignoringDiacritics_; }
    void setIgnoreMissingDiacritics(bool ignore, const std::string& code);
    const std::vector<std::string>& availableLanguages() const { return availableLanguages_; }
    const std::vector<std::string>& unavailableLanguages() const { return unavailableLanguages_; }
    static std::string displayName(const std::string& code);
    std::string writingLanguagesSummary() const;
    std::vector<std::string> languagesWithVariants() const;
    std::vector<std::string> variants(const std::string& base) const;
    std::optional<std::string> variant(const std::string& base) const;
    static std::string variantLabel(const std::string& variant, const std::string& base);
    std::string resolvedVariantLabel(const std::string& base) const;
    std::vector<std::string> selectedDiacriticOptions() const;
    bool ignoresMissingDiacritics(const std::string& code) const {
        return ignoringDiacritics_.count(code) > 0;
    }
    static std::string missingDiacriticsDescription(const std::string& code);
    static size_t tunedLanguageCount();
    std::vector<std::string> untunedSelections() const;
    std::string untunedNote() const;
    static std::optional<std::string> unavailableLanguagesNote(const std::vector<std::string>& codes);
    std::optional<std::string> unavailableLanguagesNote() const {
        return unavailableLanguagesNote(unavailableLanguages_);
    }

    // --- Performance ---------------------------------------------------------------------------
    SuggestionDelay suggestionDelay() const { return suggestionDelay_; }
    void setSuggestionDelay(SuggestionDelay delay);
    bool streamingSuggestionsEnabled() const { return streamingSuggestionsEnabled_; }
    void setStreamingSuggestions(bool on);

    // --- Snippets ------------------------------------------------------------------------------
    const std::vector<Snippet>& snippetList() const { return snippetList_; }
    const std::string& newTrigger() const { return newTrigger_; }
    void setNewTrigger(std::string text) { assign(newTrigger_, std::move(text)); }
    const std::string& newExpansion() const { return newExpansion_; }
    void setNewExpansion(std::string text) { assign(newExpansion_, std::move(text)); }
    bool canAddSnippet() const;
    // Adds the entry as a snippet. A trigger with a space, tab or line break inside (it could never
    // be the word before the caret) or a blank expansion is refused with snippetEntryError(), and
    // the fields keep their text.
    void addSnippet();
    const std::optional<std::string>& snippetEntryError() const { return snippetEntryError_; }
    void deleteSnippet(const Uuid& id);
    // Set when the snippets file could not be written; cleared by the next successful save.
    const std::optional<std::string>& snippetSaveError() const { return snippetSaveError_; }

    // --- Apps ----------------------------------------------------------------------------------
    const std::string& globalInstructions() const { return globalInstructions_; }
    void setGlobalInstructions(std::string text); // edits and stores
    const std::string& globalStyleExamples() const { return globalStyleExamples_; }
    void setGlobalStyleExamples(std::string text);
    const std::string& perAppInstructions() const { return perAppInstructions_; }
    void setPerAppInstructions(std::string text);
    const std::string& currentAppStyleExamples() const { return currentAppStyleExamples_; }
    void setCurrentAppStyleExamples(std::string text);
    const std::vector<KnownApp>& knownApps() const { return knownApps_; }
    const std::vector<KnownApp>& configuredApps() const { return configuredApps_; }
    std::vector<KnownApp> displayedApps() const;
    const std::optional<std::string>& selectedAppBundleID() const { return selectedAppBundleID_; }
    bool selectedAppEnabled() const { return selectedAppEnabled_; }
    void selectApp(const std::optional<std::string>& bundleID);
    void setSelectedAppEnabled(bool on);
    void addAppFromPicker();
    void addApp(const std::string& bundleID, const std::optional<std::string>& name = std::nullopt);
    void removeApp(const std::string& bundleID);
    std::string appName(const std::string& bundleID) const;
    bool activeModelHonoursInstructions() const;

    // --- Websites ------------------------------------------------------------------------------
    const std::vector<std::string>& disabledWebsites() const { return disabledWebsites_; }
    const std::string& newWebsite() const { return newWebsite_; }
    void setNewWebsite(std::string text) { assign(newWebsite_, std::move(text)); }
    const std::optional<std::string>& selectedWebsite() const { return selectedWebsite_; }
    void setSelectedWebsite(std::optional<std::string> site) { assign(selectedWebsite_, std::move(site)); }
    const std::optional<std::string>& currentSite() const { return currentSite_; }
    std::optional<std::string> addableCurrentSite() const;
    static bool canAddWebsite(const std::string& text);
    void addWebsite(const std::string& text);
    void removeWebsite(const std::string& rule);

    // --- Context awareness ---------------------------------------------------------------------
    bool personalizationEnabled() const { return personalizationEnabled_; }
    void setPersonalization(bool on);
    bool websitePersonalizationEnabled() const { return websitePersonalizationEnabled_; }
    void setWebsitePersonalization(bool on);
    bool surroundingContextEnabled() const { return surroundingContextEnabled_; }
    void setSurroundingContextEnabled(bool on);
    bool clipboardAwareness() const { return clipboardAwareness_; }
    void setClipboardAwareness(bool on);
    int64_t learnedCount() const { return learnedCount_; }
    // Asks for confirmation first; a failure is kept in clearError().
    void clearLearnedData();
    const std::optional<std::string>& clearError() const { return clearError_; }
    void dismissClearError() { assign(clearError_, std::nullopt); }

    // --- Review sheet --------------------------------------------------------------------------
    const std::vector<Personalizer::ReviewEntry>& personalizationReviewEntries() const {
        return reviewEntries_;
    }
    bool showsPersonalizationReview() const { return showsReview_; }
    void setShowsPersonalizationReview(bool on) { assign(showsReview_, on); }
    void reviewPersonalizationData();
    void deletePersonalizationEntry(const std::string& id);
    void exportPersonalizationData();
    const std::optional<std::string>& personalizationExportError() const { return exportError_; }
    void dismissExportError() { assign(exportError_, std::nullopt); }
    const std::optional<std::string>& personalizationDeletionError() const { return deletionError_; }
    void dismissDeletionError() { assign(deletionError_, std::nullopt); }
    // The evidence rows of one entry: (label, value), in display order.
    static std::vector<std::pair<std::string, std::string>> evidence(const Personalizer::ReviewEntry& entry);

    // --- Model ---------------------------------------------------------------------------------
    const std::string& activeModelId() const { return activeModelId_; }
    const std::vector<CatalogModel>& catalog() const { return catalog_; }
    const std::map<std::string, DiskState>& diskState() const { return diskState_; }
    DiskState diskState(const std::string& id) const;
    const std::string& totalDiskText() const { return totalDiskText_; }
    const std::vector<std::string>& extraModels() const { return extraModels_; }
    const std::optional<std::string>& downloadError() const { return downloadError_; }
    // The model whose download failed with `downloadError`.
    const std::optional<std::string>& downloadErrorModelId() const { return downloadErrorModelId_; }
    const std::string& customId() const { return customId_; }
    void setCustomId(std::string text) { assign(customId_, std::move(text)); }
    bool canUseCustom() const;
    void refreshDisk();
    void fastDownload(const CatalogModel& model);
    void cancelDownload(const std::string& id);
    void revealModelsFolder();
    void deleteModel(const std::string& id);
    void select(const std::string& id);
    // Takes the trimmed custom id when it passes the cache's id rule; otherwise sets
    // customIdError() and changes nothing else. A model with a complete copy in the models folder
    // (or, without a download service, any) becomes active at once and the field empties; any
    // other is downloaded first while the working model stays active (pendingCustomId()): it
    // becomes active when its copy is complete, and a failure is told under the field, which
    // keeps the id.
    void useCustom();
    const std::optional<std::string>& customIdError() const { return customIdError_; }
    const std::optional<std::string>& pendingCustomId() const { return pendingCustomId_; }
    bool activeModelIsCustom() const;
    bool activeModelIsBase() const;
    static std::string formatBytes(int64_t bytes);
    static std::string diskLabel(const DiskState& state, double approxGB);
    static std::string extraModelName(const std::string& id);

    // --- Model tuning --------------------------------------------------------------------------
    const ConfidenceThresholds& modelThresholds() const { return modelThresholds_; }
    ConfidencePreset confidencePreset() const { return confidencePreset_; }
    void setModelConfidence(CompletionLength length, float value);
    // Clamped to 0...1 (not a number gives 0), then setModelConfidence.
    void setModelConfidenceValue(CompletionLength length, double value);
    void resetModelConfidence();
    // "0.60", "0.457": two to three fraction digits.
    static std::string formatThreshold(float value);
    // A typed value within 0...1, else nothing.
    static std::optional<float> parseThreshold(const std::string& text);

    // --- Advanced ------------------------------------------------------------------------------
    static const std::vector<PromptStyleOption>& promptStyleOptions();
    const std::string& promptStyleOverride() const { return promptStyleOverride_; }
    void setPromptStyle(const std::string& id);
    std::string automaticPromptStyleName() const;
    bool grammarEnabled() const { return grammarEnabled_; }
    void setGrammar(bool on);
    // The snapshot mode shows the grammar options without touching the store.
    void showGrammarEnabledWithoutStoring(bool on) { assign(grammarEnabled_, on); }
    const std::string& grammarModelOverride() const { return grammarModelOverride_; }
    void setGrammarModel(const std::string& id);
    const std::string& customGrammarId() const { return customGrammarId_; }
    void setCustomGrammarId(std::string text) { assign(customGrammarId_, std::move(text)); }
    bool canUseCustomGrammarModel() const;
    void useCustomGrammarModel();
    const std::optional<std::string>& customGrammarIdError() const { return customGrammarIdError_; }
    std::vector<GrammarModelOption> grammarModelOptions() const;
    bool activeModelSupportsGrammar() const;
    bool canRunASecondModel() const { return services_.supportsTwoModels; }
    const KeyBinding& grammarFixNearest() const { return grammarFixNearest_; }
    const KeyBinding& grammarFixAll() const { return grammarFixAll_; }
    // False (nothing stored) when the binding lacks Control, Alt or Super, or equals the other action's.
    bool setGrammarFixNearest(const KeyBinding& binding);
    bool setGrammarFixAll(const KeyBinding& binding);

    // --- Status poll (exposed for tests) ---------------------------------------------------------
    bool statusRequestOutstanding() const { return statusOutstanding_; }

  private:
    ModelSettingsViewModel(std::string activeModelId, SettingsServices services, SettingsCallbacks callbacks);
    void startStatusTimer();
    void statusTick();
    void onDownloadStatus(const std::string& id, const ModelDownloadRegistry::Status& status);
    // The download of the pending custom model ended: made active when its copy is complete.
    void pendingCustomEnded(const std::string& id, bool finished);
    void refreshConfiguredApps();
    void refreshWebsites();
    std::vector<KnownApp> knownAppsFromStore() const;
    std::vector<KnownApp> configuredAppsFromStore() const;
    std::string nameForStoredApp(const std::string& bundleID) const;
    void notify(Change change = Change::other);
    template <typename T, typename U> void assign(T& field, U&& value) {
        if (field == value) return;
        field = std::forward<U>(value);
        notify();
    }

    SettingsServices services_;
    SettingsCallbacks callbacks_;
    AppConfigStore& config_;
    ModelCacheManager cache_;
    std::function<void(Change)> onChange_;
    uint64_t changeCount_ = 0;

    SettingsTab selectedTab_ = SettingsTab::general;
    bool languagesExpanded_ = false;
    bool scrollToLanguages_ = false;
    std::string activeModelId_;
    ConfidencePreset confidencePreset_ = ConfidencePreset::custom;
    std::string statusText_ = "\u2026";
    std::string customId_;
    std::optional<std::string> customIdError_;
    std::optional<std::string> pendingCustomId_;
    std::string globalInstructions_;
    bool clipboardAwareness_ = false;
    bool surroundingContextEnabled_ = false;
    std::string perAppInstructions_;
    std::string globalStyleExamples_;
    std::string currentAppStyleExamples_;
    std::vector<KnownApp> knownApps_;
    std::vector<KnownApp> configuredApps_;
    std::optional<std::string> selectedAppBundleID_;
    bool selectedAppEnabled_ = true;
    std::vector<std::string> disabledWebsites_;
    std::string newWebsite_;
    std::optional<std::string> selectedWebsite_;
    CompletionLength completionLength_ = CompletionLength::medium;
    SuggestionDelay suggestionDelay_ = SuggestionDelay::balanced;
    bool personalizationEnabled_ = false;
    bool websitePersonalizationEnabled_ = false;
    int64_t learnedCount_ = 0;
    std::vector<Personalizer::ReviewEntry> reviewEntries_;
    bool showsReview_ = false;
    std::optional<std::string> exportError_;
    std::optional<std::string> deletionError_;
    std::optional<std::string> clearError_;
    bool streamingSuggestionsEnabled_ = true;
    bool spellCorrectionEnabled_ = true;
    bool doubleTabAcceptsWholeSuggestion_ = false;
    std::set<std::string> ignoringDiacritics_;
    bool wordCompletionEnabled_ = false;
    std::set<std::string> writingLanguages_;
    std::map<std::string, std::string> variantSelections_;
    std::vector<std::string> availableLanguages_;
    std::vector<std::string> unavailableLanguages_;
    bool launchAtLoginEnabled_ = false;
    std::string promptStyleOverride_;
    bool grammarEnabled_ = false;
    std::string grammarModelOverride_;
    std::string customGrammarId_;
    std::optional<std::string> customGrammarIdError_;
    KeyBinding grammarFixNearest_;
    KeyBinding grammarFixAll_;
    std::vector<Snippet> snippetList_;
    std::string newTrigger_;
    std::string newExpansion_;
    std::optional<std::string> snippetSaveError_;
    std::optional<std::string> snippetEntryError_;
    std::map<std::string, DiskState> diskState_;
    std::string totalDiskText_;
    std::vector<std::string> extraModels_;
    ConfidenceThresholds modelThresholds_;
    std::vector<CatalogModel> catalog_;
    std::optional<std::string> currentSite_;
    std::optional<std::string> downloadError_;
    std::optional<std::string> downloadErrorModelId_;

    WorkHandle timer_;
    bool statusOutstanding_ = false;
    ModelDownloadRegistry::Subscription downloadSubscription_;
};

} // namespace corvel
