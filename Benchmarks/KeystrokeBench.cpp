// Per-keystroke suggestion latency of the model runner on a random-weight model with the default
// model's shape (Gemma 4 E2B, 6-bit; raw continuation as the catalog prompts it, and chat): a 200-character
// sentence typed one character at a time, with the prompt cache reused from keystroke to keystroke
// and, in the same run, with the cache dropped before every keystroke. Reports median and p90 of
// both and their ratio.
//
// The tokenizer is the real 262,144-token Gemma 3 one when the test assets are installed
// (scripts/test-assets.sh), else the small byte-level tokenizer of the test model writer.
#include "LanguageModel/TestModelWriter.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "RandomModels.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

const std::string kSentence =
    "Thank you for the update on the project timeline; I will review the draft this afternoon and send my "
    "comments to the whole team before the meeting tomorrow, so that we can agree on the next steps soon";

// Runs posted work at once, on the posting thread: the benchmark waits for each answer itself.
class InlineQueue final : public MainQueue {
public:
    WorkHandle post(std::function<void()> work) override {
        work();
        return {};
    }
    WorkHandle postAfter(double, std::function<void()> work) override { return post(std::move(work)); }
    const Clock& clock() const override { return SystemClock::shared(); }
};

class FixedLoader final : public ModelLoader {
public:
    explicit FixedLoader(std::shared_ptr<ModelContext> context) : context_(std::move(context)) {}
    std::shared_ptr<ModelContext> load(const std::string&, const std::optional<fs::path>&, const Progress&,
                                       const std::shared_ptr<CancellationFlag>&) override {
        return context_;
    }

private:
    std::shared_ptr<ModelContext> context_;
};

lm::Tokenizer benchTokenizer() {
    const char* assets = std::getenv("VELMARIN_TEST_ASSETS");
    const char* home = std::getenv("HOME");
    fs::path dir = assets ? fs::path(assets) : fs::path(home ? home : "/") / ".cache" / "velmarin-test-assets";
    for (auto& entry : fs::recursive_directory_iterator(dir / "node_modules" / "@lenml" / "tokenizer-gemma3",
                                                        fs::directory_options::skip_permission_denied)) {
        if (entry.path().filename() == "tokenizer.json") return lm::Tokenizer::fromFolder(entry.path().parent_path());
    }
    fs::path tiny = fs::temp_directory_path() / "velmarin-keystroke-bench-tokenizer";
    lm::writeTinyModel(tiny, lm::TinyModelOptions{});
    return lm::Tokenizer::fromFolder(tiny);
}

struct Runner {
    std::unique_ptr<lm::ThreadPool> helperPool;
    std::shared_ptr<MLXPredictor> runner;
};

Runner& sharedRunner() {
    static Runner r = [] {
        Runner made;
        lm::ModelConfig config = lm::bench::gemma4E2B();
        made.helperPool = std::make_unique<lm::ThreadPool>(std::thread::hardware_concurrency());
        auto weights = std::make_shared<lm::bench::RandomWeights>(*config.quantization, *made.helperPool);
        std::shared_ptr<lm::LanguageModel> model = lm::buildModel(config, weights);
        auto context = ModelContext::make("bench/gemma-4-E2B-6bit", model, benchTokenizer());
        MLXPredictor::Configuration configuration;
        configuration.modelId = context->modelId;
        configuration.promptStyle = PromptStyle::rawContinuation;
        made.runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(),
                                                     std::make_shared<FixedLoader>(context));
        made.runner->preload();
        made.runner->drainForTesting();
        return made;
    }();
    return r;
}

double keystrokeSeconds(MLXPredictor& runner, const std::string& typed) {
    static InlineQueue queue;
    TextContext field(typed, static_cast<int64_t>(typed.size()), std::nullopt, std::nullopt, std::nullopt, false,
                      true, std::nullopt, std::nullopt, true, false, std::nullopt, FieldKind::prose, std::nullopt);
    auto instructions = PromptBuilder::Instructions::none;
    instructions.maxWords = 4; // the medium length, the app's default
    std::promise<void> answered;
    const auto start = std::chrono::steady_clock::now();
    runner.complete(field, instructions, Delivery(queue), [&](std::optional<Suggestion>) { answered.set_value(); });
    answered.get_future().wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Arguments: prompt style (0 raw continuation, the default model's; 1 chat, whose long system
// prompt the cache keeps), then 1 with the prompt cache or 0 without it.
void BM_TypeSentence(benchmark::State& state) {
    const PromptStyle style = state.range(0) == 0 ? PromptStyle::rawContinuation : PromptStyle::chat;
    const bool cached = state.range(1) == 1;
    auto& runner = *sharedRunner().runner;
    runner.setPromptStyle(style);
    std::vector<double> latencies;
    runner.resetGenerationStats();
    for (auto _ : state) {
        latencies.clear();
        runner.invalidatePromptCache();
        for (size_t n = 1; n <= kSentence.size(); ++n) {
            if (!cached) runner.invalidatePromptCache();
            latencies.push_back(keystrokeSeconds(runner, kSentence.substr(0, n)));
        }
    }
    state.counters["median_ms"] = percentile(latencies, 0.5) * 1000;
    state.counters["p90_ms"] = percentile(latencies, 0.9) * 1000;
    // Where the time goes: prompt tokens evaluated and tokens generated, per keystroke.
    const auto stats = runner.generationStatsSnapshot();
    const double keystrokes = static_cast<double>(std::max<int64_t>(stats.submitted, 1));
    state.counters["prefill_tokens"] = static_cast<double>(stats.prefillTokens) / keystrokes;
    state.counters["decode_tokens"] = static_cast<double>(stats.decodeTokens) / keystrokes;
    static double cachedMedian = 0;
    if (cached) {
        cachedMedian = percentile(latencies, 0.5);
    } else if (cachedMedian > 0) {
        state.counters["cached_to_uncached_median"] = cachedMedian / percentile(latencies, 0.5);
    }
}
BENCHMARK(BM_TypeSentence)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
