// A simulated desktop with one text field, a virtual-time main queue, and recording doubles for
// the coordinator's neighbours, so a test can type key by key and watch what the ghost does.
#pragma once

#include "AppConfig/AppConfigStore.hpp"
#include "Coordinator/CoordinatorAdapters.hpp"
#include "Coordinator/CoordinatorPorts.hpp"
#include "Coordinator/PredictionCoordinator.hpp"
#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedKeyTap.hpp"
#include "Platform/SimulatedPanel.hpp"
#include "Platform/SimulatedText.hpp"
#include "Prediction/Predictor.hpp"
#include "Snippets/SnippetStore.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/MainQueue.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvel::testing {

// Whether any line the capture holds contains `needle`.
inline bool logged(const LogCapture& log, std::string_view needle) {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Answers each request after `latency` seconds of virtual time with the text scripted for its
// prefix (nothing when none is), optionally streaming the given partials first.
class ScriptedPredictor final : public Predictor {
  public:
    struct Request {
        std::string prefix;
        PromptBuilder::Instructions instructions;
        PartialHandler onPartial;
        std::optional<Delivery> delivery;
        AnswerHandler onAnswer;
        bool streaming = false;
    };
    struct Script {
        std::optional<std::string> answer;
        std::vector<std::string> partials;
    };

    explicit ScriptedPredictor(MainQueue& queue) : queue_(queue) {}

    double latency = 0.1;
    bool manual = false; // when set, the test answers with respond()
    std::map<std::string, Script> scripts;
    std::vector<Request> requests;
    int prewarms = 0;
    std::vector<std::optional<Delivery>> prewarmDeliveries;
    std::vector<DoneHandler> prewarmDone;

    using Predictor::complete;
    void complete(const TextContext& context, const PromptBuilder::Instructions& instructions,
                  Delivery delivery, AnswerHandler onAnswer) override {
        requests.push_back({context.prefix(), instructions, {}, delivery, onAnswer, false});
        if (!manual) scheduleAnswer(requests.size() - 1);
    }
    void completeStreaming(const TextContext& context, const PromptBuilder::Instructions& instructions,
                           PartialHandler onPartial, Delivery delivery, AnswerHandler onAnswer) override {
        requests.push_back({context.prefix(), instructions, onPartial, delivery, onAnswer, true});
        if (!manual) scheduleAnswer(requests.size() - 1);
    }
    void prewarm(const PromptBuilder::Instructions&, Delivery delivery, DoneHandler onDone) override {
        ++prewarms;
        prewarmDeliveries.push_back(delivery);
        prewarmDone.push_back(onDone);
    }
    void finishPrewarm(size_t index) {
        auto done = prewarmDone.at(index);
        prewarmDeliveries.at(index)->post([done] { done(); });
    }

    void partial(size_t index, const std::string& text) { requests.at(index).onPartial(text); }
    void respond(size_t index, std::optional<std::string> text) {
        Request& r = requests.at(index);
        auto handler = r.onAnswer;
        std::optional<Suggestion> answer;
        if (text) answer = Suggestion(*text);
        r.delivery->post([handler, answer] { handler(answer); });
    }

  private:
    void scheduleAnswer(size_t index) {
        Script script;
        if (auto it = scripts.find(requests[index].prefix); it != scripts.end()) script = it->second;
        queue_.postAfter(latency, [this, index, script] {
            for (const auto& p : script.partials)
                if (requests[index].onPartial) requests[index].onPartial(p);
            respond(index, script.answer);
        });
    }
    MainQueue& queue_;
};

class RecordingOverlay final : public GhostOverlay {
  public:
    std::vector<GhostDisplay> shown;
    int hides = 0;
    bool visible = false;
    bool calibrating = false;
    std::vector<std::pair<double, double>> nudges;

    void show(const GhostDisplay& display) override {
        shown.push_back(display);
        visible = true;
    }
    void hide() override {
        ++hides;
        visible = false;
    }
    bool isVisible() const override { return visible; }
    bool isCalibrating() const override { return calibrating; }
    void setCalibration(bool on) override { calibrating = on; }
    void nudgeCalibration(double dx, double dy) override { nudges.emplace_back(dx, dy); }
    std::optional<std::string> visibleText() const {
        if (!visible || shown.empty()) return std::nullopt;
        return shown.back().text;
    }
};

class RecordingPersonalizer final : public PersonalizationSink {
  public:
    struct Feedback {
        FeedbackOutcome outcome;
        std::string prefix, suggestion;
        std::optional<std::string> app, host, language;
    };
    std::vector<Feedback> feedback;
    std::vector<std::string> sentences;
    int flushes = 0;
    void recordFeedback(FeedbackOutcome outcome, const std::string& prefix, const std::string& suggestion,
                        const std::optional<std::string>& app, const std::optional<std::string>& host,
                        const std::optional<std::string>& language) override {
        feedback.push_back({outcome, prefix, suggestion, app, host, language});
    }
    void recordCompletedSentence(const std::string& sentence, const std::optional<std::string>&,
                                 const std::optional<std::string>&, const std::optional<std::string>&,
                                 TextOrigin) override {
        sentences.push_back(sentence);
    }
    std::vector<std::string> snippets(const std::string&, const std::optional<std::string>&,
                                      const std::optional<std::string>&, const std::optional<std::string>&,
                                      int) override {
        return {};
    }
    std::vector<std::string> nextWordCandidates(const std::string&, const std::optional<std::string>&,
                                                const std::optional<std::string>&,
                                                const std::optional<std::string>&, int) override {
        return {};
    }
    void flush() override { ++flushes; }
    int count(FeedbackOutcome outcome) const {
        int n = 0;
        for (const auto& f : feedback)
            n += f.outcome == outcome;
        return n;
    }
};

// Records every announcement, to show what was (and was not) collected.
class RecordingTracker final : public SentenceTracking {
  public:
    std::vector<std::string> appended;
    int resets = 0;
    int fieldsForgotten = 0;
    void reset() override { ++resets; }
    void forgetField() override { ++fieldsForgotten; }
    void expectAppend(const std::string& text, TextOrigin) override { appended.push_back(text); }
    void expectReplacement(int64_t, const std::string& text, TextOrigin) override {
        appended.push_back(text);
    }
    std::vector<Observation> observe(const std::string&, const std::optional<std::string>&) override {
        return {};
    }
};

class ScriptedSpelling final : public SpellingServices {
  public:
    std::map<std::string, SpellCorrection> corrections; // keyed by the whole prefix
    std::set<std::string> nonsense;
    std::optional<SpellCorrection> correction(const std::string& prefix, const std::vector<std::string>&,
                                              const std::optional<std::string>&,
                                              const std::set<std::string>&) override {
        if (auto it = corrections.find(prefix); it != corrections.end()) return it->second;
        return std::nullopt;
    }
    bool hasNoWordSense(const std::string& word, const std::optional<std::string>&) override {
        return nonsense.count(word) > 0;
    }
};

// Every text reads as English, surely.
class FixedLanguage final : public LanguageRecognizer {
  public:
    std::vector<LanguageHypothesis> hypotheses(std::string_view, size_t) const override {
        return {{"en", 0.99}};
    }
};

class ScriptedContextProvider final : public SurroundingContextSource {
  public:
    std::optional<std::string> cached;
    int refreshes = 0;
    int invalidations = 0;
    std::function<void(const std::string&)> landed;
    std::optional<std::string> cachedContext() override { return cached; }
    void refresh() override { ++refreshes; }
    void invalidatePending() override { ++invalidations; }
    void setOnContextLanded(std::function<void(const std::string&)> handler) override {
        landed = std::move(handler);
    }
};

class FixedClipboard final : public ClipboardReader {
  public:
    std::optional<std::string> text;
    std::optional<std::string> plainText() override { return text; }
};

// The real ghost panel over simulated panels and fonts.
struct RealOverlay {
    SimulatedPanelFactory panels;
    SimulatedTextMeasurer measurer;
    SimulatedFontResolver fonts;
    std::unique_ptr<SuggestionOverlayController> controller;
    explicit RealOverlay(SimulatedDesktop& desktop) {
        SuggestionOverlayController::Dependencies d{
            panels, measurer, fonts, [&desktop] { return desktop.screens(); }, {}, nullptr};
        controller = std::make_unique<SuggestionOverlayController>(d);
    }
};

struct Harness {
    static constexpr const char* appID = "org.example.Mail";
    struct UseRealOverlay {};

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    ManualMainQueue queue{clock};
    SimulatedDesktop desktop;
    MemoryDefaults defaults;
    AppConfigStore config{defaults};
    SnippetStore snippets{std::nullopt};
    SimulatedKeyTap tap{&desktop};
    SimulatedEventPoster poster{&desktop, &tap};
    std::shared_ptr<ScriptedPredictor> predictor = std::make_shared<ScriptedPredictor>(queue);
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    KeyMonitor monitor{tap, queue};
    TextInjector textInjector{poster};
    std::shared_ptr<RecordingPersonalizer> personalizer = std::make_shared<RecordingPersonalizer>();
    std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
    std::shared_ptr<ScriptedSpelling> spelling = std::make_shared<ScriptedSpelling>();
    std::shared_ptr<ScriptedContextProvider> contextProvider = std::make_shared<ScriptedContextProvider>();
    std::shared_ptr<FixedClipboard> clipboard = std::make_shared<FixedClipboard>();
    SimulatedDesktop::NodeRef app, window, field;
    std::shared_ptr<PredictionCoordinator> coordinator;

    std::unique_ptr<RealOverlay> realOverlay;

    Harness(UseRealOverlay, SimulatedDesktop::FieldSpec spec)
        : Harness(std::move(spec), appID, nullptr, nullptr, nullptr, true) {}

    explicit Harness(SimulatedDesktop::FieldSpec spec = {}, std::optional<std::string> bundleID = appID,
                     std::shared_ptr<GhostOverlay> overlayOverride = nullptr,
                     std::shared_ptr<CoordinatorKeySource> keySource = nullptr,
                     std::shared_ptr<TextInsertion> injectorOverride = nullptr, bool useRealOverlay = false,
                     std::shared_ptr<SpellingServices> spellingOverride = nullptr,
                     std::function<void(PredictionCoordinator::Dependencies&)> customize = nullptr) {
        desktop.setScreens({Screen{Rect{0, 0, 1920, 1080}}});
        app = desktop.addApp(100, bundleID, std::string("Mail"));
        window = desktop.addWindow(app, Rect{0, 0, 1000, 800});
        field = desktop.addTextField(window, spec);
        desktop.focus(field);

        PredictionCoordinator::Dependencies d;
        d.queue = &queue;
        d.desktop = &desktop;
        d.predictor = predictor;
        d.appConfig = &config;
        d.personalizer = personalizer;
        d.snippetStore = &snippets;
        d.resolveConfidence = [](CompletionLength) { return std::optional<float>(0.5f); };
        d.isBaseCheckpoint = [] { return false; };
        d.keySource = keySource ? keySource : std::make_shared<KeyMonitorKeySource>(monitor);
        if (useRealOverlay) {
            realOverlay = std::make_unique<RealOverlay>(desktop);
            overlayOverride = std::make_shared<OverlayGhost>(*realOverlay->controller);
        }
        d.overlay = overlayOverride ? overlayOverride : overlay;
        d.injector =
            injectorOverride ? injectorOverride : std::make_shared<InjectorTextInsertion>(textInjector);
        d.contextProvider = contextProvider;
        d.spelling = spellingOverride ? spellingOverride : spelling;
        d.languageRecognizer = std::make_shared<FixedLanguage>();
        d.sentenceTracker = tracker;
        d.clipboard = clipboard;
        d.runOffMain = [](std::function<void()> work) { work(); };
        if (customize) customize(d);
        coordinator = PredictionCoordinator::create(std::move(d));
        coordinator->start();
    }

    // Types text one key per character, `interval` seconds apart, letting the queue run between.
    void type(std::string_view text, double interval = 0.08) {
        for (const std::string& ch : text::graphemes(text)) {
            tap.typeText(ch);
            queue.advance(interval);
        }
    }
    bool press(uint16_t code, uint64_t flags = 0) {
        const bool reached = tap.press(code, flags);
        queue.runUntilIdle();
        return reached;
    }
    void wait(double seconds) { queue.advance(seconds); }
    std::string fieldText() const { return desktop.text(field); }
    std::optional<std::string> ghost() const {
        if (!realOverlay) return overlay->visibleText();
        const auto& panel = static_cast<const SimulatedPanel&>(realOverlay->controller->ghostPanel());
        if (!realOverlay->controller->isVisible() || !panel.isVisible()) return std::nullopt;
        return panel.text();
    }
};

} // namespace corvel::testing
