// The personalizer's per-prediction queries and its learning step on a full store (2000
// sentences, the app's limits). Compare the figures of one run with each other.
#include "Personalization/Personalizer.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

using corvel::Personalizer;

std::string sentence(std::mt19937& rng) {
    static const std::vector<std::string> words{
        "please", "send", "the", "report", "to", "Anna", "before", "our", "meeting", "tomorrow", "budget",
        "review", "with", "Bob", "about", "project", "timeline", "and", "invoice", "draft", "NASA", "launch",
        "call", "me", "when", "you", "arrive", "office", "Berlin", "notes", "schedule", "weekly"};
    std::uniform_int_distribution<size_t> length(4, 14), pick(0, words.size() - 1);
    std::string s = words[pick(rng)];
    for (size_t i = length(rng); i > 0; --i) s += " " + words[pick(rng)];
    return s + " " + std::to_string(rng() % 100000) + ".";
}

Personalizer& fullStore() {
    static Personalizer* store = [] {
        auto* p = new Personalizer(std::nullopt, Personalizer::Config::standard(), {}, std::string(32, 'k'));
        std::mt19937 rng(7);
        for (int i = 0; i < 2000; ++i)
            p->recordCompletedSentence(sentence(rng), std::nullopt, i % 3 ? "org.example.mail" : "org.example.chat",
                                       i % 5 ? std::nullopt : std::optional<std::string>("docs.example.com"),
                                       Personalizer::Origin::userAuthored);
        for (int i = 0; i < 2000; ++i)
            p->recordFeedback(Personalizer::FeedbackOutcome::accepted, sentence(rng), "report", "org.example.mail",
                              std::nullopt, std::nullopt);
        return p;
    }();
    return *store;
}

const std::string prefix = "Could you please send the budget review to";

void BM_Snippets(benchmark::State& state) {
    auto& p = fullStore();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.snippets(prefix, std::nullopt, "org.example.mail", "docs.example.com", 3));
}
BENCHMARK(BM_Snippets);

void BM_NextWordCandidates(benchmark::State& state) {
    auto& p = fullStore();
    for (auto _ : state)
        benchmark::DoNotOptimize(p.nextWordCandidates(prefix, std::nullopt, "org.example.mail", "docs.example.com", 6));
}
BENCHMARK(BM_NextWordCandidates);

// At the cap every new sentence evicts the oldest and rebuilds the phrase index.
void BM_RecordAtTheCap(benchmark::State& state) {
    auto& p = fullStore();
    std::mt19937 rng(11);
    for (auto _ : state)
        p.recordCompletedSentence(sentence(rng), std::nullopt, "org.example.mail", std::nullopt,
                                  Personalizer::Origin::userAuthored);
}
BENCHMARK(BM_RecordAtTheCap);

// One write of the whole document (what the debounced save costs off the main thread).
void BM_SaveFullStore(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("velmarin-bench-" + std::to_string(::getpid()));
    const auto file = folder / "personalization.json";
    Personalizer p(file, Personalizer::Config::standard(), {}, std::string(32, 'k'));
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i)
        p.recordCompletedSentence(sentence(rng), std::nullopt, "org.example.mail", std::nullopt,
                                  Personalizer::Origin::userAuthored);
    for (auto _ : state) p.flush();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveFullStore)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
