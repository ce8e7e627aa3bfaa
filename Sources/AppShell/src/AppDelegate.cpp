// Start-up, normal operation, onboarding hand-over, model switching and shutdown.
#include "AppShell/AppDelegate.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "ModelManager/ConfidencePreset.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "ModelManager/ModelProfile.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

namespace corvel {

std::shared_ptr<AppDelegate> AppDelegate::create(Dependencies dependencies) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(dependencies)));
}

AppDelegate::AppDelegate(Dependencies d)
    : queue_(*d.queue), defaults_(*d.defaults), host_(*d.host), buildStack_(std::move(d.buildStack)),
      windows_(std::move(d.windows)), modelsDirectory_(std::move(d.modelsDirectory)),
      personalizationFile_(d.personalizationFile), supportEmail_(std::move(d.supportEmail)), modelStore_(defaults_),
      appConfig_(defaults_), onboardingStore_(defaults_),
      personalizer_(std::make_shared<Personalizer>(d.personalizationFile, Personalizer::Config::standard(),
                                                   d.detectLanguage)),
      snippetStore_(d.snippetsFile), eulaAcceptance_{&defaults_, EULAAcceptance::currentVersion,
                                                     [] { return std::chrono::system_clock::now(); }} {
    using Id = StatusRow::Id;
    auto item = [](Id id, std::string title, MenuAction action, std::string shortcut = {}) {
        StatusRow r;
        r.id = id;
        r.title = std::move(title);
        r.action = action;
        r.shortcut = std::move(shortcut);
        return r;
    };
    auto separator = [](Id id) {
        StatusRow r;
        r.id = id;
        r.separator = true;
        return r;
    };
    rows_ = {item(Id::suppression, "", MenuAction::none),
             separator(Id::suppressionSeparator),
             item(Id::enable, "Velmarin Enabled", MenuAction::toggleEnabled),
             item(Id::perApp, "Disable in current app", MenuAction::toggleCurrentApp),
             item(Id::perSite, "Disable on this site", MenuAction::toggleCurrentSite),
             item(Id::appInstructions, "Custom instructions for current app\u2026", MenuAction::openAppInstructions),
             separator(Id::separator1),
             // No shortcuts on the rows: a tray menu has no window to take them while it is closed.
             item(Id::settings, "Settings\u2026", MenuAction::openSettings),
             item(Id::help, "Velmarin Help", MenuAction::showHelp),
             separator(Id::separator2),
             // No software-update row: updates come from the system's packages.
             item(Id::whatsNew, "What's New", MenuAction::showWhatsNew),
             separator(Id::separator3),
             item(Id::languages, "", MenuAction::openLanguageSettings),
             item(Id::languageSuggestion, "", MenuAction::none),
             item(Id::accessibility, "Open Accessibility Settings\u2026", MenuAction::openAccessibility),
             item(Id::statusMessage, "", MenuAction::none),
             item(Id::modelStatus, "Model: idle", MenuAction::none),
             item(Id::saveProblem, "", MenuAction::none),
             separator(Id::separator4),
             item(Id::setup, "Run Setup Again\u2026", MenuAction::runSetupAgain),
             item(Id::calibrate, "Calibrate Suggestion Position", MenuAction::toggleCalibration),
             item(Id::sendReport, "Send Position Report\u2026", MenuAction::sendCalibrationReport),
             item(Id::about, "About Velmarin", MenuAction::showAbout),
             item(Id::quit, "Quit Velmarin", MenuAction::quit)};
    mutableRow(Id::suppression).enabled = false;
    mutableRow(Id::suppression).visible = false;
    mutableRow(Id::suppressionSeparator).visible = false;
    mutableRow(Id::enable).checkable = true;
    mutableRow(Id::enable).checked = true;
    mutableRow(Id::calibrate).checkable = true;
    mutableRow(Id::languageSuggestion).visible = false;
    mutableRow(Id::statusMessage).enabled = false;
    mutableRow(Id::modelStatus).enabled = false;
    mutableRow(Id::saveProblem).enabled = false;
    mutableRow(Id::saveProblem).visible = false;
    mutableRow(Id::sendReport).visible = false;
    refreshWindowRows();
}

bool AppDelegate::flag(const char* key) const { return defaults_.boolValue(key).value_or(false); }

// --- Launch ------------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    host_.installEditMenu();
    // The Help window's settings button is wired by whoever provides that window, through
    // presentSettings(); nothing to install while it does not exist.
    const ExistingInstallSignals signals =
        InstallSignals::detect(defaults_, modelsDirectory_, personalizationFile_);
    // An unreadable settings file was set aside and the store started from the defaults: the
    // user is told why the agreement and the setup come again, and where the old file is, first.
    // The user has just started the program: the notice takes the keyboard.
    if (auto problem = defaults_.loadProblem()) {
        clog("app: told the user that the settings file couldn't be read");
        host_.runAlert(AlertSpec{"Velmarin\u2019s settings couldn\u2019t be read", *problem, {}, std::nullopt, true});
    }
    if (!eulaAcceptance_.isAccepted()) {
        agreementOpen_ = true;
        const bool agreed = host_.runAgreementGate(eulaAcceptance_);
        agreementOpen_ = false;
        if (!agreed) {
            clog("app: agreement declined; quitting");
            host_.terminate();
            return;
        }
        eulaAcceptance_.accept();
    }
    const OnboardingDecision decision = resolveOnboarding(onboardingStore_.state(), signals);
    if (decision.kind != OnboardingDecision::Kind::alreadyOnboarded) {
        presentOnboarding(decision.step, false);
        return;
    }
    if (!onboardingStore_.state()) onboardingStore_.save(OnboardingState::completed(queue_.clock().wallNow()));
    startNormalOperation();
}

void AppDelegate::applicationWillTerminate() {
    if (coordinator_) coordinator_->flushPersonalization();
    // No notice on the way out (it would hold up a logout); the log keeps the reason.
    if (personalizer_->saveProblem())
        clog("app: quitting with learned sentences that could not be saved");
}

void AppDelegate::startNormalOperation() {
    if (normalOperationStarted_) return;
    normalOperationStarted_ = true;
    setUpStatusItem();
    applyDefaultLoginItemIfNeeded();
    seedWritingLanguagesIfNeeded();
    host_.isAccessibilityTrusted(true);
    buildPredictionStack();
    startIfPermitted();
    if (runner_) runner_->preload();
    reconcileGrammar();
    host_.setChosenVariants(appConfig_.languageVariants());
    startPolling();
    presentSurroundingContextNudgeIfNeeded();
}

void AppDelegate::startIfPermitted() {
    refreshStatusMessage();
    const bool trusted = host_.isAccessibilityTrusted(false);
    const bool inputMonitoring = host_.isInputMonitoringTrusted();
    if (!didLogPerms_ || (!started_ && trusted)) {
        clog(std::string("perms: accessibility=") + (trusted ? "true" : "false") +
             " inputMonitoring=" + (inputMonitoring ? "true" : "false") + " (only accessibility required)");
        didLogPerms_ = true;
    }
    if (!trusted || started_) return;
    started_ = coordinator_ ? coordinator_->start() : false;
}

void AppDelegate::seedWritingLanguagesIfNeeded() {
    if (flag(didSeedWritingLanguagesKey)) return;
    defaults_.set(didSeedWritingLanguagesKey, true);
    if (!appConfig_.writingLanguages().empty()) return;
    // A locale that names no language (C.UTF-8 on a fresh system) is the POSIX locale, whose
    // language is English: the installed English dictionaries are its best match.
    auto preferred = host_.preferredLanguages();
    if (preferred.empty()) preferred = {"en"};
    const auto seeded = WritingLanguages::seed(preferred, host_.workingSpellLanguages());
    if (seeded.empty()) return;
    appConfig_.setWritingLanguages(seeded);
    clog("seeded writing languages: " + text::join(seeded, ","));
}

void AppDelegate::applyDefaultLoginItemIfNeeded() {
    // Launch at login starts off: only the user turns it on (the setup's switch on Continue, or
    // Settings). The key still records the decision as made, and marks this install as used.
    if (flag(didSetDefaultLoginItemKey)) return;
    defaults_.set(didSetDefaultLoginItemKey, true);
}

void AppDelegate::presentSurroundingContextNudgeIfNeeded() {
    if (flag(surroundingContextNudgeShownKey)) return;
    if (appConfig_.surroundingContextEnabled()) {
        defaults_.set(surroundingContextNudgeShownKey, true);
        return;
    }
    if (!host_.isAccessibilityTrusted(false)) return;
    queue_.postAfter(surroundingContextNudgeDelay, [weak = weak()] {
        auto self = weak.lock();
        if (!self || self->onboardingOpen_) return;
        if (self->appConfig_.surroundingContextEnabled()) {
            self->defaults_.set(surroundingContextNudgeShownKey, true);
            return;
        }
        self->defaults_.set(surroundingContextNudgeShownKey, true);
        constexpr int turnOn = 0, notNow = 1;
        AlertSpec offer{"Make suggestions fit the conversation",
                        "Velmarin can use the text around your cursor \u2014 the message you're replying to and the "
                        "thread above it \u2014 so its suggestions match what you're actually responding to.\n\nIt "
                        "reads only the window you're typing in, never password fields, and nothing leaves your "
                        "computer. You can change this anytime in Settings.",
                        {"Turn On", "Not Now"},
                        notNow};
        const int choice = self->host_.runAlert(offer);
        // Only the user's own "Turn On" switches reading other windows on: closing the offer, Esc
        // and quitting while it is open all mean "Not Now".
        if (choice == turnOn) self->appConfig_.setSurroundingContextEnabled(true);
        clog(std::string("surrounding context offer: ") + (choice == turnOn ? "turned on" : "not now"));
    });
}

// --- Prediction stack -------------------------------------------------------------------------

MLXPredictor::Configuration AppDelegate::runnerConfiguration() const {
    const ModelProfile profile = ModelProfile::resolve(modelStore_.activeModelId(), appConfig_.promptStyleOverride());
    MLXPredictor::Configuration c;
    c.modelId = profile.repoId;
    c.maxTokens = 48;
    c.temperature = 0.1f;
    c.repetitionPenalty = std::nullopt;
    c.maxCharacters = 200;
    c.confidenceThreshold = 0.0f;
    c.boundaryConfidenceMargin = std::nullopt;
    c.boundaryRerankStrength = 0.35f;
    c.boundaryRerankAmbiguityGap = 1.0f;
    c.disableThinking = profile.isReasoning;
    c.promptStyle = profile.promptStyle;
    c.healsPartialWords = true;
    c.modelChoosesWordBoundary = appConfig_.modelChoosesWordBoundary();
    c.offersInflections = true;
    c.modelsDirectory = modelsDirectory_;
    c.suppressesBoundaryDigits = true;
    return c;
}

std::optional<float> AppDelegate::confidenceFor(CompletionLength length) const {
    if (appConfig_.confidenceOverrideIsSet()) return appConfig_.confidenceOverrideValue();
    return appConfig_.confidenceThresholds(modelStore_.activeModelId()).value(length);
}

void AppDelegate::buildPredictionStack() {
    if (!buildStack_ || coordinator_) return;
    StackInputs inputs;
    inputs.appConfig = &appConfig_;
    inputs.personalizer = personalizer_;
    inputs.snippetStore = &snippetStore_;
    inputs.resolveConfidence = [weak = weak()](CompletionLength length) -> std::optional<float> {
        auto self = weak.lock();
        if (!self) return 0.0f;
        return self->confidenceFor(length).value_or(0.0f);
    };
    inputs.isBaseCheckpoint = [weak = weak()] {
        auto self = weak.lock();
        return self && ModelProfile::checkpointStyle(self->modelStore_.activeModelId()) == PromptStyle::rawContinuation;
    };
    PredictionStack stack = buildStack_(runnerConfiguration(), inputs);
    runner_ = std::move(stack.runner);
    coordinator_ = std::move(stack.coordinator);
    if (!coordinator_) return;
    // The grammar controller is wired to the coordinator by the stack builder, which makes both.
    coordinator_->setOnLanguageDetected([weak = weak()](const std::string& language) {
        if (auto self = weak.lock()) self->languageSuggestion().observe(language);
    });
    coordinator_->setOnFocusContextChanged([weak = weak()] {
        if (auto self = weak.lock()) self->refreshStatusItemAppearance();
    });
}

LanguageSuggestion& AppDelegate::languageSuggestion() {
    if (!languageSuggestion_) {
        languageSuggestion_ = std::make_unique<LanguageSuggestion>(
            appConfig_, defaults_, LanguageSuggestionState(5, 15),
            [this](const std::string& code) {
                for (const auto& working : host_.workingSpellLanguages())
                    if (working == code) return true;
                return false;
            },
            [](const std::string& line) { clog(line); }, [this] { return queue_.clock().now(); });
    }
    return *languageSuggestion_;
}

// --- Onboarding and model selection --------------------------------------------------------------

OnboardingLaunch AppDelegate::onboardingLaunch(OnboardingStep step, bool isRerun) {
    OnboardingLaunch l;
    l.startingStep = step;
    l.isRerun = isRerun;
    if (isRerun) {
        const std::string active = modelStore_.activeModelId();
        l.initialSelectedModelId = active;
        l.initialPreset = ConfidencePresets::matching(appConfig_.confidenceThresholds(active));
        l.initialPersonalization = appConfig_.personalizationEnabled();
        l.initialLaunchAtLogin = host_.loginItemIsEnabled();
    } else if (auto state = onboardingStore_.state()) {
        l.initialSelectedModelId = state->selectedModelId;
        l.initialPreset = state->selectedConfidencePreset;
        l.initialPersonalization = state->personalizationChoice;
        l.initialLaunchAtLogin = state->launchAtLoginChoice;
    }
    l.initialSurroundingContext = appConfig_.surroundingContextEnabled();
    auto w = weak();
    l.callbacks.persistModel = [w](const std::string& id) {
        if (auto self = w.lock()) self->selectModel(id);
    };
    l.callbacks.persistConfidencePreset = [w](ConfidencePreset preset, const std::string& modelId) {
        auto self = w.lock();
        if (!self) return;
        if (auto t = ConfidencePresets::thresholds(preset)) self->appConfig_.setConfidenceThresholds(*t, modelId);
    };
    l.callbacks.applyPersonalization = [w](bool on) {
        if (auto self = w.lock()) self->appConfig_.setPersonalizationEnabled(on);
    };
    ShellHost* host = &host_;
    Defaults* defaults = &defaults_;
    l.callbacks.applyLaunchAtLogin = [host, defaults](bool on) {
        defaults->set(didSetDefaultLoginItemKey, true);
        host->setLoginItemEnabled(on);
    };
    l.callbacks.applySurroundingContext = [w, defaults](bool on) {
        if (auto self = w.lock()) self->appConfig_.setSurroundingContextEnabled(on);
        defaults->set(surroundingContextNudgeShownKey, true);
    };
    l.callbacks.isAccessibilityTrusted = [host] { return host->isAccessibilityTrusted(false); };
    l.callbacks.requestAndOpenAccessibility = [host] {
        host->isAccessibilityTrusted(true);
        host->openAccessibilitySettings();
    };
    l.callbacks.languageSummary = [w]() -> std::string {
        auto self = w.lock();
        if (!self) return "Auto-detect";
        self->seedWritingLanguagesIfNeeded();
        return languagesSummary(self->appConfig_.writingLanguages());
    };
    l.callbacks.saveState = [w, isRerun](const OnboardingState& state) {
        if (isRerun) return;
        if (auto self = w.lock()) self->onboardingStore_.save(state);
    };
    l.callbacks.finish = [w] {
        if (auto self = w.lock()) self->completeOnboarding();
    };
    l.callbacks.quit = [host] { host->terminate(); };
    if (isRerun) deferUntilFinished(l);
    return l;
}

// A rerun changes nothing until it is finished: the model and the choices are kept aside as the
// user moves on, and applied in order by Finish. Closing the window drops them.
void AppDelegate::deferUntilFinished(OnboardingLaunch& l) {
    struct Pending {
        std::vector<std::function<void()>> steps;
    };
    auto pending = std::make_shared<Pending>();
    auto keep = [pending](std::function<void()> step) { pending->steps.push_back(std::move(step)); };
    l.callbacks.persistModel = [keep, apply = l.callbacks.persistModel](const std::string& id) {
        keep([apply, id] { apply(id); });
    };
    l.callbacks.applyPersonalization = [keep, apply = l.callbacks.applyPersonalization](bool on) {
        keep([apply, on] { apply(on); });
    };
    l.callbacks.applyLaunchAtLogin = [keep, apply = l.callbacks.applyLaunchAtLogin](bool on) {
        keep([apply, on] { apply(on); });
    };
    l.callbacks.applySurroundingContext = [keep, apply = l.callbacks.applySurroundingContext](bool on) {
        keep([apply, on] { apply(on); });
    };
    l.callbacks.finish = [pending, finish = l.callbacks.finish] {
        for (const auto& step : pending->steps) step();
        pending->steps.clear();
        finish();
    };
    auto w = weak();
    l.closedWithoutFinishing = [w, pending] {
        pending->steps.clear();
        auto self = w.lock();
        if (!self) return;
        clog("onboarding: setup rerun closed; nothing changed");
        self->onboardingOpen_ = false;
    };
}

void AppDelegate::presentOnboarding(OnboardingStep step, bool isRerun) {
    if (!windows_.onboarding) {
        // The setup window is not part of this build: a first run goes straight to normal
        // operation and leaves the stored progress alone, so the setup shows once it exists.
        clog("onboarding: no setup window in this build; starting without it");
        if (!isRerun) startNormalOperation();
        return;
    }
    if (onboardingOpen_) {
        if (windows_.raiseOnboarding) windows_.raiseOnboarding();
        return;
    }
    if (!isRerun && !onboardingStore_.state()) {
        OnboardingState initial;
        initial.currentStep = step;
        onboardingStore_.save(initial);
    }
    onboardingOpen_ = true;
    windows_.onboarding(onboardingLaunch(step, isRerun));
}

void AppDelegate::completeOnboarding() {
    if (onboardingOpen_ && windows_.closeOnboarding) windows_.closeOnboarding();
    onboardingOpen_ = false;
    if (normalOperationStarted_) return;
    onboardingStore_.save(OnboardingState::completed(queue_.clock().wallNow()));
    startNormalOperation();
}

void AppDelegate::selectModel(const std::string& id) {
    modelStore_.setActiveModelId(id);
    if (coordinator_) coordinator_->invalidateReplayCache();
    lastPromptStyle_.reset();
    const ModelProfile profile = ModelProfile::resolve(id, appConfig_.promptStyleOverride());
    if (runner_) runner_->setModel(id, profile.isReasoning, profile.promptStyle);
}

AppDelegate::SecondStart AppDelegate::secondStartRequested() {
    clog("app: a second start handed over to this copy");
    if (agreementOpen_) {
        if (!windows_.raiseAgreement) return SecondStart::nothing;
        windows_.raiseAgreement();
        return SecondStart::agreement;
    }
    if (onboardingOpen_) {
        if (!windows_.raiseOnboarding) return SecondStart::nothing;
        windows_.raiseOnboarding();
        return SecondStart::setup;
    }
    if (!normalOperationStarted_ || !windows_.settings) return SecondStart::nothing;
    presentSettings(SettingsFocus::none());
    return SecondStart::settings;
}

const char* AppDelegate::toString(SecondStart shown) {
    switch (shown) {
    case SecondStart::agreement: return "agreement";
    case SecondStart::setup: return "setup";
    case SecondStart::settings: return "settings";
    case SecondStart::nothing: break;
    }
    return "nothing";
}

void AppDelegate::presentSettings(const SettingsFocus& focus) {
    if (!windows_.settings) return;
    SettingsLaunch l;
    l.focus = focus;
    l.activeModelId = modelStore_.activeModelId();
    auto w = weak();
    l.currentApp = [w]() -> std::optional<std::pair<std::string, std::string>> {
        auto self = w.lock();
        if (!self) return std::nullopt;
        auto app = self->currentTargetApp();
        if (!app) return std::nullopt;
        return std::pair{app->bundleID, app->name};
    };
    l.currentSite = [w]() -> std::optional<std::string> {
        auto self = w.lock();
        return self ? self->currentTargetSite() : std::nullopt;
    };
    l.onSelectModel = [w](const std::string& id) {
        if (auto self = w.lock()) self->selectModel(id);
    };
    l.onModelWordBoundaryChange = [w](bool value) {
        auto self = w.lock();
        if (!self) return;
        self->lastModelChoosesWordBoundary_ = value;
        if (self->coordinator_) self->coordinator_->invalidateReplayCache();
        if (self->runner_) self->runner_->setModelChoosesWordBoundary(value);
    };
    l.status = [w]() -> std::string {
        auto self = w.lock();
        return self ? self->modelStatusString() : "\u2014";
    };
    windows_.settings(l);
}

} // namespace corvel
