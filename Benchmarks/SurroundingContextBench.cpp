// One surrounding-context collection over a 2,000-element simulated conversation, and the
// provider answering a focus change with a walk (uncached) against a return to the same view
// (cached: the fingerprint only). Counters give elements walked and attribute reads per request;
// compare the cached and uncached rows of one run, since the machine is shared.
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/SurroundingContextProvider.hpp"
#include "Platform/SimulatedConversations.hpp"
#include "Support/MainQueue.hpp"

#include <benchmark/benchmark.h>

using namespace corvel;
using namespace corvel::SimulatedConversations;

namespace {

constexpr int conversationElements = 2000;

void perIteration(benchmark::State& state, const char* name, double total) {
    state.counters[name] = benchmark::Counter(total / static_cast<double>(state.iterations()));
}

void BM_CollectOnce(benchmark::State& state) {
    SimulatedDesktop desktop;
    addLargeChat(desktop, conversationElements);
    AccessibilityContext reader(desktop);
    const int64_t readsBefore = desktop.totalReads();
    double nodes = 0;
    for (auto _ : state) {
        auto m = reader.surroundingContextMeasured(SurroundingContextProvider::defaultMaxChars);
        nodes += m.nodesVisited;
        benchmark::DoNotOptimize(m);
    }
    perIteration(state, "elementsWalked", nodes);
    perIteration(state, "attributeReads", static_cast<double>(desktop.totalReads() - readsBefore));
}

void BM_FingerprintOnly(benchmark::State& state) {
    SimulatedDesktop desktop;
    addLargeChat(desktop, conversationElements);
    const int64_t readsBefore = desktop.totalReads();
    for (auto _ : state)
        benchmark::DoNotOptimize(AccessibilityContext::focusFingerprint(desktop));
    perIteration(state, "attributeReads", static_cast<double>(desktop.totalReads() - readsBefore));
}

// Runs one provider request to its landing.
void resolve(SurroundingContextProvider& provider, ManualMainQueue& main, int& landed) {
    const int target = landed + 1;
    provider.invalidatePending();
    provider.refresh();
    while (landed < target) {
        provider.waitForBackgroundWork();
        main.runUntilIdle();
    }
}

void BM_ProviderUncached(benchmark::State& state) {
    // Two large conversations in turn: every request meets a new fingerprint and walks.
    SimulatedDesktop desktop;
    ChatWindow a = addLargeChat(desktop, conversationElements, 0, 430);
    ChatWindow b = addLargeChat(desktop, conversationElements, 0, 431);
    ManualMainQueue main;
    SurroundingContextProvider provider(main, desktop);
    int landed = 0;
    provider.setOnContextLanded([&](const std::string&) { ++landed; });
    const int64_t readsBefore = desktop.totalReads();
    bool first = true;
    for (auto _ : state) {
        desktop.focus(first ? a.replyField : b.replyField);
        first = !first;
        resolve(provider, main, landed);
    }
    perIteration(state, "attributeReads", static_cast<double>(desktop.totalReads() - readsBefore));
    perIteration(state, "walks", provider.collectJobs());
}

void BM_ProviderCached(benchmark::State& state) {
    SimulatedDesktop desktop;
    addLargeChat(desktop, conversationElements);
    ManualMainQueue main;
    SurroundingContextProvider provider(main, desktop);
    int landed = 0;
    provider.setOnContextLanded([&](const std::string&) { ++landed; });
    resolve(provider, main, landed); // the one walk, outside the measurement
    const int64_t readsBefore = desktop.totalReads();
    const int walksBefore = provider.collectJobs();
    for (auto _ : state)
        resolve(provider, main, landed);
    perIteration(state, "attributeReads", static_cast<double>(desktop.totalReads() - readsBefore));
    perIteration(state, "walks", provider.collectJobs() - walksBefore);
}

// A slow app (0.5 ms of virtual time per attribute read): the deadline, not the budget, ends the
// walk. Wall time is the simulation's; the counters show where the walk was cut.
void BM_CollectSlowApp(benchmark::State& state) {
    SimulatedDesktop desktop;
    addLargeChat(desktop, conversationElements, 0.0005);
    AccessibilityContext reader(desktop);
    double nodes = 0, virtualMs = 0;
    for (auto _ : state) {
        auto m = reader.surroundingContextMeasured(SurroundingContextProvider::defaultMaxChars);
        nodes += m.nodesVisited;
        virtualMs += m.elapsedMilliseconds;
    }
    perIteration(state, "elementsWalked", nodes);
    perIteration(state, "virtualMs", virtualMs);
}

} // namespace

BENCHMARK(BM_CollectOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FingerprintOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderUncached)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProviderCached)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CollectSlowApp)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
