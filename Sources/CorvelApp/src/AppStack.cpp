#include "AppStack.hpp"

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/SurroundingContextProvider.hpp"
#include "AppShell/LocalFirstModelLoader.hpp"
#include "CorvelAppCore/CoordinatorAdapters.hpp"
#include "CorvelAppCore/PredictionCoordinator.hpp"
#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/QtClipboard.hpp"
#include "PlatformLinux/X11KeyTap.hpp"
#include "PlatformLinux/XTestEventPoster.hpp"
#include "PlatformQt/QtPanels.hpp"
#include "Prediction/FallbackPredictor.hpp"
#include "Prediction/StubPredictor.hpp"
#include "Spelling/Cld2LanguageRecognizer.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Spelling/SpellWordValidator.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"
#include "Support/Log.hpp"

#include <chrono>
#include <future>

namespace corvel {

namespace {

// The ghost panel, plus the key grabs that let Tab and Esc be swallowed: held only while a ghost
// is on screen, so the keyboard is left alone otherwise.
class GrabbingGhost final : public GhostOverlay {
  public:
    GrabbingGhost(SuggestionOverlayController& overlay, X11KeyTap& tap) : inner_(overlay), tap_(tap) {}
    void show(const GhostDisplay& display) override {
        inner_.show(display);
        sync();
    }
    void hide() override {
        inner_.hide();
        sync();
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
    void sync() {
        const bool want = inner_.isVisible();
        if (tap_.grabsActive() != want) tap_.setGrabsActive(want);
    }
    OverlayGhost inner_;
    X11KeyTap& tap_;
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
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<SuggestionOverlayController> overlay;
    std::unique_ptr<SurroundingContextProvider> context;
    std::shared_ptr<PredictionCoordinator> coordinator;
    std::optional<int32_t> lastFrontPid;

    Impl(MainQueue& q, AtspiDesktop& d) : queue(q), desktop(d) {}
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
}

void AppStack::mouseDown(std::optional<Point> location) {
    if (impl_->coordinator) impl_->coordinator->handleGlobalMouseDown(location);
}

PredictionStack AppStack::build(const MLXPredictor::Configuration& configuration, const StackInputs& inputs) {
    Impl& d = *impl_;
    MLXPredictor::Configuration config = configuration;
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
    d.monitor = std::make_unique<KeyMonitor>(d.tap, d.queue);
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
    deps.overlay = std::make_shared<GrabbingGhost>(*d.overlay, d.tap);
    deps.injector = std::make_shared<InjectorTextInsertion>(*d.injector);
    deps.contextProvider = std::make_shared<ProviderContextSource>(*d.context);
    deps.spelling = std::make_shared<SpellingAdapter>(spellLanguages());
    deps.languageRecognizer = d.recognizer;
    deps.sentenceTracker = std::make_shared<ObservationTracker>();
    deps.clipboard = std::make_shared<ClipboardPort>();
    deps.measureSystemText14 = [measurer = &d.measurer, fonts = &d.fonts](const std::string& s) {
        return measurer->measure(s, fonts->system(14)).width;
    };
    // The AT-SPI desktop answers on the GUI thread only.
    deps.runOffMain = [queue](std::function<void()> work) { queue->post(std::move(work)); };
    d.coordinator = PredictionCoordinator::create(std::move(deps));
    return PredictionStack{std::make_shared<RunnerPort>(runner), std::make_shared<CoordinatorPort>(d.coordinator)};
}

} // namespace corvel
