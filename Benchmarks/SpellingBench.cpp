// Spelling correction over generated typos of public-domain words (Webster's Second, shipped in
// /usr/share/dict/web2): the corrector's first answer against Hunspell's first guess alone, in the
// same run, with the time each takes per word. Two typo sets: words drawn uniformly from the list
// (mostly rare words) and drawn as often as running text uses them (onboard-data's counts).
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/SpellCorrector.hpp"
#include "Support/Text.hpp"
#include "TypoSet.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace corvel;

namespace {

constexpr const char* wordListPath = "/usr/share/dict/web2";
constexpr const char* frequencyPath = "/usr/share/onboard/models/en_US.lm";
constexpr uint32_t seed = 2026; // the scoring constants were tuned on other seeds
constexpr size_t typoCount = 1000;

struct Setup {
    std::shared_ptr<HunspellSpellChecker> checker;
    std::shared_ptr<SpellCheckerLanguages> languages;
    std::unique_ptr<SpellCorrector> corrector;
    std::vector<typos::Typo> uniform, weighted;
};

const SpellLanguage enUS = std::string("en_US");

Setup& setup() {
    static Setup s = [] {
        Setup s;
        HunspellSpellChecker::Options options;
        options.preferredLanguages = std::vector<std::string>{"en_US"};
        s.checker = std::make_shared<HunspellSpellChecker>(options);
        s.languages = std::make_shared<SpellCheckerLanguages>(s.checker);
        s.corrector = std::make_unique<SpellCorrector>(s.languages);
        auto words = typos::readWordList(wordListPath);
        auto accepts = [&s](const std::string& w) { return s.checker->check(w, enUS); };
        s.uniform = typos::generate(words, typoCount, seed, accepts);
        s.weighted =
            typos::generate(words, typoCount, seed, accepts, typos::unigramWeights(frequencyPath, words));
        s.checker->completions("warm", "", enUS); // builds the index outside the timings
        return s;
    }();
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* name, const std::vector<typos::Typo>& set) {
    Setup& s = setup();
    size_t correctorRight = 0, hunspellRight = 0, correctorSilent = 0;
    std::vector<double> correctorMs, hunspellMs;
    for (const auto& t : set) {
        std::string text = "I think " + t.typed + " ";
        auto t0 = std::chrono::steady_clock::now();
        auto c = s.corrector->correction(text, {"en"}, std::nullopt, {});
        auto t1 = std::chrono::steady_clock::now();
        auto g = s.checker->guesses(t.typed, t.typed, enUS);
        auto t2 = std::chrono::steady_clock::now();
        correctorMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        hunspellMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (!c) ++correctorSilent;
        if (c && c->display == t.intended) ++correctorRight;
        if (!g.empty() && g.front() == t.intended) ++hunspellRight;
    }
    double n = static_cast<double>(set.size());
    std::printf(
        "%-22s typos=%zu  top-1: corrector %.1f %%, Hunspell first guess %.1f %%  (corrector silent %zu)\n",
        name, set.size(), 100.0 * correctorRight / n, 100.0 * hunspellRight / n, correctorSilent);
    std::printf("%-22s ms per word: corrector p50 %.2f p90 %.2f | Hunspell guesses p50 %.2f p90 %.2f\n", "",
                percentile(correctorMs, 0.5), percentile(correctorMs, 0.9), percentile(hunspellMs, 0.5),
                percentile(hunspellMs, 0.9));
}

void BM_CorrectorOneTypo(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    for (auto _ : state) {
        const auto& t = s.weighted[i++ % s.weighted.size()];
        // Consecutive typos differ, so the single-entry memo never answers.
        benchmark::DoNotOptimize(s.corrector->correction("So " + t.typed + " ", {"en"}, std::nullopt, {}));
    }
}
BENCHMARK(BM_CorrectorOneTypo)->Unit(benchmark::kMillisecond);

void BM_HunspellGuessesOneTypo(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    for (auto _ : state) {
        const auto& t = s.weighted[i++ % s.weighted.size()];
        benchmark::DoNotOptimize(s.checker->guesses(t.typed, t.typed, enUS));
    }
}
BENCHMARK(BM_HunspellGuessesOneTypo)->Unit(benchmark::kMillisecond);

void BM_CheckCorrectWord(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.checker->check("receive", enUS));
}
BENCHMARK(BM_CheckCorrectWord);

void BM_CompleteStem(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.checker->completions("recei", "", enUS));
}
BENCHMARK(BM_CompleteStem);

} // namespace

int main(int argc, char** argv) {
    if (!std::filesystem::exists(wordListPath)) {
        std::printf("SpellingBench: %s is missing (package miscfiles); nothing measured\n", wordListPath);
        return 0;
    }
    report("uniform web2 words", setup().uniform);
    report("words as text uses them", setup().weighted);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
