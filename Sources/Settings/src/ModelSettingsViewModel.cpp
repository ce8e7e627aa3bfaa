// The settings view model: loading from the stores, write-through operations, the status poll
// and the model folder's disk state.
#include "Settings/ModelSettingsViewModel.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "CoreModel/WebsiteHost.hpp"
#include "Grammar/MissingDiacritics.hpp"
#include "ModelManager/ModelProfile.hpp"
#include "Prediction/CleanerWordTables.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/Files.hpp"
#include "Support/Log.hpp"
#include "Support/LoginItem.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace corvel {

namespace {

std::string trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// "A", "A and B", "A, B, and C".
std::string englishList(const std::vector<std::string>& names) {
    if (names.size() <= 1) return names.empty() ? "" : names.front();
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? ", and " : ", ";
        out += names[i];
    }
    return out;
}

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

LoginItemControl LoginItemControl::standard() {
    return {[] { return LoginItem::isEnabled(); }, [](bool on) { return LoginItem::setEnabled(on); },
            [] { return LoginItem::requiresApproval(); }, [] { LoginItem::openSettings(); }};
}

// --- Construction ----------------------------------------------------------------------------

std::shared_ptr<ModelSettingsViewModel> ModelSettingsViewModel::make(std::string activeModelId,
                                                                     SettingsServices services,
                                                                     SettingsCallbacks callbacks) {
    std::shared_ptr<ModelSettingsViewModel> model(
        new ModelSettingsViewModel(std::move(activeModelId), std::move(services), std::move(callbacks)));
    model->startStatusTimer();
    if (model->services_.downloads) {
        std::weak_ptr<ModelSettingsViewModel> weak = model;
        model->downloadSubscription_ = model->services_.downloads->observe(
            [weak](const std::string& id, const ModelDownloadRegistry::Status& s) {
                if (auto self = weak.lock()) self->onDownloadStatus(id, s);
            });
    }
    model->refreshDisk();
    return model;
}

ModelSettingsViewModel::ModelSettingsViewModel(std::string activeModelId, SettingsServices services,
                                               SettingsCallbacks callbacks)
    : services_(std::move(services)), callbacks_(std::move(callbacks)), config_(*services_.config),
      cache_(services_.modelsDirectory) {
    catalog_ = ModelCatalog::all();
    activeModelId_ = std::move(activeModelId);
    if (callbacks_.currentSiteProvider) currentSite_ = callbacks_.currentSiteProvider();

    globalInstructions_ = config_.globalInstructions();
    clipboardAwareness_ = config_.clipboardAwareness();
    surroundingContextEnabled_ = config_.surroundingContextEnabled();
    completionLength_ = config_.completionLength();
    suggestionDelay_ = config_.suggestionDelay();
    personalizationEnabled_ = config_.personalizationEnabled();
    websitePersonalizationEnabled_ = config_.websitePersonalizationEnabled();
    learnedCount_ = services_.personalizer ? services_.personalizer->learnedCount() : 0;
    streamingSuggestionsEnabled_ = config_.streamingSuggestionsEnabled();
    spellCorrectionEnabled_ = config_.spellCorrectionEnabled();
    doubleTabAcceptsWholeSuggestion_ = config_.doubleTabAcceptsWholeSuggestion();
    ignoringDiacritics_ = config_.languagesIgnoringMissingDiacritics();
    wordCompletionEnabled_ = config_.wordCompletionEnabled();
    auto languages = config_.writingLanguages();
    writingLanguages_ = std::set<std::string>(languages.begin(), languages.end());
    variantSelections_ = config_.languageVariants();

    if (services_.spelling) {
        availableLanguages_ = services_.spelling->working();
        unavailableLanguages_ = services_.spelling->advertisedButUnavailable();
    }
    launchAtLoginEnabled_ = services_.loginItem.isEnabled ? services_.loginItem.isEnabled() : false;
    promptStyleOverride_ = config_.promptStyleOverride().value_or("");
    confidencePreset_ = ConfidencePresets::matching(config_.confidenceThresholds(activeModelId_));
    grammarEnabled_ = config_.grammarEnabled();
    grammarModelOverride_ = config_.grammarModelOverride().value_or("");
    grammarFixNearest_ = config_.grammarFixNearestShortcut();
    grammarFixAll_ = config_.grammarFixAllShortcut();
    if (services_.snippetStore) snippetList_ = services_.snippetStore->snippets();
    modelThresholds_ = config_.confidenceThresholds(activeModelId_);

    std::optional<std::pair<std::string, std::string>> current;
    if (callbacks_.currentAppProvider) current = callbacks_.currentAppProvider();
    globalStyleExamples_ = config_.globalStyleExamples();
    knownApps_ = knownAppsFromStore();
    if (current && current->first != services_.ownBundleID &&
        std::none_of(knownApps_.begin(), knownApps_.end(),
                     [&](const KnownApp& a) { return a.bundleID == current->first; }))
        knownApps_.push_back({current->first, current->second});
    configuredApps_ = configuredAppsFromStore();
    disabledWebsites_ = config_.disabledWebsiteHosts();
}

ModelSettingsViewModel::~ModelSettingsViewModel() {
    timer_.cancel();
}

void ModelSettingsViewModel::notify(Change change) {
    ++changeCount_;
    if (onChange_) onChange_(change);
}

// --- Status poll -----------------------------------------------------------------------------

void ModelSettingsViewModel::startStatusTimer() {
    if (!services_.mainQueue) return;
    std::weak_ptr<ModelSettingsViewModel> weak = weak_from_this();
    timer_ = services_.mainQueue->postAfter(statusInterval, [weak] {
        if (auto self = weak.lock()) {
            self->statusTick();
            self->startStatusTimer();
        }
    });
}

void ModelSettingsViewModel::statusTick() {
    // A provider slower than the interval would otherwise stack up requests.
    if (statusOutstanding_ || !callbacks_.statusProvider) return;
    statusOutstanding_ = true;
    std::weak_ptr<ModelSettingsViewModel> weak = weak_from_this();
    callbacks_.statusProvider([weak](std::string text) {
        auto self = weak.lock();
        if (!self) return;
        self->statusOutstanding_ = false;
        if (self->statusText_ == text) return;
        self->statusText_ = std::move(text);
        self->notify(Change::status);
    });
}

// --- Focus and apps --------------------------------------------------------------------------

void ModelSettingsViewModel::apply(const SettingsFocus& focus) {
    switch (focus.kind) {
    case SettingsFocus::Kind::none:
        return;
    case SettingsFocus::Kind::languages:
        assign(selectedTab_, SettingsTab::general);
        assign(languagesExpanded_, true);
        assign(scrollToLanguages_, true);
        return;
    case SettingsFocus::Kind::app:
        assign(selectedTab_, SettingsTab::apps);
        if (!focus.bundleID) return;
        if (std::none_of(knownApps_.begin(), knownApps_.end(),
                         [&](const KnownApp& a) { return a.bundleID == *focus.bundleID; })) {
            knownApps_.push_back({*focus.bundleID, focus.name.value_or(*focus.bundleID)});
            notify();
        }
        selectApp(*focus.bundleID);
        return;
    }
}

std::string ModelSettingsViewModel::nameForStoredApp(const std::string& bundleID) const {
    if (services_.runningAppName)
        if (auto running = services_.runningAppName(bundleID)) return *running;
    if (auto stored = config_.displayName(bundleID)) return *stored;
    return bundleID;
}

std::vector<ModelSettingsViewModel::KnownApp> ModelSettingsViewModel::knownAppsFromStore() const {
    std::vector<KnownApp> apps;
    for (const auto& id : config_.knownApps())
        if (id != services_.ownBundleID) apps.push_back({id, nameForStoredApp(id)});
    return apps;
}

std::vector<ModelSettingsViewModel::KnownApp> ModelSettingsViewModel::configuredAppsFromStore() const {
    std::vector<KnownApp> apps;
    for (const auto& id : config_.appsWithSettings())
        if (id != services_.ownBundleID) apps.push_back({id, nameForStoredApp(id)});
    return apps;
}

void ModelSettingsViewModel::refreshConfiguredApps() {
    configuredApps_ = configuredAppsFromStore();
    notify();
}

std::vector<ModelSettingsViewModel::KnownApp> ModelSettingsViewModel::displayedApps() const {
    auto apps = configuredApps_;
    if (selectedAppBundleID_ && std::none_of(apps.begin(), apps.end(), [&](const KnownApp& a) {
            return a.bundleID == *selectedAppBundleID_;
        }))
        apps.push_back({*selectedAppBundleID_, appName(*selectedAppBundleID_)});
    return apps;
}

std::string ModelSettingsViewModel::appName(const std::string& bundleID) const {
    for (const auto& a : knownApps_)
        if (a.bundleID == bundleID) return a.displayName;
    for (const auto& a : configuredApps_)
        if (a.bundleID == bundleID) return a.displayName;
    return nameForStoredApp(bundleID);
}

void ModelSettingsViewModel::selectApp(const std::optional<std::string>& requested) {
    std::optional<std::string> id = requested;
    if (id && *id == services_.ownBundleID) id.reset();
    if (id == selectedAppBundleID_) return;
    assign(selectedAppBundleID_, id);
    assign(perAppInstructions_, config_.instructions(id));
    assign(currentAppStyleExamples_, config_.styleExamples(id));
    assign(selectedAppEnabled_, config_.isEnabled(id));
}

void ModelSettingsViewModel::setSelectedAppEnabled(bool on) {
    if (!selectedAppBundleID_) return;
    assign(selectedAppEnabled_, on);
    config_.setEnabled(on, *selectedAppBundleID_);
    refreshConfiguredApps();
}

void ModelSettingsViewModel::setGlobalInstructions(std::string text) {
    assign(globalInstructions_, std::move(text));
    config_.setGlobalInstructions(globalInstructions_);
}

void ModelSettingsViewModel::setGlobalStyleExamples(std::string text) {
    assign(globalStyleExamples_, std::move(text));
    config_.setGlobalStyleExamples(globalStyleExamples_);
}

void ModelSettingsViewModel::setPerAppInstructions(std::string text) {
    assign(perAppInstructions_, std::move(text));
    if (!selectedAppBundleID_) return;
    config_.setInstructions(perAppInstructions_, *selectedAppBundleID_);
    refreshConfiguredApps();
}

void ModelSettingsViewModel::setCurrentAppStyleExamples(std::string text) {
    assign(currentAppStyleExamples_, std::move(text));
    if (!selectedAppBundleID_) return;
    config_.setStyleExamples(currentAppStyleExamples_, *selectedAppBundleID_);
    refreshConfiguredApps();
}

void ModelSettingsViewModel::addAppFromPicker() {
    if (!services_.prompts) return;
    auto app = services_.prompts->chooseApp();
    if (!app || app->id.empty() || app->id == services_.ownBundleID) return;
    addApp(app->id, app->name);
}

void ModelSettingsViewModel::addApp(const std::string& bundleID, const std::optional<std::string>& name) {
    if (bundleID.empty() || bundleID == services_.ownBundleID) return;
    if (std::none_of(knownApps_.begin(), knownApps_.end(),
                     [&](const KnownApp& a) { return a.bundleID == bundleID; })) {
        knownApps_.push_back({bundleID, name.value_or(bundleID)});
        notify();
    }
    selectApp(bundleID);
}

void ModelSettingsViewModel::removeApp(const std::string& bundleID) {
    config_.setInstructions("", bundleID);
    config_.setStyleExamples("", bundleID);
    config_.setEnabled(true, bundleID);
    refreshConfiguredApps();
    if (selectedAppBundleID_ == bundleID) {
        assign(selectedAppBundleID_, std::nullopt);
        assign(perAppInstructions_, std::string());
        assign(currentAppStyleExamples_, std::string());
        assign(selectedAppEnabled_, true);
    }
}

bool ModelSettingsViewModel::activeModelHonoursInstructions() const {
    return ModelProfile::resolve(activeModelId_, std::nullopt).honoursWrittenInstructions();
}

// --- Websites --------------------------------------------------------------------------------

void ModelSettingsViewModel::refreshWebsites() {
    auto hosts = config_.disabledWebsiteHosts();
    assign(disabledWebsites_, std::move(hosts));
}

std::optional<std::string> ModelSettingsViewModel::addableCurrentSite() const {
    if (!currentSite_) return std::nullopt;
    if (std::find(disabledWebsites_.begin(), disabledWebsites_.end(), *currentSite_) !=
        disabledWebsites_.end())
        return std::nullopt;
    return currentSite_;
}

bool ModelSettingsViewModel::canAddWebsite(const std::string& text) {
    return WebsiteHost::normalize(text).has_value();
}

void ModelSettingsViewModel::addWebsite(const std::string& text) {
    auto host = WebsiteHost::normalize(text);
    if (!host) return;
    config_.setWebsiteEnabled(false, *host);
    assign(newWebsite_, std::string());
    refreshWebsites();
    assign(selectedWebsite_, std::optional<std::string>(*host));
}

void ModelSettingsViewModel::removeWebsite(const std::string& rule) {
    config_.setWebsiteEnabled(true, rule);
    refreshWebsites();
    // Removing a domain also removes the rules under it; a selected one of them goes too.
    if (selectedWebsite_ && std::find(disabledWebsites_.begin(), disabledWebsites_.end(),
                                      *selectedWebsite_) == disabledWebsites_.end())
        assign(selectedWebsite_, std::nullopt);
}

// --- Simple write-through settings ---------------------------------------------------------------

void ModelSettingsViewModel::setLaunchAtLogin(bool on) {
    auto& login = services_.loginItem;
    bool ok = login.setEnabled ? login.setEnabled(on) : false;
    if (ok) {
        assign(launchAtLoginEnabled_, on);
        if (!on) return;
        if (login.requiresApproval && login.requiresApproval() && login.openSettings) login.openSettings();
        return;
    }
    assign(launchAtLoginEnabled_, login.isEnabled ? login.isEnabled() : false);
    if (login.openSettings) login.openSettings();
}

void ModelSettingsViewModel::setCompletionLength(CompletionLength length) {
    assign(completionLength_, length);
    config_.setCompletionLength(length);
}
void ModelSettingsViewModel::setSpellCorrection(bool on) {
    assign(spellCorrectionEnabled_, on);
    config_.setSpellCorrectionEnabled(on);
}
void ModelSettingsViewModel::setDoubleTabAcceptsWholeSuggestion(bool on) {
    assign(doubleTabAcceptsWholeSuggestion_, on);
    config_.setDoubleTabAcceptsWholeSuggestion(on);
}
void ModelSettingsViewModel::setSuggestionDelay(SuggestionDelay delay) {
    assign(suggestionDelay_, delay);
    config_.setSuggestionDelay(delay);
}
void ModelSettingsViewModel::setStreamingSuggestions(bool on) {
    assign(streamingSuggestionsEnabled_, on);
    config_.setStreamingSuggestionsEnabled(on);
}
void ModelSettingsViewModel::setPersonalization(bool on) {
    assign(personalizationEnabled_, on);
    config_.setPersonalizationEnabled(on);
}
void ModelSettingsViewModel::setWebsitePersonalization(bool on) {
    assign(websitePersonalizationEnabled_, on);
    config_.setWebsitePersonalizationEnabled(on);
}
void ModelSettingsViewModel::setSurroundingContextEnabled(bool on) {
    assign(surroundingContextEnabled_, on);
    config_.setSurroundingContextEnabled(on);
}
void ModelSettingsViewModel::setClipboardAwareness(bool on) {
    assign(clipboardAwareness_, on);
    config_.setClipboardAwareness(on);
}

// --- Writing languages -------------------------------------------------------------------------

void ModelSettingsViewModel::setWritingLanguage(const std::string& code, bool on) {
    if (on)
        writingLanguages_.insert(code);
    else
        writingLanguages_.erase(code);
    notify();
    config_.setWritingLanguage(on, code);
}

void ModelSettingsViewModel::clearWritingLanguages() {
    assign(writingLanguages_, std::set<std::string>{});
    config_.setWritingLanguages({});
}

void ModelSettingsViewModel::setVariant(const std::optional<std::string>& variantCode,
                                        const std::string& base) {
    if (variantCode)
        variantSelections_[base] = *variantCode;
    else
        variantSelections_.erase(base);
    notify();
    config_.setLanguageVariant(variantCode, base);
    if (services_.spelling) services_.spelling->setChosenVariants(config_.languageVariants());
}

void ModelSettingsViewModel::setIgnoreMissingDiacritics(bool ignore, const std::string& code) {
    if (ignore)
        ignoringDiacritics_.insert(code);
    else
        ignoringDiacritics_.erase(code);
    notify();
    config_.setIgnoreMissingDiacritics(ignore, code);
}

std::string ModelSettingsViewModel::displayName(const std::string& code) {
    return WritingLanguages::displayName(code);
}

std::string ModelSettingsViewModel::writingLanguagesSummary() const {
    return WritingLanguages::summary(
        std::vector<std::string>(writingLanguages_.begin(), writingLanguages_.end()));
}

std::vector<std::string> ModelSettingsViewModel::variants(const std::string& base) const {
    if (!services_.spelling) return {};
    auto list = services_.spelling->variants(base);
    if (list.size() < 2) return {};
    return list;
}

std::optional<std::string> ModelSettingsViewModel::variant(const std::string& base) const {
    auto it = variantSelections_.find(base);
    if (it == variantSelections_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ModelSettingsViewModel::languagesWithVariants() const {
    std::vector<std::string> codes;
    for (const auto& code : writingLanguages_)
        if (!variants(code).empty()) codes.push_back(code);
    std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
        return WritingLanguages::plainLess(displayName(a), displayName(b));
    });
    return codes;
}

std::string ModelSettingsViewModel::variantLabel(const std::string& variantCode, const std::string& base) {
    return WritingLanguages::variantLabel(variantCode, base);
}

std::string ModelSettingsViewModel::resolvedVariantLabel(const std::string& base) const {
    std::string identifier = services_.spelling ? services_.spelling->dictionaryIdentifier(base) : base;
    return variantLabel(identifier, base);
}

std::vector<std::string> ModelSettingsViewModel::selectedDiacriticOptions() const {
    std::vector<std::string> codes;
    const auto& supported = MissingDiacritics::supportedLanguages();
    for (const auto& code : writingLanguages_)
        if (supported.count(code)) codes.push_back(code);
    std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
        return WritingLanguages::plainLess(displayName(a), displayName(b));
    });
    return codes;
}

std::string ModelSettingsViewModel::missingDiacriticsDescription(const std::string& code) {
    if (code == "pl")
        return "Treat a, c, e, l, n, o, s, and z as intentional substitutes for Polish letters such as "
               "\u0105, "
               "\u0107, \u0119, \u0142, \u0144, \u00f3, \u015b, \u017a, and \u017c.";
    if (code == "ru")
        return "Treat \u0435 as an intentional substitute for \u0451, except when another correction is also "
               "needed.";
    if (code == "tr")
        return "Treat c, g, i, o, s, and u as intentional substitutes for \u00e7, \u011f, \u0131/\u0130, "
               "\u00f6, "
               "\u015f, and \u00fc.";
    if (code == "cs")
        return "Treat plain Latin letters as intentional substitutes for Czech acute accents, carons, and "
               "\u016f.";
    if (code == "vi")
        return "Treat plain vowels and d as intentional substitutes for Vietnamese vowel/tone marks and "
               "\u0111. "
               "Context can still be ambiguous.";
    return "";
}

size_t ModelSettingsViewModel::tunedLanguageCount() {
    return CompletionCleaner::tunedLanguages().size();
}

std::vector<std::string> ModelSettingsViewModel::untunedSelections() const {
    std::vector<std::string> names;
    const auto& tuned = CompletionCleaner::tunedLanguages();
    for (const auto& code : writingLanguages_)
        if (!tuned.count(code)) names.push_back(displayName(code));
    std::sort(names.begin(), names.end(), WritingLanguages::plainLess);
    return names;
}

std::string ModelSettingsViewModel::untunedNote() const {
    auto names = untunedSelections();
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i)
        joined += (i ? ", " : "") + names[i];
    std::string tail = names.size() == 1 ? " is not among them \u2014 it still gets"
                                         : " are not among them \u2014 they still get";
    return "Suggestion phrasing is hand-tuned for " + std::to_string(tunedLanguageCount()) +
           " languages, and " + joined + tail + " spelling and word completion.";
}

std::optional<std::string>
ModelSettingsViewModel::unavailableLanguagesNote(const std::vector<std::string>& codes) {
    if (codes.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& code : codes)
        names.push_back(displayName(code));
    bool one = codes.size() == 1;
    return "This system has no spelling dictionary for " + englishList(names) +
           ", so Velmarin can't offer completions or corrections while you write in " +
           (one ? "it" : "them") + ". Install " + (one ? "its" : "their") +
           " Hunspell dictionary package (hunspell-<language>), then relaunch Velmarin.";
}

// --- Snippets --------------------------------------------------------------------------------

bool ModelSettingsViewModel::canAddSnippet() const {
    return !trimSpacesAndTabs(newTrigger_).empty();
}

void ModelSettingsViewModel::addSnippet() {
    std::string trigger = text::trimmed(newTrigger_);
    if (trigger.empty() || text::trimmed(newExpansion_).empty() || !services_.snippetStore) return;
    services_.snippetStore->add(Snippet{Uuid::random(), trigger, newExpansion_});
    snippetList_ = services_.snippetStore->snippets();
    notify();
    if (services_.snippetStore->lastSaveFailed())
        assign(snippetSaveError_,
               std::optional<std::string>(
                   "The snippet could not be saved to disk. It works until Velmarin quits."));
    else
        assign(snippetSaveError_, std::nullopt);
    assign(newTrigger_, std::string());
    assign(newExpansion_, std::string());
}

void ModelSettingsViewModel::deleteSnippet(const Uuid& id) {
    if (!services_.snippetStore) return;
    services_.snippetStore->remove(id);
    snippetList_ = services_.snippetStore->snippets();
    notify();
    if (services_.snippetStore->lastSaveFailed())
        assign(snippetSaveError_,
               std::optional<std::string>(
                   "The change could not be saved to disk. It lasts until Velmarin quits."));
    else
        assign(snippetSaveError_, std::nullopt);
}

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
            state[id] = DiskState::downloaded(size);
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
    try {
        cache_.remove(id);
    } catch (const std::exception&) {
        clog("settings: deleting a model folder failed");
    }
    refreshDisk();
}

void ModelSettingsViewModel::select(const std::string& id) {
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
    select(id);
    assign(customId_, std::string());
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

// --- Advanced --------------------------------------------------------------------------------

const std::vector<ModelSettingsViewModel::PromptStyleOption>& ModelSettingsViewModel::promptStyleOptions() {
    static const std::vector<PromptStyleOption> options{
        {"chat", "Conversation",
         "For instruction-tuned models, Velmarin asks for a continuation and the model answers. Reliable in "
         "the "
         "mode those checkpoints were trained for \u2014 but a model trained to answer sometimes answers, so "
         "a "
         "question you are typing can come back replied to rather than finished."},
        {"assistantPrefill", "Continuation",
         "Your text is handed to the model as the opening of its own sentence, so it carries on writing "
         "rather "
         "than replying. Better in the middle of a word and it stops answering your questions, but at the "
         "start "
         "of a new word it often offers only one word where Conversation offers a phrase."},
        {"rawContinuation", "Raw text",
         "No instructions at all \u2014 just your text. Only sensible for a base model (one whose name has "
         "no -it, "
         "-instruct or -chat in it). Instruction-tuned models repeat themselves in loops here."},
    };
    return options;
}

void ModelSettingsViewModel::setPromptStyle(const std::string& id) {
    assign(promptStyleOverride_, id);
    config_.setPromptStyleOverride(id.empty() ? std::nullopt : std::optional<std::string>(id));
}

std::string ModelSettingsViewModel::automaticPromptStyleName() const {
    auto style = ModelCatalog::promptStyle(activeModelId_, std::nullopt, completionLength_);
    std::string raw(toString(style));
    for (const auto& option : promptStyleOptions())
        if (option.id == raw) return option.name;
    return raw;
}

void ModelSettingsViewModel::setGrammar(bool on) {
    bool old = grammarEnabled_;
    assign(grammarEnabled_, on);
    config_.setGrammarEnabled(on);
    if (on && !old && services_.prompts) services_.prompts->showGrammarNotice();
}

void ModelSettingsViewModel::setGrammarModel(const std::string& id) {
    std::string trimmed = trimSpacesAndTabs(id);
    // Only grammar-capable models proofread; the picker offers no others.
    if (!trimmed.empty() && !ModelProfile::resolve(trimmed, std::nullopt).grammarCapable) return;
    assign(grammarModelOverride_, trimmed);
    config_.setGrammarModelOverride(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
}

bool ModelSettingsViewModel::canUseCustomGrammarModel() const {
    return !trimSpacesAndTabs(customGrammarId_).empty();
}

void ModelSettingsViewModel::useCustomGrammarModel() {
    std::string id = trimSpacesAndTabs(customGrammarId_);
    if (id.empty()) return;
    if (!ModelCacheManager::isValidRepositoryId(id)) {
        assign(customGrammarIdError_, std::optional<std::string>(ModelDownloadError::badRepoId(id).what()));
        return;
    }
    if (!ModelProfile::resolve(id, std::nullopt).grammarCapable) {
        assign(
            customGrammarIdError_,
            std::optional<std::string>("\u201c" + id +
                                       "\u201d looks like a base model, which can\u2019t follow proofreading "
                                       "instructions. Choose an instruction-tuned model."));
        return;
    }
    assign(customGrammarIdError_, std::nullopt);
    setGrammarModel(id);
    assign(customGrammarId_, std::string());
}

std::vector<ModelSettingsViewModel::GrammarModelOption> ModelSettingsViewModel::grammarModelOptions() const {
    std::vector<GrammarModelOption> options{{"", "Same model as autocomplete"}};
    auto capable = [](const std::string& id) {
        return ModelProfile::resolve(id, std::nullopt).grammarCapable;
    };
    std::vector<CatalogModel> candidates = catalog_;
    for (const auto& m : ModelCatalog::instructionTunedModels())
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const CatalogModel& c) { return c.repoId == m.repoId; }))
            candidates.push_back(m);
    for (const auto& m : candidates)
        if (capable(m.repoId)) options.push_back({m.repoId, m.displayName});
    if (!grammarModelOverride_.empty() &&
        std::none_of(options.begin(), options.end(),
                     [&](const GrammarModelOption& o) { return o.id == grammarModelOverride_; }))
        options.push_back({grammarModelOverride_, grammarModelOverride_});
    return options;
}

bool ModelSettingsViewModel::activeModelSupportsGrammar() const {
    return ModelProfile::resolve(activeModelId_, std::nullopt).grammarCapable;
}

bool ModelSettingsViewModel::setGrammarFixNearest(const KeyBinding& binding) {
    if ((binding.modifiers & (KeyBinding::control | KeyBinding::option | KeyBinding::command)) == 0)
        return false;
    if (!binding.isValid() || binding == grammarFixAll_) return false;
    assign(grammarFixNearest_, binding);
    config_.setGrammarFixNearestShortcut(binding);
    return true;
}

bool ModelSettingsViewModel::setGrammarFixAll(const KeyBinding& binding) {
    if ((binding.modifiers & (KeyBinding::control | KeyBinding::option | KeyBinding::command)) == 0)
        return false;
    if (!binding.isValid() || binding == grammarFixNearest_) return false;
    assign(grammarFixAll_, binding);
    config_.setGrammarFixAllShortcut(binding);
    return true;
}

} // namespace corvel
