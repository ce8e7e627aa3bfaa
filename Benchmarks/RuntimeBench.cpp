// Decode and prefill speed of the CPU runtime on random-weight models with the real shapes of the
// default model (Gemma 4 E2B, 6-bit), of a 0.6B Qwen3 and of Gemma 3 1B (4- and 8-bit), each set against this
// machine's limits measured in the same run: memory-copy bandwidth for decode, peak FMA rate for
// prefill; one and four new tokens after a 256-token prompt (a decode step and a keystroke's
// batch at that context); and one thread's 6-bit product rate from cache and from memory.
//
// Weights are random packed codes made directly in memory (no quantizer, no files), far larger
// than the caches. Run with --benchmark_repetitions=5 for medians (the default below).
#include "LanguageModel/KVCache.hpp"
#include "LanguageModel/Kernels.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/ModelConfig.hpp"
#include "LanguageModel/ThreadPool.hpp"
#include "RandomModels.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 reports its own _mm512_undefined_* helpers as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

using namespace corvel::lm;
using corvel::lm::bench::RandomWeights;
using corvel::lm::bench::gemma3Small;
using corvel::lm::bench::gemma4E2B;
using corvel::lm::bench::qwen3Small;

namespace {

constexpr int kPromptTokens = 256;
constexpr int kDecodeContext = 64;

std::size_t benchThreads() {
    if (const char* env = std::getenv("CORVEL_BENCH_THREADS")) return static_cast<std::size_t>(std::atoi(env));
    return ThreadPool::defaultThreadCount();
}

struct Bench {
    std::unique_ptr<ThreadPool> helperPool;
    std::shared_ptr<RandomWeights> weights;
    std::unique_ptr<LanguageModel> model;
};

Bench& benchModel(const std::string& name) {
    static std::map<std::string, Bench> models;
    auto it = models.find(name);
    if (it != models.end()) return it->second;
    Bench b;
    ModelConfig config = name == "gemma4_e2b_6bit"             ? gemma4E2B()
                         : name.rfind("gemma3_1b", 0) == 0 ? gemma3Small()
                                                            : qwen3Small();
    if (name.find("8bit") != std::string::npos) config.quantization = QuantizationScheme{8, 64};
    b.helperPool = std::make_unique<ThreadPool>(std::thread::hardware_concurrency());
    b.weights = std::make_shared<RandomWeights>(*config.quantization, *b.helperPool);
    LoadOptions options;
    options.threadCount = benchThreads();
    b.model = buildModel(config, b.weights, options);
    return models.emplace(name, std::move(b)).first->second;
}

// ---- Machine limits ---------------------------------------------------------------------------

double gCopyBytesPerSecond = 0; // read + written bytes per second
double gReadBytesPerSecond = 0;
double gPeakFlopsPerSecond = 0;

template <typename F>
double medianSeconds(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto s = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

#if defined(__x86_64__)
__attribute__((target("avx512f,fma"))) float fmaLoop512(long iterations) {
    __m512 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
    const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
    for (long k = 0; k < iterations; ++k)
        for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
    __m512 s = a[0];
    for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
    return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"))) float fmaLoop256(long iterations) {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
    const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (long k = 0; k < iterations; ++k)
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
    float out[8];
    __m256 s = a[0];
    for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
    _mm256_storeu_ps(out, s);
    return out[0];
}
#endif

void measureLimits() {
    const std::size_t threads = benchThreads();
    // Copy bandwidth: 1 GiB moved by the kernel thread count and by every core; the better counts.
    const std::size_t bytes = std::size_t{1} << 30;
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    for (std::size_t t : {threads, static_cast<std::size_t>(std::thread::hardware_concurrency())}) {
        ThreadPool pool(t);
        const std::size_t chunk = 1 << 22;
        double s = medianSeconds(5, [&] {
            pool.parallelFor(bytes / chunk, 1, [&](std::size_t b, std::size_t e) {
                std::memcpy(dst.data() + b * chunk, src.data() + b * chunk, (e - b) * chunk);
            });
        });
        gCopyBytesPerSecond = std::max(gCopyBytesPerSecond, 2.0 * static_cast<double>(bytes) / s);
        double r = medianSeconds(5, [&] {
            pool.parallelFor(bytes / chunk, 1, [&](std::size_t b, std::size_t e) {
                const auto* p = reinterpret_cast<const std::uint64_t*>(src.data() + b * chunk);
                std::uint64_t acc = 0;
                for (std::size_t i = 0; i < (e - b) * chunk / 8; ++i) acc += p[i];
                benchmark::DoNotOptimize(acc);
            });
        });
        gReadBytesPerSecond = std::max(gReadBytesPerSecond, static_cast<double>(bytes) / r);
    }
    // Peak FMA rate of the kernel threads on the kernels' own vector width.
    ThreadPool pool(threads);
    const long iterations = 2'000'000;
    const bool wide = detectedKernelPath() >= KernelPath::avx512;
    const std::size_t tasks = threads * 8;
    double s = medianSeconds(5, [&] {
        pool.parallelFor(tasks, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
#if defined(__x86_64__)
                benchmark::DoNotOptimize(wide ? fmaLoop512(iterations / 8) : fmaLoop256(iterations / 8));
#endif
            }
        });
    });
    const double lanes = wide ? 16 : 8;
    gPeakFlopsPerSecond = 2.0 * lanes * 12.0 * static_cast<double>(iterations / 8) * static_cast<double>(tasks) / s;
}

// ---- Benchmarks ---------------------------------------------------------------------------------

std::vector<std::int32_t> promptTokens(int n, int vocab) {
    std::vector<std::int32_t> ids(n);
    for (int i = 0; i < n; ++i) ids[i] = (i * 7919 + 13) % vocab;
    return ids;
}

void BM_Decode(benchmark::State& state, const std::string& name) {
    auto& b = benchModel(name);
    auto& model = *b.model;
    KVCache cache = model.newCache();
    model.forward(promptTokens(kDecodeContext, model.vocabularySize()), cache);
    std::int32_t token = 42;
    for (auto _ : state) {
        auto logits = model.forward(std::span(&token, 1), cache);
        benchmark::DoNotOptimize(logits.data());
        cache.trim(1); // keep the context length fixed across iterations
    }
    const double bytesPerToken = static_cast<double>(model.decodeWeightBytes());
    state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["weight_GB_per_token"] = bytesPerToken / 1e9;
    state.counters["weight_GB_per_s"] = benchmark::Counter(bytesPerToken * static_cast<double>(state.iterations()) / 1e9,
                                                          benchmark::Counter::kIsRate);
    // The ratios: weight bytes streamed per second against the copy bandwidth (bytes read plus
    // bytes written per second, as STREAM counts copy) and against the read-only bandwidth.
    state.counters["of_copy_bw"] = benchmark::Counter(
        bytesPerToken * static_cast<double>(state.iterations()) / gCopyBytesPerSecond, benchmark::Counter::kIsRate);
    state.counters["of_read_bw"] = benchmark::Counter(
        bytesPerToken * static_cast<double>(state.iterations()) / gReadBytesPerSecond, benchmark::Counter::kIsRate);
    state.counters["copy_GB_per_s"] = gCopyBytesPerSecond / 1e9;
    state.counters["read_GB_per_s"] = gReadBytesPerSecond / 1e9;
    state.counters["threads"] = static_cast<double>(model.threadPool().threadCount());
}

void BM_Prefill(benchmark::State& state, const std::string& name) {
    auto& b = benchModel(name);
    auto& model = *b.model;
    auto prompt = promptTokens(kPromptTokens, model.vocabularySize());
    for (auto _ : state) {
        KVCache cache = model.newCache();
        auto logits = model.forward(prompt, cache);
        benchmark::DoNotOptimize(logits.data());
    }
    const auto& c = model.config();
    const double headMacs = static_cast<double>(c.vocabSize) * c.hiddenSize;
    const double linear = static_cast<double>(model.linearMacsPerToken()) - headMacs;
    // Causal attention: about n^2/2 score and value products per head and layer.
    const double attention = 0.5 * kPromptTokens * kPromptTokens * c.numHeads * 2.0 *
                             static_cast<double>(std::max(c.headDim, c.globalHeadDim)) * c.numLayers;
    const double flops = 2.0 * (linear * kPromptTokens + headMacs + attention);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPromptTokens, benchmark::Counter::kIsRate);
    state.counters["GFLOP_per_s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                       benchmark::Counter::kIsRate);
    state.counters["peak_GFLOP_per_s"] = gPeakFlopsPerSecond / 1e9;
    state.counters["of_peak_fma"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / gPeakFlopsPerSecond,
                                                       benchmark::Counter::kIsRate);
}

// `tokens` new tokens as one forward pass after a 256-token prompt: 1 is a decode step at that
// context, 2-7 what a keystroke feeds through the prompt cache.
void BM_AfterPrompt(benchmark::State& state, const std::string& name, int tokens) {
    auto& b = benchModel(name);
    auto& model = *b.model;
    KVCache cache = model.newCache();
    model.forward(promptTokens(kPromptTokens, model.vocabularySize()), cache);
    auto fresh = promptTokens(tokens + 3, model.vocabularySize());
    std::span<const std::int32_t> batch(fresh.data() + 3, static_cast<std::size_t>(tokens));
    for (auto _ : state) {
        auto logits = model.forward(batch, cache);
        benchmark::DoNotOptimize(logits.data());
        cache.trim(static_cast<std::size_t>(tokens));
    }
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * tokens, benchmark::Counter::kIsRate);
}

// One 6-bit product of the gate projection's shape (6144 x 1536), or 1024 x 1536 in cache. On one
// thread: from a single matrix that stays in the core's L2 cache, and from a set of matrices larger
// than the last-level cache (equal rates mean the kernel, not memory, bounds a thread). On a pool of
// the benchmark's thread count, from memory: the rate a decode step would reach if its products had
// no dependencies between them.
void BM_Product(benchmark::State& state, bool fromMemory, bool onPool) {
    static ThreadPool helper(std::thread::hardware_concurrency());
    static RandomWeights weights(QuantizationScheme{6, 64}, helper);
    const int rows = fromMemory ? 6144 : 1024, cols = 1536;
    std::vector<Linear> matrices;
    std::size_t bytes = 0;
    const std::size_t target = fromMemory ? std::size_t{1} << 30 : 1;
    while (bytes < target) {
        matrices.push_back(weights.linear("product." + std::to_string(matrices.size()), rows, cols, {}));
        bytes += matrices.back().storedBytes;
    }
    std::unique_ptr<ThreadPool> pool = onPool ? std::make_unique<ThreadPool>(benchThreads()) : nullptr;
    std::vector<float> x(cols, 0.01f), y(rows);
    std::size_t next = 0, streamed = 0;
    for (auto _ : state) {
        const Linear& m = matrices[next++ % matrices.size()];
        matvec(m, x.data(), y.data(), pool.get());
        benchmark::DoNotOptimize(y.data());
        streamed += m.storedBytes;
    }
    state.counters["GB_per_s"] = benchmark::Counter(static_cast<double>(streamed) / 1e9, benchmark::Counter::kIsRate);
    if (onPool)
        state.counters["of_read_bw"] =
            benchmark::Counter(static_cast<double>(streamed) / gReadBytesPerSecond, benchmark::Counter::kIsRate);
}

// One thread's integer batch product: the up projection's shape (3072 x 1024) times `tokens`
// tokens, from a matrix that stays in L2; reports multiply-adds per second.
void BM_BatchProductOneThread(benchmark::State& state, int bits, int tokens) {
    static ThreadPool helper(std::thread::hardware_concurrency());
    RandomWeights weights(QuantizationScheme{bits, 64}, helper);
    const int rows = 3072, cols = 1024;
    Linear m = weights.linear("batch", rows, cols, {});
    std::vector<float> x(static_cast<std::size_t>(tokens) * cols), y(static_cast<std::size_t>(tokens) * rows);
    std::mt19937 rng(1);
    std::normal_distribution<float> d;
    for (auto& v : x) v = d(rng);
    for (auto _ : state) {
        matmul(m, x.data(), tokens, y.data(), nullptr);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GMAC_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * rows * cols * tokens / 1e9, benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv) {
    // Medians of five runs unless the caller says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true";
    bool hasReps = false;
    for (int i = 1; i < argc; ++i) hasReps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!hasReps) {
        args.push_back(reps.data());
        args.push_back(agg.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (!corvel::lm::bench::applyBenchKernelPath()) return 2;
    measureLimits();
    std::printf("limits: copy %.1f GB/s (read+write), read %.1f GB/s, peak FMA %.0f GFLOP/s on %zu threads (%s)\n",
                gCopyBytesPerSecond / 1e9, gReadBytesPerSecond / 1e9, gPeakFlopsPerSecond / 1e9, benchThreads(),
                std::string(toString(activeKernelPath())).c_str());
    for (const char* name : {"gemma4_e2b_6bit", "qwen3_0.6b_4bit", "qwen3_0.6b_8bit", "gemma3_1b_4bit", "gemma3_1b_8bit"}) {
        benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), BM_Decode, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark((std::string("Prefill256/") + name).c_str(), BM_Prefill, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        for (int tokens : {1, 4})
            benchmark::RegisterBenchmark((std::string("After256/") + name + "/" + std::to_string(tokens)).c_str(),
                                         BM_AfterPrompt, std::string(name), tokens)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
    }
    for (int bits : {4, 6, 8})
        for (int tokens : {4, 256})
            benchmark::RegisterBenchmark(
                ("BatchProductOneThread/" + std::to_string(bits) + "bit/" + std::to_string(tokens)).c_str(),
                BM_BatchProductOneThread, bits, tokens)
                ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ProductOneThread/6bit/in_cache", BM_Product, false, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ProductOneThread/6bit/from_memory", BM_Product, true, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ProductOnPool/6bit/from_memory", BM_Product, true, true)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
