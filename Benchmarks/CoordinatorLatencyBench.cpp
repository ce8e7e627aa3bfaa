// Keystroke-to-ghost latency of the whole road: a sentence typed key by key (120 ms apart) into
// a simulated field, through the real key monitor, coordinator and model runner (prompt cache
// on), on a real main queue. For every word that ends in a model request it reports the time from
// the key to the first visible ghost word and to the final ghost, as p50 and p90, for the trained
// tiny-llama and for a random-weight model with the shape of a 4-bit Qwen3 0.6B.
//
// With --fields the same sentence is typed at the end of documents of three sizes (a short one,
// 340,000 characters and 1 MiB, sharing their last lines so the model sees the same prompt),
// tiny-llama only, the sizes alternating over --rounds=N rounds (default 2); it reports each
// size's figures and their ratios to the short document's. --tiny-llama: the default run's
// tiny-llama part alone.
#include "AppConfig/AppConfigStore.hpp"
#include "Coordinator/CoordinatorAdapters.hpp"
#include "Coordinator/PredictionCoordinator.hpp"
#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "Tokenizer/Tokenizer.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedKeyTap.hpp"
#include "RandomModels.hpp"
#include "TypingScript.hpp"
#include "Snippets/SnippetStore.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/MainQueue.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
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

using bench::kKeyInterval;
using bench::kWordPause;
using bench::kWords;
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
    std::vector<double> toRequest;
    std::optional<double> firstGhostAt;
    std::optional<double> finalGhostAt;
    bool inFinalAnswer = false;
    std::vector<double> toFirst, toFinal;
    int requests = 0, wordsWithRequest = 0, wordsWithGhost = 0;

    void closeWord() {
        if (!requestAt) return;
        ++wordsWithRequest;
        toRequest.push_back(*requestAt - lastKeyAt);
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

struct Figures {
    double toRequestP50 = 0, toFirstP50 = 0, toFirstP90 = 0, toFinalP50 = 0, toFinalP90 = 0;
    int wordsWithRequest = 0, wordsWithGhost = 0;
};

// A document of about `characters` characters (at least that many bytes of UTF-8): prose lines
// of about 68 characters, a few of them with curly quotes and accented letters, each ending in a
// line feed. Every size has the same last lines, so the prompt the model sees is the same.
std::string document(size_t characters) {
    static const char* const words[] = {"the",     "morning",  "letter",   "arrived",  "café",   "before",
                                        "anyone",  "had",      "finished", "reading",  "naïve",  "garden",
                                        "quietly", "although", "several",  "visitors", "“come”", "waited",
                                        "near",    "window",   "and",      "it’s",     "clear",  "evening"};
    constexpr size_t wordCount = sizeof words / sizeof words[0];
    std::vector<std::string> lines;
    size_t total = 0;
    uint32_t state = 12345;
    while (total < characters) {
        std::string line;
        while (text::graphemeCount(line) < 60) {
            state = state * 1103515245u + 12345u;
            if (!line.empty()) line += ' ';
            line += words[(state >> 16) % wordCount];
        }
        line += ".\n";
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        total += text::graphemeCount(line);
        lines.push_back(std::move(line));
    }
    // Built backwards so that the shared end comes first.
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        out += *it;
    return out;
}

Figures run(const std::string& name, std::shared_ptr<ModelLoader> loader, const std::string& leading = {}) {
    MLXPredictor::Configuration configuration;
    configuration.modelId = name;
    configuration.promptStyle = PromptStyle::rawContinuation;
    auto runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(), loader);
    std::promise<void> loaded;
    runner->preload([&] { loaded.set_value(); });
    loaded.get_future().wait();
    if (!runner->isReady()) {
        std::printf("%s: model did not load\n", name.c_str());
        return {};
    }

    ThreadMainQueue queue;
    SimulatedDesktop desktop;
    auto app = desktop.addApp(100, std::string("org.example.Editor"), std::string("Editor"));
    auto window = desktop.addWindow(app, Rect{0, 0, 1200, 800});
    SimulatedDesktop::FieldSpec spec;
    spec.frame = Rect{100, 100, 1000, 400};
    spec.text = leading;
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
    std::printf("%-28s key->request: p50 %.1f ms (the pass waits the balanced delay of %.0f ms after the key)\n",
                name.c_str(), 1000 * percentile(timeline.toRequest, 0.5),
                1000 * seconds(SuggestionDelay::balanced));
    std::fflush(stdout);
    Figures f;
    f.toRequestP50 = percentile(timeline.toRequest, 0.5);
    f.toFirstP50 = percentile(timeline.toFirst, 0.5);
    f.toFirstP90 = percentile(timeline.toFirst, 0.9);
    f.toFinalP50 = percentile(timeline.toFinal, 0.5);
    f.toFinalP90 = percentile(timeline.toFinal, 0.9);
    f.wordsWithRequest = timeline.wordsWithRequest;
    f.wordsWithGhost = timeline.wordsWithGhost;
    return f;
}

std::shared_ptr<ModelLoader> tinyLlamaLoader() {
    return std::make_shared<FixedLoader>([] { return ModelContext::load(kTinyLlama, "tiny-llama"); });
}

// The same typing at the end of documents of three sizes, the sizes alternating round by round.
int compareFields(int rounds) {
    if (!std::filesystem::exists(kTinyLlama / "config.json")) {
        std::printf("tiny-llama: not found at %s\n", kTinyLlama.string().c_str());
        return 1;
    }
    struct Size {
        std::string label;
        std::string text;
        std::vector<Figures> figures;
    };
    const std::string longest = document(size_t{1} << 20);
    auto tail = [&](size_t characters) {
        const size_t total = text::graphemeCount(longest);
        std::string t = text::dropGraphemes(longest, total > characters ? total - characters : 0);
        return t.substr(t.find('\n') + 1); // whole lines only
    };
    std::vector<Size> sizes{{"short", tail(1400), {}}, {"340,000", tail(340000), {}}, {"1 MiB", longest, {}}};
    for (int round = 0; round < rounds; ++round)
        for (Size& size : sizes) {
            const std::string name = "tiny-llama " + size.label + " field";
            size.figures.push_back(run(name, tinyLlamaLoader(), size.text));
        }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
    };
    std::printf("\nfield (characters)     key->request  key->first word  key->final ghost   ratio to short "
                "(request, first, final)\n");
    double base[3] = {0, 0, 0};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<double> request, first, final;
        for (const Figures& f : sizes[i].figures) {
            request.push_back(f.toRequestP50);
            first.push_back(f.toFirstP50);
            final.push_back(f.toFinalP50);
        }
        const double r = median(request), a = median(first), b = median(final);
        if (i == 0) base[0] = r, base[1] = a, base[2] = b;
        std::printf("%-8s %9zu   %7.1f ms     %7.1f ms       %7.1f ms       %.2f  %.2f  %.2f\n",
                    sizes[i].label.c_str(), text::graphemeCount(sizes[i].text), 1000 * r, 1000 * a, 1000 * b,
                    base[0] > 0 ? r / base[0] : 0, base[1] > 0 ? a / base[1] : 0, base[2] > 0 ? b / base[2] : 0);
    }
    std::printf("(p50 per run, median over %d round(s); the figures include the balanced delay)\n", rounds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool fields = false, tinyOnly = false;
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fields") fields = true;
        else if (arg == "--tiny-llama") tinyOnly = true;
        else if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
    }
    if (!lm::bench::applyBenchKernelPath()) return 2;
    if (fields) return compareFields(rounds);
    if (std::filesystem::exists(kTinyLlama / "config.json")) {
        run("tiny-llama", tinyLlamaLoader());
    } else {
        std::printf("tiny-llama: not found at %s\n", kTinyLlama.string().c_str());
    }
    if (tinyOnly) return 0;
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
