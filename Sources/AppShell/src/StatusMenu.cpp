// The status item: its rows, the pause logic, the icon's badge and dimming, the settings poll
// with the two status rows, and the menu commands with the position-report mail draft.
#include "AppShell/AppDelegate.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "CoreModel/BrowserApps.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Support/Defaults.hpp"
#include "Support/KeyCombination.hpp"
#include "Support/Log.hpp"
#include "Support/Percent.hpp"
#include "Support/Text.hpp"
#include "Support/Url.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace corvel {

// --- Suppression -----------------------------------------------------------------------------------

std::string AppDelegate::Suppression::menuTitle() const {
    switch (kind) {
    case Kind::none: return "";
    case Kind::offEverywhere: return "Off everywhere";
    case Kind::offInApp: return "Off in " + detail;
    case Kind::offOnSite: return "Off on " + detail;
    }
    return "";
}

std::optional<std::string> AppDelegate::Suppression::badgeText() const {
    if (kind == Kind::offInApp) return std::string("off in this app");
    if (kind == Kind::offOnSite) return std::string("off on this site");
    return std::nullopt;
}

std::string AppDelegate::Suppression::tooltip() const {
    if (kind == Kind::none) return "";
    std::string title = menuTitle();
    // Only the first character is lowered; the titles all start with an ASCII letter.
    if (!title.empty()) title[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[0])));
    return "Velmarin: " + title;
}

// --- Rows ----------------------------------------------------------------------------------------

const StatusRow& AppDelegate::row(StatusRow::Id id) const {
    for (const auto& r : rows_)
        if (r.id == id) return r;
    return rows_.front();
}

StatusRow& AppDelegate::mutableRow(StatusRow::Id id) {
    for (auto& r : rows_)
        if (r.id == id) return r;
    return rows_.front();
}

void AppDelegate::render() {
    if (hasStatusItem_) host_.renderStatusItem(rows_, icon_);
}

void AppDelegate::refreshWindowRows() {
    using Id = StatusRow::Id;
    const bool settings = static_cast<bool>(windows_.settings);
    mutableRow(Id::settings).enabled = settings;
    mutableRow(Id::languages).enabled = settings;
    mutableRow(Id::help).enabled = static_cast<bool>(windows_.help);
    mutableRow(Id::whatsNew).enabled = static_cast<bool>(windows_.whatsNew);
    mutableRow(Id::about).enabled = static_cast<bool>(windows_.about);
    mutableRow(Id::setup).enabled = static_cast<bool>(windows_.onboarding);
}

void AppDelegate::setUpStatusItem() {
    hasStatusItem_ = host_.createStatusItem();
    if (!hasStatusItem_) {
        clog("status item: no system tray on this desktop; running without the menu (keys and ghost text work)");
        return;
    }
    refreshStatusItemAppearance();
}

std::optional<AppDelegate::TargetApp> AppDelegate::currentTargetApp() {
    // This program's own windows are never a target, whatever its app is called there.
    if (auto front = host_.frontmostApplication(); front && front->bundleID && *front->bundleID != ownBundleID &&
                                                   front->pid != static_cast<int32_t>(getpid()))
        return TargetApp{*front->bundleID, front->name.value_or(*front->bundleID)};
    if (!coordinator_) return std::nullopt;
    const auto last = coordinator_->lastAppBundleID();
    if (!last) return std::nullopt;
    for (const auto& app : host_.runningApplications())
        if (app.bundleID == last) return TargetApp{*last, app.name.value_or(*last)};
    return TargetApp{*last, *last};
}

std::optional<std::string> AppDelegate::currentTargetSite() {
    if (auto host = host_.frontmostWebsiteHost()) {
        if (coordinator_) coordinator_->noteObservedWebsite(host);
        return host;
    }
    return coordinator_ ? coordinator_->currentWebsiteHost() : std::nullopt;
}

bool AppDelegate::frontmostIsBrowser() {
    auto front = host_.frontmostApplication();
    return front && front->bundleID && BrowserApps::isBrowser(std::string_view(*front->bundleID));
}

AppDelegate::Suppression AppDelegate::currentSuppression(const std::optional<std::string>& site) {
    if (!suggestionsEnabledGlobally_) return {Suppression::Kind::offEverywhere, ""};
    if (auto app = currentTargetApp(); app && !appConfig_.isEnabled(app->bundleID))
        return {Suppression::Kind::offInApp, app->name};
    std::optional<std::string> host = site;
    if (!host && coordinator_) host = coordinator_->currentWebsiteHost();
    if (auto rule = appConfig_.websiteRule(host)) return {Suppression::Kind::offOnSite, *rule};
    return {};
}

void AppDelegate::refreshStatusItemAppearance() {
    if (!hasStatusItem_) return;
    const Suppression s = currentSuppression(std::nullopt);
    icon_.tooltip = s.kind == Suppression::Kind::none ? row(StatusRow::Id::modelStatus).title : s.tooltip();
    applyStatusItemBadge(s.isOff());
    if (s.kind == Suppression::Kind::none && !modelFullyReady_) {
        if (icon_.opacity >= 1 && !dimTask_) {
            dimTask_ = queue_.postAfter(dimDelay, [weak = weak()] {
                auto self = weak.lock();
                if (!self) return;
                if (self->currentSuppression(std::nullopt).kind == Suppression::Kind::none && !self->modelFullyReady_) {
                    self->icon_.opacity = dimmedOpacity;
                    self->dimTask_.reset();
                    self->render();
                }
            });
        }
    } else {
        if (dimTask_) dimTask_->cancel();
        dimTask_.reset();
        icon_.opacity = 1;
    }
    render();
}

void AppDelegate::applyStatusItemBadge(bool off) {
    if (!hasStatusItem_ || !icon_.hasImage || off == statusItemShowsOffBadge_) return;
    statusItemShowsOffBadge_ = off;
    icon_.offBadge = off;
}

void AppDelegate::refreshMenuSuppressionRows(const Suppression& s) {
    using Id = StatusRow::Id;
    mutableRow(Id::suppression).title = s.menuTitle();
    mutableRow(Id::suppression).visible = s.isOff();
    mutableRow(Id::suppressionSeparator).visible = s.isOff();
    mutableRow(Id::enable).checked = suggestionsEnabledGlobally_;
    mutableRow(Id::enable).badge = s.badgeText();
}

void AppDelegate::refreshPerSiteItem(const std::optional<std::string>& site) {
    StatusRow& r = mutableRow(StatusRow::Id::perSite);
    if (!frontmostIsBrowser()) {
        r.visible = false;
        return;
    }
    r.visible = true;
    if (site) {
        r.enabled = true;
        r.tooltip.reset();
        if (auto rule = appConfig_.websiteRule(site)) r.title = "Enable on " + *rule;
        else r.title = "Disable on " + *site;
    } else {
        r.title = "Disable on this site";
        r.enabled = false;
        r.tooltip = "Click in the page first so Velmarin can see which site it is.";
    }
}

void AppDelegate::refreshLanguageSuggestion() {
    StatusRow& r = mutableRow(StatusRow::Id::languageSuggestion);
    const auto& pending = languageSuggestion().pending();
    if (!pending) {
        r.visible = false;
        r.submenu.clear();
        return;
    }
    const std::string name = WritingLanguages::displayName(*pending);
    r.visible = true;
    r.title = "You seem to write " + name + "\u2026";
    r.submenu = {{"Add " + name, MenuAction::acceptLanguageSuggestion},
                 {"Not now", MenuAction::declineLanguageSuggestion}};
}

std::string AppDelegate::languagesSummary(const std::vector<std::string>& codes) {
    if (codes.empty()) return "auto-detect";
    std::vector<std::string> names;
    for (const auto& c : codes) names.push_back(WritingLanguages::displayName(c));
    std::sort(names.begin(), names.end()); // plain byte order: UTF-8 sorts as scalar values
    if (names.size() <= 3) return text::join(names, ", ");
    const std::vector<std::string> first(names.begin(), names.begin() + 3);
    return text::join(first, ", ") + " +" + std::to_string(names.size() - 3);
}

void AppDelegate::menuNeedsUpdate() {
    using Id = StatusRow::Id;
    const auto site = currentTargetSite();
    refreshPerSiteItem(site);
    refreshMenuSuppressionRows(currentSuppression(site));
    StatusRow& perApp = mutableRow(Id::perApp);
    StatusRow& instructions = mutableRow(Id::appInstructions);
    if (auto app = currentTargetApp()) {
        perApp.title = (appConfig_.isEnabled(app->bundleID) ? "Disable in " : "Enable in ") + app->name;
        perApp.enabled = true;
        instructions.title = std::string(appConfig_.hasOverride(app->bundleID) ? "Edit" : "Set") +
                             " custom instructions for " + app->name + "\u2026";
    } else {
        perApp.title = "Disable in current app";
        perApp.enabled = false;
        instructions.title = "Custom instructions\u2026";
    }
    // The instructions open the settings window; without it the row cannot do anything.
    instructions.enabled = static_cast<bool>(windows_.settings);
    mutableRow(Id::languages).title = "Languages: " + languagesSummary(appConfig_.writingLanguages());
    refreshLanguageSuggestion();
    StatusRow& calibrate = mutableRow(Id::calibrate);
    StatusRow& report = mutableRow(Id::sendReport);
    if (coordinator_) {
        calibrate.checked = coordinator_->isCalibrating();
        report.visible = calibrate.checked;
        report.enabled = coordinator_->calibrationHasSample();
    } else {
        calibrate.checked = false;
        report.visible = false;
        report.enabled = false;
    }
    refreshWindowRows();
    render();
}

// --- Poll --------------------------------------------------------------------------------------------

void AppDelegate::startPolling() {
    if (pollStarted_) return;
    pollStarted_ = true;
    schedulePoll();
}

void AppDelegate::schedulePoll() {
    queue_.postAfter(pollInterval, [weak = weak()] {
        auto self = weak.lock();
        if (!self) return;
        self->pollTick();
        self->schedulePoll();
    });
}

void AppDelegate::pollTick() {
    startIfPermitted();
    if (runner_) refreshModelStatus();
    refreshSaveProblems();
    reconcileGrammar();
    host_.setChosenVariants(appConfig_.languageVariants());
    reconcilePromptStyle();
    reconcileModelWordBoundary();
}

void AppDelegate::refreshSaveProblems() {
    const std::optional<std::string> settings = defaults_.saveProblem();
    const std::optional<std::string> sentences = personalizer_->saveProblem();
    // Files that could not be read at start: decided once, and they stay for the run.
    const std::optional<std::string> unreadSentences = personalizer_->loadProblem();
    const std::optional<std::string> unreadSnippets = snippetStore_.loadProblem();
    const bool saving = settings || sentences;
    const bool reading = unreadSentences || unreadSnippets;
    StatusRow& r = mutableRow(StatusRow::Id::saveProblem);
    const bool wasVisible = r.visible;
    r.visible = saving || reading;
    if (!r.visible) {
        if (wasVisible) render();
        return;
    }
    const std::string what = settings && sentences ? "Settings and learned sentences"
                             : settings            ? "Settings"
                                                   : "Learned sentences";
    const std::string unread = unreadSentences && unreadSnippets ? "Learned sentences and snippets"
                               : unreadSentences                 ? "Learned sentences"
                                                                 : "Snippets";
    const std::string advice = "Free some disk space, or make the folder writable again. Until then, changes last "
                               "only until Velmarin quits.";
    std::string reasons;
    if (settings) reasons += *settings + "\n";
    if (sentences) reasons += *sentences + "\n";
    std::string unreadReasons;
    if (unreadSentences) unreadReasons += *unreadSentences + "\n";
    if (unreadSnippets) unreadReasons += (unreadReasons.empty() ? "" : "\n") + *unreadSnippets + "\n";
    r.title = "\u26A0 " + (saving ? what + " can\u2019t be saved" : unread + " couldn\u2019t be read");
    r.tooltip = (saving ? reasons + advice : std::string()) + (saving && reading ? "\n\n" : "") +
                (reading ? unreadReasons.substr(0, unreadReasons.size() - 1) : std::string());
    render();
    // Each kind is told once per run, from a task of its own: the notice waits for the user in a
    // loop of its own, and the poll must go on meanwhile.
    auto tell = [this](AlertSpec alert) {
        queue_.post([weak = weak(), alert = std::move(alert)] {
            if (auto self = weak.lock()) self->host_.runAlert(alert);
        });
    };
    if (saving && !toldAboutSaveProblem_) {
        toldAboutSaveProblem_ = true;
        clog("app: told the user that " + text::lowercased(what) + " can't be saved");
        tell(AlertSpec{what + " can\u2019t be saved", reasons + "\n" + advice, {}, std::nullopt});
    }
    // Files are read at start, so this notice comes right after the user started the program
    // (at its first poll): it takes the keyboard, as the start-up's other windows do.
    if (reading && !toldAboutUnreadStores_) {
        toldAboutUnreadStores_ = true;
        clog("app: told the user that " + text::lowercased(unread) + " couldn't be read");
        tell(AlertSpec{unread + " couldn\u2019t be read", unreadReasons.substr(0, unreadReasons.size() - 1), {},
                       std::nullopt, true});
    }
}

void AppDelegate::refreshStatusMessage() {
    mutableRow(StatusRow::Id::statusMessage).title = host_.isAccessibilityTrusted(false)
                                                         ? "Accessibility granted \u2713"
                                                         : "\u26A0 Grant Accessibility permission";
    render();
}

namespace {
// The same rounding as every other progress figure: never "100%" before the end.
std::string percent(double fraction) { return percentText(fraction); }
} // namespace

void AppDelegate::refreshModelStatus() {
    using Kind = MLXPredictor::LoadState::Kind;
    const auto state = runner_->loadState();
    const bool warm = runner_->isReadyAndWarm();
    std::string title, word;
    switch (state.kind) {
    case Kind::downloading:
        if (!state.fetching) {
            title = "Model: loading\u2026";
            word = "loading";
            break;
        }
        title = "Model: downloading " + percent(state.fraction);
        word = "downloading";
        break;
    case Kind::failed:
        title = "Model: unavailable (using stub)";
        word = "failed: " + state.message;
        break;
    case Kind::ready:
        title = warm ? "Model: ready \u2713" : "Model: warming up\u2026 (suggestions limited)";
        word = warm ? "ready" : "warming";
        break;
    case Kind::idle:
        title = "Model: idle";
        word = "idle";
        break;
    }
    mutableRow(StatusRow::Id::modelStatus).title = title;
    modelFullyReady_ = state.kind == Kind::ready && warm;
    refreshStatusItemAppearance();
    render();
    if (word != lastModelDesc_) {
        clog("model state: " + word);
        lastModelDesc_ = word;
    }
}

std::string AppDelegate::modelStatusString() const {
    using Kind = MLXPredictor::LoadState::Kind;
    if (!runner_) return "\u2014";
    const auto state = runner_->loadState();
    switch (state.kind) {
    case Kind::downloading: return state.fetching ? "downloading " + percent(state.fraction) : "loading\u2026";
    case Kind::failed: return "failed: " + state.message;
    case Kind::idle: return "idle";
    case Kind::ready: return "ready \u2713 (" + runner_->currentModelId() + ")";
    }
    return "";
}

void AppDelegate::reconcileGrammar() {
    const bool enabled = appConfig_.grammarEnabled();
    const std::optional<std::string> override = appConfig_.grammarModelOverride();
    if (lastGrammarEnabled_ == enabled && lastGrammarModelId_ && *lastGrammarModelId_ == override) return;
    lastGrammarEnabled_ = enabled;
    lastGrammarModelId_ = override;
    if (runner_) runner_->configureGrammar(enabled, override, override ? ModelCatalog::isReasoning(*override) : false);
}

void AppDelegate::reconcilePromptStyle() {
    const PromptStyle style = ModelCatalog::promptStyle(modelStore_.activeModelId(), appConfig_.promptStyleOverride(),
                                                        appConfig_.completionLength());
    if (lastPromptStyle_ == style) return;
    lastPromptStyle_ = style;
    if (coordinator_) coordinator_->invalidateReplayCache();
    if (runner_) runner_->setPromptStyle(style);
}

void AppDelegate::reconcileModelWordBoundary() {
    const bool value = appConfig_.modelChoosesWordBoundary();
    if (lastModelChoosesWordBoundary_ == value) return;
    lastModelChoosesWordBoundary_ = value;
    if (coordinator_) coordinator_->invalidateReplayCache();
    if (runner_) runner_->setModelChoosesWordBoundary(value);
}

// --- Commands ------------------------------------------------------------------------------------------

void AppDelegate::perform(MenuAction action) {
    switch (action) {
    case MenuAction::none: return;
    case MenuAction::toggleEnabled: return toggleEnabled();
    case MenuAction::toggleCurrentApp: return toggleCurrentApp();
    case MenuAction::toggleCurrentSite: return toggleCurrentSite();
    case MenuAction::openAppInstructions: {
        auto app = currentTargetApp();
        return presentSettings(app ? SettingsFocus::app(app->bundleID, app->name)
                                   : SettingsFocus::app(std::nullopt, std::nullopt));
    }
    case MenuAction::openSettings: return presentSettings(SettingsFocus::none());
    case MenuAction::openLanguageSettings: return presentSettings(SettingsFocus::languages());
    case MenuAction::acceptLanguageSuggestion:
        languageSuggestion().accept();
        return presentSettings(SettingsFocus::languages());
    case MenuAction::declineLanguageSuggestion: return languageSuggestion().decline();
    case MenuAction::openAccessibility: return host_.openAccessibilitySettings();
    case MenuAction::showAbout:
        if (windows_.about) windows_.about();
        return;
    case MenuAction::showHelp:
        if (windows_.help) windows_.help();
        return;
    case MenuAction::showWhatsNew:
        if (windows_.whatsNew) windows_.whatsNew();
        return;
    case MenuAction::runSetupAgain:
        if (windows_.onboarding) presentOnboarding(OnboardingStep::welcome, true);
        return;
    case MenuAction::toggleCalibration: return toggleCalibration();
    case MenuAction::sendCalibrationReport: return sendCalibrationReport();
    case MenuAction::quit: return host_.terminate();
    }
}

void AppDelegate::toggleEnabled() {
    suggestionsEnabledGlobally_ = !suggestionsEnabledGlobally_;
    if (coordinator_) coordinator_->setEnabled(suggestionsEnabledGlobally_);
    refreshMenuSuppressionRows(currentSuppression(std::nullopt));
    refreshStatusItemAppearance();
}

void AppDelegate::toggleCurrentApp() {
    auto app = currentTargetApp();
    if (!app) return;
    appConfig_.setEnabled(!appConfig_.isEnabled(app->bundleID), app->bundleID);
    refreshStatusItemAppearance();
}

void AppDelegate::toggleCurrentSite() {
    auto site = currentTargetSite();
    if (!site) return;
    if (auto rule = appConfig_.websiteRule(site)) appConfig_.setWebsiteEnabled(true, *rule);
    else appConfig_.setWebsiteEnabled(false, *site);
    refreshStatusItemAppearance();
}

namespace {
// The keys that move the suggestion while calibrating.
std::string calibrationNudgeKeys() { return keyCombinationText({.control = true, .alt = true}, "arrow keys"); }
} // namespace

void AppDelegate::toggleCalibration() {
    if (!coordinator_) return;
    const bool on = !coordinator_->isCalibrating();
    coordinator_->setCalibration(on);
    if (!on) return;
    host_.runAlert({"Calibrate suggestion position",
                    "Go to the app that looks misaligned and type until a suggestion appears.\n\n"
                    "\u2022 " + calibrationNudgeKeys() + " nudge the suggestion one point at a time.\n"
                    "\u2022 Line it up with your text, then open this menu again and choose \u201CSend Position "
                    "Report\u2026\u201D.\n\n"
                    "Tip: after aligning, change the app\u2019s font size and check again \u2014 if it drifts, note "
                    "that in the email. Calibration only affects what you see; it changes nothing for other users.",
                    {"Start"}, std::nullopt, true});
}

void AppDelegate::sendCalibrationReport() {
    if (!coordinator_) return;
    const auto app = currentTargetApp();
    const auto body = coordinator_->calibrationEmailBody(app ? std::optional(app->name) : std::nullopt);
    if (!body) {
        host_.runAlert({"Nothing to report yet",
                        "Type in the misaligned app until a suggestion appears and nudge it with " + calibrationNudgeKeys() +
                            " first, then send the report.",
                        {}, std::nullopt, true});
        return;
    }
    const std::string subject = "Velmarin suggestion position: " + (app ? app->name : std::string("app"));
    host_.openURL(mailDraftURL(supportEmail_, subject, *body));
}

std::string AppDelegate::percentEncoded(const std::string& input) { return corvel::percentEncoded(input); }

std::string AppDelegate::mailDraftURL(const std::string& to, const std::string& subject, const std::string& body) {
    // Text that is not UTF-8 cannot be encoded as the draft's characters: that part stays empty.
    const std::string s = text::isValidUtf8(subject) ? percentEncoded(subject) : "";
    const std::string b = text::isValidUtf8(body) ? percentEncoded(body) : "";
    return "mailto:" + to + "?subject=" + s + "&body=" + b;
}

} // namespace corvel
