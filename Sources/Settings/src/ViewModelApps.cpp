// The settings view model's apps and websites: the apps singled out with their instructions,
// and the websites Velmarin is switched off on.
#include "Settings/ModelSettingsViewModel.hpp"

#include "CoreModel/WebsiteHost.hpp"
#include "ModelManager/ModelProfile.hpp"

#include <algorithm>

namespace corvel {

// --- Apps --------------------------------------------------------------------------------------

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
    // Assigned from a copy: GCC 12 takes the copy-assignment, inlined here, for a read of an
    // uninitialised string.
    assign(selectedAppBundleID_, std::optional<std::string>(id));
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

} // namespace corvel
