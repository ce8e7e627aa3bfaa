// The settings view model: loading from the stores, the status poll, focus requests and the
// simple write-through settings. The other concerns (apps and websites, writing languages,
// snippets, personalization, models, advanced) each have a ViewModel*.cpp of their own.
#include "Settings/ModelSettingsViewModel.hpp"

#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/LoginItem.hpp"

#include <algorithm>

namespace corvel {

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

// --- Focus -------------------------------------------------------------------------------------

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

} // namespace corvel
