// Keystroke-to-ghost latency of the whole road: a sentence typed key by key (120 ms apart) into
// a simulated field, through the real key monitor, coordinator and model runner (prompt cache
// on), on a real main queue. For every word that ends in a model request it reports the time from
// the key to the first visible ghost word and to the final ghost, as p50 and p90, for the trained
// tiny-llama and for a random-weight model with the shape of a 4-bit Qwen3 0.6B.
#include "AppConfig/AppConfigStore.hpp"
#include "CorvelAppCore/CoordinatorAdapters.hpp"
#include "CorvelAppCore/PredictionCoordinator.hpp"
#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "Tokenizer/Tokenizer.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedKeyTap.hpp"
#include "RandomModels.hpp"
#include "Snippets/SnippetStore.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/MainQueue.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace corvel;

namespace {

constexpr double kKeyInterval = 0.12;
constexpr double kWordPause = 2.5;
const std::vector<std::string> kWords{"It",   "was", "a",      "truth",  "universally", "acknowledged",
                                      "that", "a",   "single", "man",    "in",          "possession",
                                      "of",   "a",   "good",   "fortune"};
// The shared folder sits beside the repository (or beside the folder of work trees).
std::filesystem::path findTinyLlama() {
    if (const char* env = std::getenv("CORVEL_SHARED_DIR"))
        return std::filesystem::path(env) / "models" / "tiny-llama";
    const std::filesystem::path source(VELMARIN_SOURCE_DIR);
    for (const auto& base : {source / ".." / "shared", source / ".." / ".." / "shared"})
        if (std::filesystem::exists(base / "models" / "tiny-llama" / "config.json"))
            return base / "models" / "tiny-llama";
    return source / ".." / "shared" / "models" / "tiny-llama";
}
const std::filesystem::path kTinyLlama = findTinyLlama();

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timeline {
    double lastKeyAt = 0;
    std::optional<double> requestAt;
    std::optional<double> firstGhostAt;
    std::optional<double> finalGhostAt;
    bool inFinalAnswer = false;
    std::vector<double> toFirst, toFinal;
    int requests = 0, wordsWithRequest = 0, wordsWithGhost = 0;

    void closeWord() {
        if (!requestAt) return;
        ++wordsWithRequest;
        if (firstGhostAt) {
            ++wordsWithGhost;
            toFirst.push_back(*firstGhostAt - lastKeyAt);
        }
        if (finalGhostAt) toFinal.push_back(*finalGhostAt - lastKeyAt);
        requestAt.reset();
        firstGhostAt.reset();
        finalGhostAt.reset();
    }
};

bool hasLetter(const std::string& s) {
    for (char32_t c : text::toScalars(s))
        if (text::isLetter(c)) return true;
    return false;
}

class TimedOverlay final : public GhostOverlay {
  public:
    explicit TimedOverlay(Timeline& t) : t_(t) {}
    void show(const GhostDisplay& display) override {
        visible_ = true;
        if (!t_.requestAt || !hasLetter(display.text)) return;
        const double now = monotonic();
        if (!t_.firstGhostAt) t_.firstGhostAt = now;
        if (t_.inFinalAnswer) t_.finalGhostAt = now;
    }
    void hide() override { visible_ = false; }
    bool isVisible() const override { return visible_; }

  private:
    Timeline& t_;
    bool visible_ = false;
};

// Marks when a request starts and while its final answer is being handled.
class TimedPredictor final : public Predictor {
  public:
    TimedPredictor(std::shared_ptr<Predictor> inner, Timeline& t) : inner_(std::move(inner)), t_(t) {}
    using Predictor::complete;
    void complete(const TextContext& c, const PromptBuilder::Instructions& i, Delivery d,
                  AnswerHandler a) override {
        completeStreaming(c, i, {}, d, a);
    }
    void completeStreaming(const TextContext& c, const PromptBuilder::Instructions& i, PartialHandler p,
                           Delivery d, AnswerHandler a) override {
        t_.requestAt = monotonic();
        ++t_.requests;
        Timeline* t = &t_;
        inner_->completeStreaming(c, i, std::move(p), d, [t, a](std::optional<Suggestion> s) {
            t->inFinalAnswer = true;
            a(s);
            t->inFinalAnswer = false;
        });
    }
    void prewarm(const PromptBuilder::Instructions& i, Delivery d, DoneHandler done) override {
        inner_->prewarm(i, d, std::move(done));
    }

  private:
    std::shared_ptr<Predictor> inner_;
    Timeline& t_;
};

class NoSpelling final : public SpellingServices {
  public:
    std::optional<SpellCorrection> correction(const std::string&, const std::vector<std::string>&,
                                              const std::optional<std::string>&,
                                              const std::set<std::string>&) override {
        return std::nullopt;
    }
    bool hasNoWordSense(const std::string&, const std::optional<std::string>&) override { return false; }
};
class English final : public LanguageRecognizer {
  public:
    std::vector<LanguageHypothesis> hypotheses(std::string_view, size_t) const override {
        return {{"en", 0.99}};
    }
};
class NoContext final : public SurroundingContextSource {
  public:
    std::optional<std::string> cachedContext() override { return std::nullopt; }
    void refresh() override {}
    void invalidatePending() override {}
    void setOnContextLanded(std::function<void(const std::string&)>) override {}
};
class NoClipboard final : public ClipboardReader {
  public:
    std::optional<std::string> plainText() override { return std::nullopt; }
};
class NoPersonalization final : public PersonalizationSink {
  public:
    void recordFeedback(FeedbackOutcome, const std::string&, const std::string&,
                        const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&) override {}
    void recordCompletedSentence(const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&, const std::optional<std::string>&,
                                 TextOrigin) override {}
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
    void flush() override {}
};

class FixedLoader final : public ModelLoader {
  public:
    explicit FixedLoader(std::function<std::shared_ptr<ModelContext>()> make) : make_(std::move(make)) {}
    std::shared_ptr<ModelContext> load(const std::string&, const std::optional<std::filesystem::path>&,
                                       const Progress&, const std::shared_ptr<CancellationFlag>&) override {
        return make_();
    }

  private:
    std::function<std::shared_ptr<ModelContext>()> make_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

void run(const std::string& name, std::shared_ptr<ModelLoader> loader) {
    MLXPredictor::Configuration configuration;
    configuration.modelId = name;
    configuration.promptStyle = PromptStyle::rawContinuation;
    auto runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(), loader);
    std::promise<void> loaded;
    runner->preload([&] { loaded.set_value(); });
    loaded.get_future().wait();
    if (!runner->isReady()) {
        std::printf("%s: model did not load\n", name.c_str());
        return;
    }

    ThreadMainQueue queue;
    SimulatedDesktop desktop;
    auto app = desktop.addApp(100, std::string("org.example.Editor"), std::string("Editor"));
    auto window = desktop.addWindow(app, Rect{0, 0, 1200, 800});
    SimulatedDesktop::FieldSpec spec;
    spec.frame = Rect{100, 100, 1000, 400};
    auto field = desktop.addTextField(window, spec);
    desktop.focus(field);
    SimulatedKeyTap tap(&desktop);
    SimulatedEventPoster poster(&desktop, &tap);
    KeyMonitor monitor(tap, queue);
    TextInjector injector(poster);
    MemoryDefaults defaults;
    AppConfigStore config(defaults);
    config.setSpellCorrectionEnabled(false);
    SnippetStore snippets(std::nullopt);
    Timeline timeline;

    PredictionCoordinator::Dependencies d;
    d.queue = &queue;
    d.desktop = &desktop;
    d.predictor = std::make_shared<TimedPredictor>(runner, timeline);
    d.appConfig = &config;
    d.personalizer = std::make_shared<NoPersonalization>();
    d.snippetStore = &snippets;
    d.resolveConfidence = [](CompletionLength) { return std::optional<float>(0.0f); };
    d.isBaseCheckpoint = [] { return true; };
    d.keySource = std::make_shared<KeyMonitorKeySource>(monitor);
    d.overlay = std::make_shared<TimedOverlay>(timeline);
    d.injector = std::make_shared<InjectorTextInsertion>(injector);
    d.contextProvider = std::make_shared<NoContext>();
    d.spelling = std::make_shared<NoSpelling>();
    d.languageRecognizer = std::make_shared<English>();
    d.sentenceTracker = std::make_shared<ObservationTracker>();
    d.clipboard = std::make_shared<NoClipboard>();
    auto coordinator = PredictionCoordinator::create(std::move(d));
    coordinator->start();

    // The typing script: every key 120 ms after the previous one; after each word's space, a
    // pause long enough for the answer.
    double at = 0.2;
    for (size_t w = 0; w < kWords.size(); ++w) {
        const std::string word = kWords[w] + " ";
        for (const std::string& ch : text::graphemes(word)) {
            queue.postAfter(at, [&timeline, &tap, ch] {
                timeline.closeWord(); // a word's answer is judged at the next key
                timeline.lastKeyAt = monotonic();
                tap.typeText(ch);
            });
            at += kKeyInterval;
        }
        at += kWordPause;
    }
    queue.postAfter(at, [&] {
        timeline.closeWord();
        queue.stop();
    });
    {
        LogCapture quiet; // keeps the per-pass diagnostics off syslog
        queue.run();
    }
    coordinator.reset();
    runner->drainForTesting();

    std::printf("%-28s words=%zu requests=%d words-with-request=%d with-ghost=%d\n", name.c_str(),
                kWords.size(), timeline.requests, timeline.wordsWithRequest, timeline.wordsWithGhost);
    std::printf("%-28s key->first ghost word: p50 %.1f ms  p90 %.1f ms   key->final ghost: p50 %.1f ms  p90 "
                "%.1f ms\n",
                name.c_str(), 1000 * percentile(timeline.toFirst, 0.5),
                1000 * percentile(timeline.toFirst, 0.9), 1000 * percentile(timeline.toFinal, 0.5),
                1000 * percentile(timeline.toFinal, 0.9));
    std::printf("%-28s (the pass itself waits the balanced delay of %.0f ms after the key)\n", name.c_str(),
                1000 * seconds(SuggestionDelay::balanced));
}

} // namespace

int main() {
    if (std::filesystem::exists(kTinyLlama / "config.json")) {
        run("tiny-llama",
            std::make_shared<FixedLoader>([] { return ModelContext::load(kTinyLlama, "tiny-llama"); }));
    } else {
        std::printf("tiny-llama: not found at %s\n", kTinyLlama.string().c_str());
    }
    // The body of a 4-bit Qwen3 0.6B with random weights. Its vocabulary is cut to the tiny
    // tokenizer's 4096 tokens so that what it writes can be decoded and shown.
    run("qwen3-0.6B-shape-4bit-random", std::make_shared<FixedLoader>([] {
            static lm::ThreadPool pool(std::thread::hardware_concurrency());
            lm::ModelConfig config = lm::bench::qwen3Small();
            config.vocabSize = 4096;
            auto weights = std::make_shared<lm::bench::RandomWeights>(*config.quantization, pool);
            std::shared_ptr<lm::LanguageModel> model = lm::buildModel(config, weights);
            return ModelContext::make("qwen3-random", model, lm::Tokenizer::fromFolder(kTinyLlama));
        }));
    return 0;
}
