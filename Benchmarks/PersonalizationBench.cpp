// The personalizer's per-prediction queries and its learning step on a full store (2000
// sentences, the app's limits), and the memory a store file of 100,000 entries (fifty times what
// the app keeps) costs to load, measured in a process of its own. Compare the figures of one run
// with each other.
#include "Personalization/Personalizer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// --- A store file far past the cap -------------------------------------------------------------

constexpr int oversizedEntries = 100'000;

// A version-4 store of `count` entries as the app writes them (about 270 bytes each), oldest
// first; every entry dated, counted and attributed to an app.
// A store of `count` entries in the file format of `version`: 4 and 2 as entry objects (version 2
// with the names of its time, recomputed at load), 1 as the oldest form, a "sentences" list of
// plain strings without "schemaVersion".
void writeOversizedStore(const std::filesystem::path& file, int count, int version) {
    std::mt19937 rng(5);
    std::ofstream out(file, std::ios::binary);
    if (version == 1) {
        out << "{\"sentences\":[";
        for (int i = 0; i < count; ++i)
            out << (i ? "," : "") << '"' << sentence(rng) << " Entry " << i << " of the long history.\"";
        out << "]}";
        return;
    }
    out << "{\"schemaVersion\":" << version << ",\"entries\":[";
    for (int i = 0; i < count; ++i) {
        if (i) out << ',';
        const double seen = 7.9e8 + i * 60.0;
        out << "{\"text\":\"" << sentence(rng) << " Entry " << i << " of the long history.\",\"language\":\"en\","
            << "\"firstSeenAt\":" << seen << ",\"lastSeenAt\":" << seen << ",\"occurrenceCount\":1,"
            << "\"appOccurrences\":{\"org.example.mail\":1},\"websiteOccurrences\":{},"
            << "\"originCounts\":{\"userAuthored\":1}}";
    }
    out << "],\"nameCounts\":{},\"nameDisplay\":{},\"feedback\":{}}";
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
    return -1;
}

// Run in a fresh process (see main): loads the store, adds one sentence, and prints the resident
// and peak memory after each step with the times taken.
int measureLoad(const char* file) {
    std::ofstream("/proc/self/clear_refs") << "5"; // starts the peak over from here
    const long before = statusKilobytes("VmRSS:");
    const auto started = std::chrono::steady_clock::now();
    Personalizer p(std::filesystem::path(file), Personalizer::Config::standard(), {}, std::string(32, 'k'));
    const auto loaded = std::chrono::steady_clock::now();
    const long resident = statusKilobytes("VmRSS:");
    const long peak = statusKilobytes("VmHWM:");
    p.recordCompletedSentence("One more sentence to learn after the long history.", std::nullopt,
                              "org.example.mail", std::nullopt, Personalizer::Origin::userAuthored);
    const auto added = std::chrono::steady_clock::now();
    const long afterOneMore = statusKilobytes("VmRSS:");
    std::printf("%ld %ld %ld %ld %lld %lld %lld\n", before, resident, peak, afterOneMore,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(loaded - started).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(added - loaded).count()),
                static_cast<long long>(p.learnedCount()));
    std::fflush(stdout);
    // Nothing is written: the scheduled save of the added sentence dies with the store.
    std::_Exit(0);
}

// What loading the 100,000-entry file costs: resident and peak memory of a process that loads
// it (megabytes; the process's own baseline included), the load and the first added sentence.
// The argument is the file's format version (4, the current one; 2; 1, the oldest).
void BM_LoadStoreFarPastTheCap(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("velmarin-bench-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "personalization.json";
    const int version = static_cast<int>(state.range(0));
    writeOversizedStore(file, oversizedEntries, version);
    const double fileMB = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double resident = 0, peak = 0, afterOneMore = 0, loadMs = 0, addMs = 0, kept = 0, runs = 0;
    for (auto _ : state) {
        // A load of an older format migrates the file (and keeps a backup): each run starts over.
        if (version != 4) {
            state.PauseTiming();
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            writeOversizedStore(file, oversizedEntries, version);
            state.ResumeTiming();
        }
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::string flag = "--measure-load", path = file.string();
        char* argv[] = {self.data(), flag.data(), path.data(), nullptr};
        pid_t child = -1;
        const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        std::string output;
        char buffer[256];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        if (spawned == 0) ::waitpid(child, &status, 0);
        long b = 0, r = 0, h = 0, o = 0;
        long long l = 0, a = 0, k = 0;
        if (spawned != 0 || std::sscanf(output.c_str(), "%ld %ld %ld %ld %lld %lld %lld", &b, &r, &h, &o, &l, &a, &k) != 7) {
            state.SkipWithError("the measuring process failed");
            break;
        }
        resident += r / 1024.0;
        peak += h / 1024.0;
        afterOneMore += o / 1024.0;
        loadMs += l / 1000.0;
        addMs += a / 1000.0;
        kept = static_cast<double>(k);
        ++runs;
    }
    if (runs > 0) {
        state.counters["resident_MB"] = resident / runs;
        state.counters["peak_MB"] = peak / runs;
        state.counters["after_one_more_MB"] = afterOneMore / runs;
        state.counters["load_ms"] = loadMs / runs;
        state.counters["add_one_ms"] = addMs / runs;
        state.counters["sentences_kept"] = kept;
        state.counters["file_MB"] = fileMB;
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadStoreFarPastTheCap)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--measure-load") return measureLoad(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
