#include "AppStack.hpp"

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/SurroundingContextProvider.hpp"
#include "AppShell/LocalFirstModelLoader.hpp"
#include "Coordinator/CoordinatorAdapters.hpp"
#include "Coordinator/PredictionCoordinator.hpp"
#include "GrammarController/GrammarController.hpp"
#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/QtClipboard.hpp"
#include "PlatformLinux/X11KeyTap.hpp"
#include "PlatformLinux/XTestEventPoster.hpp"
#include "PlatformQt/QtPanels.hpp"
#include "PlatformQt/WidgetSupport.hpp"
#include "Prediction/FallbackPredictor.hpp"
#include "Prediction/StubPredictor.hpp"
#include "Spelling/Cld2LanguageRecognizer.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/LanguageDetector.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Spelling/SpellWordValidator.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"
#include "Support/Log.hpp"

#include <QCursor>
#include <QMessageBox>
#include <QMenu>

#include <chrono>
#include <future>
#include <thread>

namespace corvel {

namespace {

// The ghost panel; every change of it re-decides the key grabs (held only while a ghost or a
// grammar underline is on screen, so the keyboard is left alone otherwise).
class GrabbingGhost final : public GhostOverlay {
  public:
    // sync(visible) takes or gives back the accept keys' grabs for a ghost that is (or is about to
    // be) on the screen.
    GrabbingGhost(SuggestionOverlayController& overlay, std::function<void(bool)> sync)
        : inner_(overlay), sync_(std::move(sync)) {}
    // The keys are grabbed before the ghost is mapped: a Tab pressed as soon as it can be seen
    // accepts it rather than reaching the app.
    void show(const GhostDisplay& display) override {
        sync(true);
        inner_.show(display);
        sync(inner_.isVisible());
    }
    void hide() override {
        inner_.hide();
        sync(inner_.isVisible());
    }
    bool isVisible() const override { return inner_.isVisible(); }
    bool isCalibrating() const override { return inner_.isCalibrating(); }
    void setCalibration(bool enabled) override { inner_.setCalibration(enabled); }
    bool calibrationHasSample() const override { return inner_.calibrationHasSample(); }
    std::optional<std::string> calibrationEmailBody(const std::optional<std::string>& appName) override {
        return inner_.calibrationEmailBody(appName);
    }
    void nudgeCalibration(double dx, double dy) override { inner_.nudgeCalibration(dx, dy); }

  private:
    void sync(bool visible) {
        if (sync_) sync_(visible);
    }
    OverlayGhost inner_;
    std::function<void(bool)> sync_;
};

class ClipboardPort final : public ClipboardReader {
  public:
    std::optional<std::string> plainText() override { return clipboard_.text(); }

  private:
    QtClipboard clipboard_;
};

class RunnerPort final : public ShellModelRunner {
  public:
    explicit RunnerPort(std::shared_ptr<MLXPredictor> runner) : runner_(std::move(runner)) {}
    MLXPredictor::LoadState loadState() const override { return runner_->loadState(); }
    bool isReadyAndWarm() const override { return runner_->isReadyAndWarm(); }
    std::string currentModelId() const override { return runner_->currentModelId(); }
    void setModel(const std::string& id, bool disableThinking, PromptStyle style) override {
        runner_->setModel(id, disableThinking, style);
    }
    void setPromptStyle(PromptStyle style) override { runner_->setPromptStyle(style); }
    void setModelChoosesWordBoundary(bool flag) override { runner_->setModelChoosesWordBoundary(flag); }
    void configureGrammar(bool enabled, std::optional<std::string> id, bool disableThinking) override {
        runner_->configureGrammar(enabled, std::move(id), disableThinking);
    }
    void preload() override { runner_->preload(); }

  private:
    std::shared_ptr<MLXPredictor> runner_;
};

class CoordinatorPort final : public ShellCoordinator {
  public:
    explicit CoordinatorPort(std::shared_ptr<PredictionCoordinator> c) : c_(std::move(c)) {}
    bool start() override { return c_->start(); }
    void setEnabled(bool enabled) override { c_->setEnabled(enabled); }
    void invalidateReplayCache() override { c_->invalidateReplayCache(); }
    void flushPersonalization() override { c_->flushPersonalization(); }
    std::optional<std::string> lastAppBundleID() override { return c_->lastAppBundleID(); }
    std::optional<std::string> currentWebsiteHost() override { return c_->currentWebsiteHost(); }
    void noteObservedWebsite(const std::optional<std::string>& host) override { c_->noteObservedWebsite(host); }
    bool isCalibrating() override { return c_->isCalibrating(); }
    void setCalibration(bool enabled) override { c_->setCalibration(enabled); }
    bool calibrationHasSample() override { return c_->calibrationHasSample(); }
    std::optional<std::string> calibrationEmailBody(const std::optional<std::string>& appName) override {
        return c_->calibrationEmailBody(appName);
    }
    void setOnLanguageDetected(std::function<void(const std::string&)> h) override {
        c_->onLanguageDetected = std::move(h);
    }
    void setOnFocusContextChanged(std::function<void()> h) override { c_->onFocusContextChanged = std::move(h); }

  private:
    std::shared_ptr<PredictionCoordinator> c_;
};

// Runs a read of the desktop on the GUI thread for a background caller (the AT-SPI desktop
// answers only there), waiting a bounded time; the GUI thread itself never waits for it.
template <class T> std::optional<T> onMain(MainQueue& queue, std::function<std::optional<T>()> read) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    queue.post([promise, read = std::move(read)] { promise->set_value(read()); });
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

} // namespace

struct AppStack::Impl {
    MainQueue& queue;
    AtspiDesktop& desktop;
    X11KeyTap tap;
    XTestEventPoster poster;
    QtPanelFactory panels;
    QtTextMeasurer measurer;
    QtFontResolver fonts;
    std::shared_ptr<SpellCheckerLanguages> spell;
    std::shared_ptr<const LanguageRecognizer> recognizer = std::make_shared<Cld2LanguageRecognizer>();
    std::unique_ptr<KeyMonitor> monitor;
    AppConfigStore* appConfig = nullptr;
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<SuggestionOverlayController> overlay;
    std::unique_ptr<SurroundingContextProvider> context;
    std::unique_ptr<AccessibilityContext> grammarReader;
    // Declared before the coordinator, so the coordinator (whose callbacks reach it) goes first.
    std::unique_ptr<GrammarController> grammar;
    std::unique_ptr<QMenu> fixMenu;
    std::shared_ptr<PredictionCoordinator> coordinator;
    std::optional<int32_t> lastFrontPid;
    std::function<uint64_t()> heldModifiers;

    void syncGrabs(bool ghostVisible) {
        // The second Tab of a double Tab whose first took everything must be swallowed too.
        const bool want = ghostVisible || (grammar && grammar->canAcceptNow()) ||
                          (coordinator && coordinator->awaitsSecondTab());
        if (tap.grabsActive() != want) tap.setGrabsActive(want);
    }
    void syncGrabs() { syncGrabs(overlay && overlay->isVisible()); }

    // The grammar fix shortcuts as the settings hold them now: a shortcut changed in Settings is
    // grabbed at the next tick and the old one released.
    void grabFixShortcuts() {
        if (!monitor || !appConfig) return;
        std::vector<SwallowableKey> shortcuts;
        for (const KeyBinding& b : {appConfig->grammarFixNearestShortcut(), appConfig->grammarFixAllShortcut()})
            shortcuts.push_back(SwallowableKey{b.keyCode, b.modifiers});
        monitor->setSwallowableKeysWith(shortcuts);
    }

    void showFixMenu(const GrammarController::FixMenu& menu) {
        fixMenu = std::make_unique<QMenu>();
        for (const auto& item : menu.items) {
            if (item.separatorBefore) fixMenu->addSeparator();
            QAction* action = fixMenu->addAction(QString::fromStdString(item.title));
            const int tag = item.tag;
            QObject::connect(action, &QAction::triggered, [this, tag] {
                if (grammar) grammar->performMenuAction(tag);
            });
        }
        fixMenu->popup(QPoint(static_cast<int>(menu.location.x), static_cast<int>(menu.location.y)));
    }

    // Builds what the spelling corrector needs before the first word is finished: which
    // dictionaries really serve a language (every installed one is loaded to find out), and the
    // writing languages' dictionaries with their suggesters and indexes. Done lazily, the first
    // correction of a session waited seconds for it.
    std::thread spellingWarmUp;
    void warmUpSpelling(std::vector<std::string> writing) {
        auto* hunspell = dynamic_cast<HunspellSpellChecker*>(&spell->checker());
        if (!hunspell || spellingWarmUp.joinable()) return;
        spellingWarmUp = std::thread([languages = spell.get(), hunspell, writing = std::move(writing)] {
            std::vector<std::string> ids;
            for (const auto& code : languages->filtered(writing))
                ids.push_back(languages->dictionaryIdentifier(code));
            // No writing language set: the checker chooses among the user's locale languages.
            if (ids.empty()) ids = hunspell->userPreferredLanguages();
            hunspell->prepare(ids);
        });
    }

    Impl(MainQueue& q, AtspiDesktop& d) : queue(q), desktop(d) {}
    // The warm-up uses the spelling services: it ends before they go.
    ~Impl() {
        if (spellingWarmUp.joinable()) spellingWarmUp.join();
    }
};

AppStack::AppStack(MainQueue& queue, AtspiDesktop& desktop) : impl_(std::make_unique<Impl>(queue, desktop)) {}

AppStack::~AppStack() = default;

std::shared_ptr<SpellCheckerLanguages> AppStack::spellLanguages() {
    if (!impl_->spell)
        impl_->spell = std::make_shared<SpellCheckerLanguages>(std::make_shared<HunspellSpellChecker>());
    return impl_->spell;
}

std::shared_ptr<const LanguageRecognizer> AppStack::recognizer() { return impl_->recognizer; }

void AppStack::frontmostAppChanged() {
    Impl& d = *impl_;
    if (!d.coordinator) return;
    auto front = d.desktop.frontmostApplication();
    const std::optional<int32_t> pid = front ? std::optional(front->pid) : std::nullopt;
    if (pid == d.lastFrontPid) return;
    d.lastFrontPid = pid;
    d.coordinator->handleAppActivated();
    if (d.grammar) d.grammar->handleAppActivated();
}

void AppStack::tick() {
    frontmostAppChanged();
    impl_->grabFixShortcuts();
    impl_->syncGrabs();
}

void AppStack::setHeldModifiers(std::function<uint64_t()> held) { impl_->heldModifiers = std::move(held); }

void AppStack::mouseDown(std::optional<Point> location) {
    if (impl_->coordinator) impl_->coordinator->handleGlobalMouseDown(location);
    if (impl_->grammar) impl_->grammar->handleMouseDown();
}

void AppStack::scrolled() {
    if (impl_->grammar) impl_->grammar->handleScroll();
}

PredictionStack AppStack::build(const MLXPredictor::Configuration& configuration, const StackInputs& inputs) {
    Impl& d = *impl_;
    MLXPredictor::Configuration config = configuration;
    spellLanguages();
    d.warmUpSpelling(inputs.appConfig->writingLanguages());
    SpellWordValidator validator(spellLanguages());
    config.wordTests = validator.wordTests();
    auto runner = std::make_shared<MLXPredictor>(config, MLXPredictor::defaultPromptBuilder(),
                                                 std::make_shared<LocalFirstModelLoader>());
    std::weak_ptr<MLXPredictor> weakRunner = runner;
    auto predictor = std::make_shared<FallbackPredictor>(
        runner, std::make_shared<StubPredictor>(), [weakRunner](std::function<void(bool)> answer) {
            auto r = weakRunner.lock();
            answer(r && r->isReadyAndWarm());
        });

    SuggestionOverlayController::debugLog = [](std::string_view line) { clog(line); };
    // The tap tells our own XTEST keys from other programs' by the poster's ledger, and answers the
    // keys it holds while the poster waits between events.
    d.tap.recogniseOwnKeys(d.poster.ownKeys());
    d.poster.setWait([tap = &d.tap](double seconds) { tap->waitServicing(seconds); });
    d.monitor = std::make_unique<KeyMonitor>(d.tap, d.queue);
    // Keys held for a window that lost the focus are dropped, never typed into another one: the
    // user is told, without the keys, in a notice that leaves the keyboard where it is.
    // One notice counts every key not typed: a drop while it is still open adds to it.
    d.monitor->onKeysNotDelivered = [shown = QPointer<QMessageBox>(), tally = KeyMonitor::NotDeliveredTally()](
                                        size_t count, const std::string& app) mutable {
        if (!shown) tally.clear();
        const KeyMonitor::Notice notice = tally.add(count, app);
        clog("keys: told the user that " + std::to_string(count) + " kept keys were not typed");
        widgets::showNotice(shown, QString::fromStdString(notice.title), QString::fromStdString(notice.message));
    };
    // X11 grabs keys in advance: the fix shortcuts join the keys a ghost can take, and follow the
    // settings while the program runs (see tick).
    d.appConfig = inputs.appConfig;
    d.grabFixShortcuts();
    d.injector = std::make_unique<TextInjector>(d.poster);
    d.overlay = std::make_unique<SuggestionOverlayController>(SuggestionOverlayController::Dependencies{
        d.panels, d.measurer, d.fonts, [desktop = &d.desktop] { return desktop->screens(); }, {}, nullptr});
    MainQueue* queue = &d.queue;
    Desktop* desktop = &d.desktop;
    d.context = std::make_unique<SurroundingContextProvider>(
        d.queue,
        [queue, desktop] {
            return onMain<std::string>(*queue, [desktop] { return AccessibilityContext::focusFingerprint(*desktop); });
        },
        [queue, desktop] {
            return onMain<std::string>(*queue, [desktop] {
                return AccessibilityContext::collectCurrentContext(*desktop, SurroundingContextProvider::defaultMaxChars);
            });
        });

    PredictionCoordinator::Dependencies deps;
    deps.queue = &d.queue;
    deps.desktop = &d.desktop;
    deps.predictor = predictor;
    deps.appConfig = inputs.appConfig;
    deps.personalizer = std::make_shared<PersonalizerSink>(inputs.personalizer);
    deps.snippetStore = inputs.snippetStore;
    deps.resolveConfidence = inputs.resolveConfidence;
    deps.isBaseCheckpoint = inputs.isBaseCheckpoint;
    deps.keySource = std::make_shared<KeyMonitorKeySource>(*d.monitor);
    deps.overlay = std::make_shared<GrabbingGhost>(*d.overlay, [impl = &d](bool visible) { impl->syncGrabs(visible); });
    deps.injector = std::make_shared<InjectorTextInsertion>(*d.injector);
    deps.contextProvider = std::make_shared<ProviderContextSource>(*d.context);
    deps.spelling = std::make_shared<SpellingAdapter>(spellLanguages());
    deps.languageRecognizer = d.recognizer;
    deps.sentenceTracker = std::make_shared<ObservationTracker>();
    deps.clipboard = std::make_shared<ClipboardPort>();
    deps.measureSystemText14 = [measurer = &d.measurer, fonts = &d.fonts](const std::string& s) {
        return measurer->measure(s, fonts->system(14)).width;
    };
    // A read made while a key is grabbed or held keeps the keyboard waiting: only the others may
    // wait for a busy app.
    deps.keysMayWait = [tap = &d.tap] { return tap->grabsActive() || tap->holdingUserKeys(); };
    // The AT-SPI desktop answers on the GUI thread only.
    deps.runOffMain = [queue](std::function<void()> work) { queue->post(std::move(work)); };
    d.coordinator = PredictionCoordinator::create(std::move(deps));

    // Grammar checking of the same field, through a reader of its own and the same model runner.
    d.grammarReader = std::make_unique<AccessibilityContext>(d.desktop);
    GrammarLanguageServices languages;
    languages.settledLanguage = LanguageDetector(d.recognizer).settled();
    languages.supportedWritingLanguages = [spell = spellLanguages()](const std::vector<std::string>& codes) {
        return spell->filtered(codes);
    };
    std::weak_ptr<PredictionCoordinator> weakCoordinator = d.coordinator;
    languages.promptLanguageName = [weakCoordinator](const std::string& code) -> std::optional<std::string> {
        auto c = weakCoordinator.lock();
        return c ? c->promptLanguageName(code) : std::nullopt;
    };
    languages.languageIsRegional = [weakCoordinator](const std::string& code) {
        auto c = weakCoordinator.lock();
        return c && c->languageIsRegional(code);
    };
    d.grammar = std::make_unique<GrammarController>(GrammarController::Dependencies{
        d.desktop, *d.grammarReader, *d.injector, d.queue, *inputs.appConfig,
        GrammarChecker(runner, GrammarChecker::defaultMaxRewriteRatio, GrammarChecker::defaultMaxLengthRatio,
                       validator.isWordCallback()),
        d.panels, d.measurer, d.fonts, [desktop = &d.desktop] { return desktop->screens(); }, languages,
        [impl = &d]() -> uint64_t { return impl->heldModifiers ? impl->heldModifiers() : 0; }});
    GrammarController* grammar = d.grammar.get();
    d.coordinator->onKeyActivity = [grammar](uint16_t keyCode) { grammar->handleActivity(keyCode); };
    d.coordinator->grammarWantsKey = [grammar](uint16_t keyCode, uint64_t flags) {
        return grammar->claimsKey(keyCode, flags);
    };
    d.coordinator->grammarHandleKey = [grammar](uint16_t keyCode, uint64_t flags) {
        grammar->handleClaimedKey(keyCode, flags);
    };
    d.coordinator->grammarWantsRightClick = [grammar](Point point) { return grammar->handleRightClick(point); };
    d.grammar->onDidApplyFix = [weakCoordinator] {
        if (auto c = weakCoordinator.lock()) c->repositionAfterExternalEdit();
    };
    d.grammar->onShowFixMenu = [impl = &d](const GrammarController::FixMenu& menu) { impl->showFixMenu(menu); };
    return PredictionStack{std::make_shared<RunnerPort>(runner), std::make_shared<CoordinatorPort>(d.coordinator)};
}

} // namespace corvel
