#include "LanguageModel/TestModelWriter.hpp"
#include "LoopbackHub.hpp"
#include "MLXPredictor/HTTPSModelDownloader.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "LanguageModel/ThreadPool.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"
#include "ScriptedModel.hpp"
#include "TestVocabulary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>

using namespace corvel;
namespace fs = std::filesystem;
using LoadState = MLXPredictor::LoadState;

namespace {

// Hands out contexts made by a factory; can fail, or hold a load until released or called off.
class ScriptedLoader final : public ModelLoader {
public:
    using Factory = std::function<std::shared_ptr<ModelContext>(const std::string& id)>;
    explicit ScriptedLoader(Factory factory) : factory_(std::move(factory)) {}

    std::shared_ptr<ModelContext> load(const std::string& id, const std::optional<fs::path>&, const Progress& progress,
                                       const std::shared_ptr<CancellationFlag>& cancellation) override {
        std::shared_future<void> gate;
        double reported;
        {
            std::lock_guard lock(mutex_);
            ids_.push_back(id);
            changed_.notify_all();
            gate = holds_.count(id) ? holds_[id] : gate_;
            reported = progress_;
            if (failuresLeft_ > 0) {
                --failuresLeft_;
                throw lm::ModelError("The model " + id + " is broken.");
            }
        }
        if (progress) progress(reported);
        {
            std::lock_guard lock(mutex_);
            progressed_.push_back(id);
            changed_.notify_all();
        }
        if (gate.valid()) {
            // A download checks its cancellation between chunks; so does this stand-in.
            while (gate.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
                if (cancellation && cancellation->isCancelled()) {
                    std::lock_guard lock(mutex_);
                    cancelled_.push_back(id);
                    changed_.notify_all();
                    throw lm::ModelError("The download of " + id + " was cancelled.");
                }
            }
        }
        return factory_(id);
    }
    void failNext(int count) {
        std::lock_guard lock(mutex_);
        failuresLeft_ = count;
    }
    void hold(std::shared_future<void> gate) {
        std::lock_guard lock(mutex_);
        gate_ = std::move(gate);
    }
    // Holds only the loads of `id`.
    void hold(const std::string& id, std::shared_future<void> gate) {
        std::lock_guard lock(mutex_);
        holds_[id] = std::move(gate);
    }
    void reportProgress(double fraction) {
        std::lock_guard lock(mutex_);
        progress_ = fraction;
    }
    std::vector<std::string> ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    std::vector<std::string> cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // Waits (a bounded real time: loads run on threads of their own) until `ready` holds.
    bool waitUntil(const std::function<bool(ScriptedLoader&)>& ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            lock.unlock();
            const bool done = ready(*this);
            lock.lock();
            return done;
        });
    }
    bool progressed(const std::string& id) {
        std::lock_guard lock(mutex_);
        return std::find(progressed_.begin(), progressed_.end(), id) != progressed_.end();
    }
    bool started(const std::string& id) {
        auto all = ids();
        return std::find(all.begin(), all.end(), id) != all.end();
    }

private:
    Factory factory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ids_, cancelled_, progressed_;
    int failuresLeft_ = 0;
    double progress_ = 0.5;
    std::shared_future<void> gate_;
    std::map<std::string, std::shared_future<void>> holds_;
};

const std::vector<std::string> scriptWords{"Thanks", " for", " the", " up", "da", "update", " tomorrow",
                                           "This", " is", " fine", ".", "Corrected", ":"};

int32_t idOf(const lm::Tokenizer& tokenizer, const std::string& text) {
    auto id = tokenizer.tokenToId(corvel::testing::byteLevel(text));
    EXPECT_TRUE(id) << "[" << text << "] is not a token";
    return id.value_or(0);
}

// A context whose model writes "update tomorrow" after the assistant turn opens, and whose
// correction answer is given by `correction` (token texts) then the end of the turn.
std::shared_ptr<ModelContext> scriptedContext(const std::string& id, std::vector<std::string> correction = {}) {
    auto tokenizer = corvel::testing::makeTokenizer(scriptWords);
    const int32_t end = *tokenizer.tokenToId("<|im_end|>");
    std::map<int32_t, int32_t> next;
    const int32_t newline = idOf(tokenizer, "\n");
    next[newline] = idOf(tokenizer, "update");
    next[idOf(tokenizer, "update")] = idOf(tokenizer, " tomorrow");
    next[idOf(tokenizer, " tomorrow")] = end;
    (void)correction;
    auto model = std::make_shared<testhub::ScriptedModel>(static_cast<int>(tokenizer.vocabularySize()), next, end);
    auto context = ModelContext::make(id, model, tokenizer);
    context->config.eosTokenIds = {end};
    return context;
}

MLXPredictor::Configuration configurationFor(const std::string& id, PromptStyle style = PromptStyle::chat) {
    MLXPredictor::Configuration c;
    c.modelId = id;
    c.promptStyle = style;
    return c;
}

TextContext field(const std::string& text) {
    return TextContext(text, static_cast<int64_t>(text.size()), std::nullopt, std::nullopt, std::nullopt, false, true,
                       std::nullopt, std::nullopt, true, false, std::nullopt, FieldKind::prose, std::nullopt);
}

struct Answer {
    bool answered = false;
    std::optional<Suggestion> suggestion;
};

} // namespace

TEST(MLXPredictorLifecycle, PreloadWarmsAndModelChangesReload) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    EXPECT_EQ(runner->loadState(), LoadState::idle());
    runner->preload();
    runner->drainForTesting();
    EXPECT_EQ(runner->loadState(), LoadState::ready());
    EXPECT_TRUE(runner->isReadyAndWarm());
    EXPECT_EQ(runner->generationStatsSnapshot().submitted, 1); // the warm-up generation

    runner->setModel("owner/a", true, PromptStyle::rawContinuation); // same id: nothing changes
    EXPECT_TRUE(runner->isReadyAndWarm());
    EXPECT_EQ(runner->promptStyle(), PromptStyle::chat);

    runner->setModel("owner/b", false, PromptStyle::chat);
    EXPECT_FALSE(runner->isReadyAndWarm());
    EXPECT_EQ(runner->currentModelId(), "owner/b");
    runner->drainForTesting();
    EXPECT_TRUE(runner->isReadyAndWarm());
    EXPECT_EQ(loader->ids(), (std::vector<std::string>{"owner/a", "owner/b"}));
}

TEST(MLXPredictorLifecycle, OnlyTheLatestOfQuickModelChangesBecomesReady) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    std::promise<void> release;
    loader->hold(release.get_future().share());
    runner->preload();
    runner->setModel("owner/b", false, PromptStyle::chat);
    runner->setModel("owner/c", false, PromptStyle::chat);
    release.set_value();
    runner->drainForTesting();
    EXPECT_EQ(runner->currentModelId(), "owner/c");
    EXPECT_EQ(runner->loadState(), LoadState::ready());
    EXPECT_TRUE(runner->isReadyAndWarm());
    // Each load runs on a thread of its own, so a superseded load of b may reach the loader after
    // c's did: what counts is that c was loaded once and nothing else was asked for.
    const auto ids = loader->ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "owner/c"), 1);
    for (const auto& id : ids) EXPECT_TRUE(id == "owner/a" || id == "owner/b" || id == "owner/c") << id;
}

TEST(MLXPredictorLifecycle, FailedLoadIsReportedAndRetried) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    loader->failNext(1);
    runner->preload();
    runner->drainForTesting();
    EXPECT_EQ(runner->loadState(), LoadState::failed("The model owner/a is broken."));
    EXPECT_FALSE(runner->isReadyAndWarm());
    runner->preload();
    runner->drainForTesting();
    EXPECT_TRUE(runner->isReadyAndWarm());
    EXPECT_EQ(loader->ids().size(), 2u);
}

TEST(MLXPredictorGeneration, HealsTheUnfinishedWordAndStreamsWholeWords) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    ManualMainQueue queue;
    std::vector<std::string> partials;
    std::mutex mutex;
    Answer answer;
    runner->completeStreaming(
        field("Thanks for the upda"), PromptBuilder::Instructions::none,
        [&](const std::string& partial) {
            std::lock_guard lock(mutex);
            partials.push_back(partial);
        },
        Delivery(queue), [&](std::optional<Suggestion> s) { answer = {true, s}; });
    runner->drainForTesting();
    queue.runUntilIdle();
    ASSERT_TRUE(answer.answered);
    ASSERT_TRUE(answer.suggestion);
    EXPECT_EQ(answer.suggestion->text(), "te tomorrow");
    EXPECT_EQ(partials, (std::vector<std::string>{"te"}));
    EXPECT_EQ(runner->generationStatsSnapshot().suggestions, 1);
}

TEST(MLXPredictorGeneration, SpecialTokensNeverReachTheSuggestion) {
    // A model that writes a special token that is not a stop token in the middle of its answer.
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) {
        auto tokenizer = corvel::testing::makeTokenizer(scriptWords);
        const int32_t end = *tokenizer.tokenToId("<|im_end|>");
        const int32_t start = *tokenizer.tokenToId("<|im_start|>");
        std::map<int32_t, int32_t> next{{idOf(tokenizer, "\n"), idOf(tokenizer, "update")},
                                        {idOf(tokenizer, "update"), start},
                                        {start, idOf(tokenizer, " tomorrow")},
                                        {idOf(tokenizer, " tomorrow"), end}};
        auto model = std::make_shared<testhub::ScriptedModel>(static_cast<int>(tokenizer.vocabularySize()), next, end);
        auto context = ModelContext::make(id, model, tokenizer);
        context->config.eosTokenIds = {end};
        return context;
    });
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    ManualMainQueue queue;
    Answer answer;
    runner->complete(field("Thanks for the upda"), PromptBuilder::Instructions::none, Delivery(queue),
                     [&](std::optional<Suggestion> s) { answer = {true, s}; });
    runner->drainForTesting();
    queue.runUntilIdle();
    ASSERT_TRUE(answer.answered);
    ASSERT_TRUE(answer.suggestion);
    EXPECT_EQ(answer.suggestion->text().find("<|"), std::string::npos) << answer.suggestion->text();
    EXPECT_EQ(answer.suggestion->text(), "te tomorrow");
}

TEST(MLXPredictorGeneration, CalledOffRequestsAnswerNothing) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    runner->preload();
    runner->drainForTesting();
    runner->resetGenerationStats(); // the warm-up counted its own suggestion
    ManualMainQueue queue;
    Answer answer;
    // Cancelled while generating: the job stops after its next token.
    auto token = makeCancellationToken();
    runner->completeStreaming(
        field("Thanks for the upda"), PromptBuilder::Instructions::none, [&](const std::string&) { token->cancel(); },
        Delivery(queue, token), [&](std::optional<Suggestion> s) { answer = {true, s}; });
    // An empty prefix never reaches the model.
    Answer empty;
    runner->complete(field(""), PromptBuilder::Instructions::none, Delivery(queue),
                     [&](std::optional<Suggestion> s) { empty = {true, s}; });
    runner->drainForTesting();
    queue.runUntilIdle();
    EXPECT_FALSE(answer.answered);
    EXPECT_TRUE(empty.answered);
    EXPECT_FALSE(empty.suggestion);
    EXPECT_EQ(runner->generationStatsSnapshot().suggestions, 0);
}

TEST(MLXPredictorGrammar, CleansTheModelsAnswer) {
    struct Case {
        std::string output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"CORRECTED: This is fine.", "This is fine."},
        {"Correction without colon", "Correction without colon"},
        {"\"Quoted.\"", "Quoted."},
        {"\u201CCurly.\u201D", "Curly."},
        {"'Single.'", "Single."},
        {"First line.\nSecond line.", "First line."},
        {" \t ", std::nullopt},
        {"\"\"", std::nullopt},
        {"<think>hmm</think>Done.", "Done."},
    };
    for (const auto& c : cases) EXPECT_EQ(MLXPredictor::cleanCorrection(c.output), c.expected) << c.output;

    GrammarLanguage german{"de", "German", false, false};
    EXPECT_EQ(MLXPredictor::languageLine(german), " The sentence is written in German.");
    EXPECT_EQ(MLXPredictor::languageLine(std::nullopt), "");
}

TEST(MLXPredictorGrammar, CorrectsWithTheSharedModelAndRefusesCutOffAnswers) {
    auto makeContext = [](const std::string& id, bool endsTurn) {
        auto tokenizer = corvel::testing::makeTokenizer(scriptWords);
        const int32_t end = *tokenizer.tokenToId("<|im_end|>");
        std::map<int32_t, int32_t> next{{idOf(tokenizer, "\n"), idOf(tokenizer, "Corrected")},
                                        {idOf(tokenizer, "Corrected"), idOf(tokenizer, ":")},
                                        {idOf(tokenizer, ":"), idOf(tokenizer, "This")},
                                        {idOf(tokenizer, "This"), idOf(tokenizer, " is")},
                                        {idOf(tokenizer, " is"), idOf(tokenizer, " fine")},
                                        {idOf(tokenizer, " fine"), idOf(tokenizer, ".")},
                                        // Without an end of turn the answer runs on past the budget.
                                        {idOf(tokenizer, "."), endsTurn ? end : idOf(tokenizer, " is")}};
        auto model = std::make_shared<testhub::ScriptedModel>(static_cast<int>(tokenizer.vocabularySize()), next, end);
        auto context = ModelContext::make(id, model, tokenizer);
        context->config.eosTokenIds = {end};
        return context;
    };
    for (bool endsTurn : {true, false}) {
        auto loader = std::make_shared<ScriptedLoader>([&](const std::string& id) { return makeContext(id, endsTurn); });
        auto runner =
            std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
        std::promise<std::optional<std::string>> off;
        runner->correct("this is fine", std::nullopt, [&](auto r) { off.set_value(r); });
        EXPECT_EQ(off.get_future().get(), std::nullopt) << "grammar is off";

        runner->configureGrammar(true, std::nullopt, false);
        std::promise<std::optional<std::string>> result;
        runner->correct("  this is fine  ", std::nullopt, [&](auto r) { result.set_value(r); });
        auto corrected = result.get_future().get();
        if (endsTurn) {
            EXPECT_EQ(corrected, "This is fine.");
        } else {
            EXPECT_EQ(corrected, std::nullopt);
        }
        std::promise<std::optional<std::string>> tooShort;
        runner->correct(" ok ", std::nullopt, [&](auto r) { tooShort.set_value(r); });
        EXPECT_EQ(tooShort.get_future().get(), std::nullopt);
        runner->drainForTesting();
    }
}

namespace {

class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/velmarin-runner-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Records the runner's state as the load starts, then loads through the real downloader.
class ObservingLoader final : public ModelLoader {
public:
    std::weak_ptr<MLXPredictor> runner;
    std::vector<LoadState> seen;
    std::shared_ptr<ModelContext> load(const std::string& id, const std::optional<fs::path>& directory,
                                       const Progress& progress,
                                       const std::shared_ptr<CancellationFlag>& cancellation) override {
        if (auto r = runner.lock()) seen.push_back(r->loadState());
        return inner_.load(id, directory, progress, cancellation);
    }

private:
    DownloadingModelLoader inner_;
};

} // namespace

TEST(MLXPredictorLoading, DownloadsFromTheHubThenWarmsUp) {
    TemporaryFolder source, support;
    lm::TinyModelOptions spec;
    lm::writeTinyModel(source.path(), spec);
    testhub::LoopbackHub hub;
    for (const auto& entry : fs::directory_iterator(source.path()))
        hub.addFile(entry.path().filename().string(), {readFile(entry.path()), "", true});
    hub.addListingItem(R"({"type":"directory","path":"extras"})");
    hub.addListingItem(R"({"type":"file","path":"../../escape.json","size":2})");
    hub.addFile("notes.md", {"tampered", std::string(64, 'a'), true}); // wrong hash, not a model file

    auto configuration = configurationFor("owner/tiny", PromptStyle::rawContinuation);
    configuration.modelsDirectory = support.path() / "models";
    auto loader = std::make_shared<ObservingLoader>();
    // The hub's address is a setting; point it at the loopback hub.
    auto defaults = std::make_shared<MemoryDefaults>();
    defaults->set("modelHubBaseURL", hub.baseURL());
    setStandardDefaults(defaults);
    auto runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(), loader);
    loader->runner = runner;

    EXPECT_EQ(runner->loadState(), LoadState::idle());
    runner->preload();
    runner->drainForTesting();
    ASSERT_EQ(loader->seen.size(), 1u);
    EXPECT_EQ(loader->seen[0], LoadState::loading()) << "nothing says yet that files must be fetched";
    EXPECT_EQ(runner->loadState(), LoadState::ready());
    EXPECT_TRUE(runner->isReadyAndWarm());
    EXPECT_EQ(runner->generationStatsSnapshot().submitted, 1);

    const fs::path revision = support.path() / "models" / "owner--tiny" / "main";
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"})
        EXPECT_EQ(readFile(revision / name), readFile(source.path() / name)) << name;
    EXPECT_FALSE(fs::exists(revision / "notes.md"));
    EXPECT_FALSE(fs::exists(revision / "extras"));
    EXPECT_FALSE(fs::exists(support.path() / "escape.json"));

    // A listing the hub refuses fails the load with the downloader's message; preload retries.
    // The new load starts at once on its own thread, so the hub refuses before the model changes.
    hub.setListingStatus(404);
    runner->setModel("owner/missing", false, PromptStyle::rawContinuation);
    runner->drainForTesting();
    EXPECT_EQ(runner->loadState(), LoadState::failed("Couldn't list files for owner/missing (HTTP 404)."));
    const int listings = hub.listingRequests();
    runner->preload();
    runner->drainForTesting();
    EXPECT_EQ(hub.listingRequests(), listings + 1);
    setStandardDefaults(std::make_shared<MemoryDefaults>());
}

TEST(MLXPredictorLoading, ThePoolSizeFromTheConfigurationReachesTheModel) {
    TemporaryFolder folder;
    lm::writeTinyModel(folder.path(), lm::TinyModelOptions{});
    std::shared_ptr<ModelContext> loaded;
    std::shared_ptr<ScriptedLoader> loader;
    loader = std::make_shared<ScriptedLoader>([&](const std::string& id) {
        return loaded = ModelContext::load(folder.path(), id, loader->runtimeOptions());
    });
    auto configuration = configurationFor("owner/a", PromptStyle::rawContinuation);
    configuration.threadCount = 3;
    auto runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(), loader);
    runner->preload();
    runner->drainForTesting();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->model->threadPool().threadCount(), 3u);
}

TEST(MLXPredictorPromptCache, IsReusedFromKeystrokeToKeystrokeAndRebuiltForAnotherModel) {
    TemporaryFolder folder;
    lm::writeTinyModel(folder.path(), lm::TinyModelOptions{});
    auto loader = std::make_shared<ScriptedLoader>(
        [&](const std::string& id) { return ModelContext::load(folder.path(), id); });
    auto configuration = configurationFor("owner/a", PromptStyle::rawContinuation);
    auto runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(), loader);
    runner->preload();
    runner->drainForTesting();

    setenv("CORVEL_DEBUG", "", 1);
    ManualMainQueue queue;
    const std::string sentence = "The quick brown fox jumps over the lazy dog and keeps running";
    std::vector<int64_t> prefills;
    std::string lines;
    for (size_t n = 30; n <= sentence.size(); ++n) {
        ::testing::internal::CaptureStderr();
        const auto before = runner->generationStatsSnapshot().prefillTokens;
        runner->complete(field(sentence.substr(0, n)), PromptBuilder::Instructions::none, Delivery(queue),
                         [](std::optional<Suggestion>) {});
        runner->drainForTesting();
        prefills.push_back(runner->generationStatsSnapshot().prefillTokens - before);
        const std::string out = ::testing::internal::GetCapturedStderr();
        if (n > 30) lines += out;
    }
    unsetenv("CORVEL_DEBUG");
    EXPECT_EQ(lines.find("CACHE: rebuilt"), std::string::npos) << lines;
    // After the first keystroke only the changed tail is evaluated, never the whole prompt.
    for (size_t i = 1; i < prefills.size(); ++i) EXPECT_LE(prefills[i], 4) << "keystroke " << i;
    EXPECT_GT(prefills[0], 20);

    runner->setModel("owner/b", false, PromptStyle::rawContinuation);
    runner->drainForTesting();
    setenv("CORVEL_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    runner->complete(field(sentence), PromptBuilder::Instructions::none, Delivery(queue), [](std::optional<Suggestion>) {});
    runner->drainForTesting();
    const std::string afterSwitch = ::testing::internal::GetCapturedStderr();
    unsetenv("CORVEL_DEBUG");
    EXPECT_NE(afterSwitch.find("CACHE: rebuilt"), std::string::npos) << afterSwitch;
}

namespace {

fs::path sharedModel(const std::string& name) { return fs::path(VELMARIN_SHARED_DIR) / "models" / name; }

// Lines of one kind ("PREFILL: ") from captured debug output.
std::vector<std::string> linesStartingWith(const std::string& output, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& line : text::split(output, '\n'))
        if (text::startsWith(line, start)) out.push_back(line);
    return out;
}

} // namespace

// A model change that lands after a request was handed the old model but before its job runs:
// the job still runs the old model, and the cache it fills is never reused by the new one (whose
// layers may be shaped otherwise: reusing it wrote past the end of its buffers).
TEST(MLXPredictorPromptCache, AModelChangeBetweenARequestAndItsJobNeverSharesTheCache) {
    ASSERT_TRUE(fs::exists(sharedModel("tiny-llama") / "config.json"))
        << "the trained models are expected in ../shared/models beside the repository";
    TemporaryFolder small;
    lm::TinyModelOptions spec;
    // As many layers as tiny-llama, with narrower keys and values (2 heads of 16 against 4 of
    // 32): the second model's rows do not fit the first one's buffers.
    spec.numLayers = 6;
    lm::writeTinyModel(small.path(), spec);

    struct Pair {
        std::string label;
        std::function<std::shared_ptr<ModelContext>()> first, second;
    };
    // Both models of a pair share a tokenizer, so the two prompts agree token for token.
    const std::vector<Pair> pairs = {
        {"the two trained models (same tokenizer, other weights)",
         [] { return ModelContext::load(sharedModel("tiny-qwen3"), "owner/first", lm::LoadOptions{2}); },
         [] { return ModelContext::load(sharedModel("tiny-llama"), "owner/second", lm::LoadOptions{2}); }},
        {"a model with narrow layers, then tiny-llama's wider ones",
         [&] { return ModelContext::load(small.path(), "owner/first", lm::LoadOptions{2}); },
         [&] {
             return ModelContext::make("owner/second", lm::loadModel(sharedModel("tiny-llama"), lm::LoadOptions{2}),
                                       lm::Tokenizer::fromFolder(small.path()));
         }},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.label);
        auto loader = std::make_shared<ScriptedLoader>(
            [&](const std::string& id) { return id == "owner/first" ? pair.first() : pair.second(); });
        std::promise<void> release;
        loader->hold("owner/first", release.get_future().share());
        auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/first"),
                                                     MLXPredictor::defaultPromptBuilder(), loader);
        // The request waits for the first model's load; the change lands as that load finishes,
        // after the runner handed the request the first model and before its job was queued.
        std::atomic<bool> changed{false};
        LogSink previous = setLogSink([&](std::string_view line) {
            if (line == "model state: ready" && !changed.exchange(true))
                runner->setModel("owner/second", false, PromptStyle::chat);
        });
        setenv("CORVEL_DEBUG", "", 1);
        ::testing::internal::CaptureStderr();
        ManualMainQueue queue;
        auto instructions = PromptBuilder::Instructions::none;
        instructions.maxWords = 2; // the warm-up's request, so the next model's warm-up shares it all
        runner->complete(field("Thanks for the upda"), instructions, Delivery(queue), [](std::optional<Suggestion>) {});
        ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/first"); }));
        release.set_value();
        ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/second"); }));
        runner->drainForTesting();
        const std::string output = ::testing::internal::GetCapturedStderr();
        unsetenv("CORVEL_DEBUG");
        setLogSink(previous);

        EXPECT_TRUE(changed);
        EXPECT_EQ(runner->currentModelId(), "owner/second");
        EXPECT_TRUE(runner->isReadyAndWarm());
        // The request's job on the first model, then the second model's warm-up, which evaluates
        // its whole prompt into a cache of its own.
        const auto prefills = linesStartingWith(output, "PREFILL: ");
        ASSERT_EQ(prefills.size(), 2u) << output;
        int evaluated = -1, total = -2;
        ASSERT_EQ(std::sscanf(prefills[1].c_str(), "PREFILL: %d of %d", &evaluated, &total), 2) << prefills[1];
        EXPECT_EQ(evaluated, total) << output;
        EXPECT_GT(total, 32);
        queue.runUntilIdle();
    }
}

namespace {

// One completion with the debug lines on: the suggestion and the RAW line without its
// probabilities (printed rounded, so they may differ in the last digit), and whether the job
// evaluated less than its whole prompt.
struct CompletionSeen {
    std::string answer;
    bool reusedCache = false;
};

CompletionSeen completionWithRawLine(MLXPredictor& runner, const std::string& text) {
    ManualMainQueue queue;
    setenv("CORVEL_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    std::optional<Suggestion> answer;
    runner.complete(field(text), PromptBuilder::Instructions::none, Delivery(queue),
                    [&](std::optional<Suggestion> s) { answer = s; });
    runner.drainForTesting();
    queue.runUntilIdle();
    const std::string output = ::testing::internal::GetCapturedStderr();
    unsetenv("CORVEL_DEBUG");
    CompletionSeen seen;
    const auto raw = linesStartingWith(output, "RAW=");
    std::string line = raw.empty() ? "(no RAW line)" : raw.back();
    if (auto p = line.find(" P=["); p != std::string::npos) line.erase(p);
    seen.answer = (answer ? "\u00AB" + answer->text() + "\u00BB " : "(nothing) ") + line;
    const auto prefills = linesStartingWith(output, "PREFILL: ");
    int evaluated = 0, total = 0;
    seen.reusedCache = !prefills.empty() &&
                       std::sscanf(prefills.back().c_str(), "PREFILL: %d of %d", &evaluated, &total) == 2 &&
                       evaluated < total;
    return seen;
}

} // namespace

// The prompt cache changes how much is evaluated, never what is suggested: along a typing path
// every step gives exactly what a runner without a cache gives for that text, with the
// repetition penalty on (it must see the prompt's last tokens, cached or not).
TEST(MLXPredictorPromptCache, ATypingPathSuggestsWhatAFreshRunnerDoes) {
    const fs::path folder = sharedModel("tiny-llama");
    ASSERT_TRUE(fs::exists(folder / "config.json"))
        << "the trained models are expected in ../shared/models beside the repository";
    auto loader = std::make_shared<ScriptedLoader>(
        [&](const std::string& id) { return ModelContext::load(folder, id, lm::LoadOptions{2}); });
    const std::string start = "She had been walking along the river with her sister";
    const std::vector<std::string> path = {
        start,
        start + " a",
        start + " an",
        start + " and", // typing
        start + " an",  // Backspace
        start + " and her brother, and the",                            // a paste
        "She had been running along the river with her sister and her brother, and the", // an edit in the middle
        "She had been running along the river with her sister and her brother, and the o",
        "She had been running along the river with her sister and her brother, and the",  // undo
        start + " and her brother, and the",                                               // undo
        start + " and",                                                                    // undo
    };
    for (PromptStyle style : {PromptStyle::rawContinuation, PromptStyle::chat, PromptStyle::assistantPrefill}) {
        SCOPED_TRACE(static_cast<int>(style));
        auto configuration = configurationFor("shared/tiny-llama", style);
        configuration.temperature = 0; // greedy; the penalty keeps its per-style default
        MLXPredictor cached(configuration, MLXPredictor::defaultPromptBuilder(), loader);
        MLXPredictor fresh(configuration, MLXPredictor::defaultPromptBuilder(), loader);
        cached.preload();
        fresh.preload();
        cached.drainForTesting();
        fresh.drainForTesting();
        size_t reusedSteps = 0;
        for (size_t step = 0; step < path.size(); ++step) {
            const CompletionSeen typed = completionWithRawLine(cached, path[step]);
            reusedSteps += typed.reusedCache;
            fresh.invalidatePromptCache();
            fresh.drainForTesting();
            const CompletionSeen uncached = completionWithRawLine(fresh, path[step]);
            EXPECT_FALSE(uncached.reusedCache);
            EXPECT_EQ(typed.answer, uncached.answer) << "step " << step << ": " << path[step];
        }
        EXPECT_GT(reusedSteps, path.size() / 2) << "the path is meant to run on the reused cache";
    }
}

// --- Loads that are superseded, parallel or abandoned -----------------------------------------

TEST(MLXPredictorLoading, AModelChangeStartsTheNewLoadAtOnceAndCancelsTheOld) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    std::promise<void> never;
    loader->hold("owner/a", never.get_future().share());
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    runner->preload();
    ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/a"); }));
    runner->setModel("owner/b", false, PromptStyle::chat);
    // B is loaded while A's download is still held; A is called off.
    EXPECT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/b"); }));
    EXPECT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return !l.cancelled().empty(); }));
    runner->drainForTesting();
    EXPECT_EQ(loader->cancelled(), std::vector<std::string>{"owner/a"});
    EXPECT_EQ(runner->loadState(), LoadState::ready());
    EXPECT_TRUE(runner->isReadyAndWarm());
    EXPECT_EQ(runner->currentModelId(), "owner/b");
}

TEST(MLXPredictorLoading, TheGrammarModelsLoadNeverWaitsBehindTheCompletionModels) {
    if (!MLXPredictor::supportsTwoModels()) GTEST_SKIP() << "this machine has too little memory for two models";
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    std::promise<void> release;
    loader->hold("owner/a", release.get_future().share());
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    runner->preload();
    ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/a"); }));
    std::promise<void> grammarReady;
    runner->configureGrammar(true, "owner/grammar", false);
    runner->preloadGrammar([&] { grammarReady.set_value(); });
    const bool loaded = grammarReady.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(loaded);
    EXPECT_EQ(runner->grammarLoadState(), LoadState::ready());
    EXPECT_EQ(runner->loadState().kind, LoadState::Kind::downloading);
    release.set_value();
    runner->drainForTesting();
    EXPECT_EQ(runner->loadState(), LoadState::ready());
}

TEST(MLXPredictorLoading, ProgressIsClampedToTheUnitRange) {
    for (double reported : {1.7, -0.2, std::numeric_limits<double>::quiet_NaN()}) {
        auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
        loader->reportProgress(reported);
        std::promise<void> release;
        loader->hold(release.get_future().share());
        auto runner =
            std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
        runner->preload();
        ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.progressed("owner/a"); }));
        // The report hops to the runner's executor; anything queued there after it runs later.
        std::promise<void> after;
        runner->preloadGrammar([&] { after.set_value(); }); // grammar is off: answered at once
        after.get_future().wait();
        const LoadState state = runner->loadState();
        EXPECT_EQ(state.kind, LoadState::Kind::downloading) << reported;
        EXPECT_GE(state.fraction, 0.0) << reported;
        EXPECT_LE(state.fraction, 1.0) << reported;
        release.set_value();
        runner->drainForTesting();
    }
    DownloadProgress wrong{100, 250}; // a file bigger than listed
    EXPECT_EQ(wrong.fractionCompleted(), 1.0);
}

namespace {

// Threads of this process that carry one of the runner's thread names.
size_t runnerThreads() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == "mlx.runner" || name == "mlx.loader" || name == "com.corvel.mlx";
        }
        ::closedir(d);
    }
    return n;
}

// A joined thread can still be listed for a moment while the kernel finishes its exit.
size_t runnerThreadsAfterSettling() {
    for (int i = 0; i < 1000 && runnerThreads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return runnerThreads();
}

} // namespace

// Dropping the runner calls off a download that would never end instead of waiting for it.
TEST(MLXPredictorLifecycle, DestroyingTheRunnerCancelsItsDownloads) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    std::promise<void> never;
    loader->hold(never.get_future().share());
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    runner->preload();
    ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/a"); }));
    auto dropped = std::async(std::launch::async, [&] { runner.reset(); });
    const bool returned = dropped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the runner waited for the download";
    if (!returned) never.set_value();
    dropped.wait();
    EXPECT_EQ(loader->cancelled(), std::vector<std::string>{"owner/a"});
}

namespace {

// Waits (bounded) until `ready` holds.
bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 4000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

// A runner that downloads through the real downloader from `hub` into a folder of its own.
struct HubRunner {
    TemporaryFolder support;
    std::shared_ptr<MLXPredictor> runner;
    explicit HubRunner(testhub::LoopbackHub& hub) {
        auto defaults = std::make_shared<MemoryDefaults>();
        defaults->set("modelHubBaseURL", hub.baseURL());
        setStandardDefaults(defaults);
        auto configuration = configurationFor("owner/tiny", PromptStyle::rawContinuation);
        configuration.modelsDirectory = support.path() / "models";
        runner = std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(),
                                                std::make_shared<DownloadingModelLoader>());
    }
    ~HubRunner() { setStandardDefaults(std::make_shared<MemoryDefaults>()); }
    // How long dropping the runner took.
    std::chrono::steady_clock::duration drop() {
        const auto started = std::chrono::steady_clock::now();
        runner.reset();
        return std::chrono::steady_clock::now() - started;
    }
};

} // namespace

// A connection that sends its headers and then nothing never holds the runner: dropping it, or
// a model change, calls the download off at once (not when the transport's stall timeout fires).
TEST(MLXPredictorLifecycle, DroppingTheRunnerDuringASilentListingReturnsAtOnce) {
    testhub::LoopbackHub hub;
    hub.addFile("config.json", {"{}", "", true});
    hub.stallListings(testhub::LoopbackHub::Stall::afterHeaders);
    HubRunner r(hub);
    r.runner->preload();
    ASSERT_TRUE(eventually([&] { return hub.listingRequests() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the request is well under way
    EXPECT_LT(r.drop(), std::chrono::seconds(1));
}

TEST(MLXPredictorLoading, ChoosingTheModelAgainDuringASilentTransferStartsAtOnce) {
    testhub::LoopbackHub hub;
    testhub::LoopbackHub::File silent("{}");
    silent.stallAfterHeaders = true;
    hub.addFile("config.json", silent);
    HubRunner r(hub);
    r.runner->preload();
    ASSERT_TRUE(eventually([&] { return hub.requestsFor("config.json") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Away and back: the new download of the same model waits for the old one to let go of the
    // model's folder, which it does as soon as it is called off.
    const int listings = hub.listingRequests();
    const auto changed = std::chrono::steady_clock::now();
    r.runner->setModel("owner/other", false, PromptStyle::rawContinuation);
    r.runner->setModel("owner/tiny", false, PromptStyle::rawContinuation);
    ASSERT_TRUE(eventually([&] { return hub.requestsFor("config.json") >= 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(1));
    EXPECT_GE(hub.listingRequests(), listings + 1);
    EXPECT_LT(r.drop(), std::chrono::seconds(1));
}

// A runner dropped while loads, completions, corrections and model changes are in flight stops
// every thread it started before the drop returns: nothing of it runs on once its owner let go.
TEST(MLXPredictorLifecycle, ABusyRunnerDroppedManyTimesLeavesNoThreadBehind) {
    ASSERT_EQ(runnerThreadsAfterSettling(), 0u);
    ManualMainQueue queue;
    for (int round = 0; round < 40; ++round) {
        auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
        auto runner =
            std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
        runner->configureGrammar(true, std::nullopt, false);
        runner->preload();
        for (int i = 0; i < 4; ++i)
            runner->complete(field("Thanks for the upda"), PromptBuilder::Instructions::none, Delivery(queue),
                             [](std::optional<Suggestion>) {});
        runner->correct("this is fine", std::nullopt, [](std::optional<std::string>) {});
        if (round % 2) runner->setModel("owner/b", false, PromptStyle::chat);
        if (round % 3 == 0) loader->waitUntil([](ScriptedLoader& l) { return !l.ids().empty(); });
        std::weak_ptr<MLXPredictor> weak = runner;
        runner.reset();
        // Gone when the owner let go (no queued work kept it alive), and its threads with it.
        EXPECT_TRUE(weak.expired()) << "round " << round;
        EXPECT_EQ(runnerThreadsAfterSettling(), 0u) << "round " << round;
    }
    queue.runUntilIdle();
}

// A caller calls off its own correction: it is answered with nothing and generates nothing.
TEST(MLXPredictorGrammar, ACallerCancelsItsOwnCorrection) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    std::promise<void> release;
    loader->hold(release.get_future().share());
    auto runner = std::make_shared<MLXPredictor>(configurationFor("owner/a"), MLXPredictor::defaultPromptBuilder(), loader);
    runner->configureGrammar(true, std::nullopt, false);
    auto cancellation = makeCancellationToken();
    std::promise<std::optional<std::string>> answer;
    runner->correct("this is fine", std::nullopt, [&](auto r) { answer.set_value(r); }, cancellation);
    ASSERT_TRUE(loader->waitUntil([](ScriptedLoader& l) { return l.started("owner/a"); }));
    cancellation->cancel();
    release.set_value();
    EXPECT_EQ(answer.get_future().get(), std::nullopt);

    // Uncancelled, the same request is answered by the model (whose script writes "update
    // tomorrow" after any assistant turn).
    std::promise<std::optional<std::string>> second;
    runner->correct("this is fine", std::nullopt, [&](auto r) { second.set_value(r); }, makeCancellationToken());
    EXPECT_EQ(second.get_future().get(), "update tomorrow");
    runner->drainForTesting();
}

// A request reads only the end of a long field: the context it keeps is short, and every prompt
// built from it is the one the whole field gives.
TEST(MLXPredictorRequests, KeepOnlyTheEndOfALongFieldAndTheSamePrompts) {
    auto loader = std::make_shared<ScriptedLoader>([](const std::string& id) { return scriptedContext(id); });
    const PromptBuilder builder = MLXPredictor::defaultPromptBuilder();
    MLXPredictor runner(configurationFor("owner/a"), builder, loader);
    std::string text;
    for (int line = 0; text.size() < 300000; ++line)
        text += "Line " + std::to_string(line) + " of the caf\u00e9 notes, written before anyone read them.\n";
    text += "Thanks for the upda";
    const TextContext whole = field(text);
    for (int64_t budget : {600, 1200, 5000}) {
        PromptBuilder::Instructions in;
        in.contextBudget = budget;
        const TextContext kept = runner.nearCaret(whole, in);
        EXPECT_LT(kept.prefix().size(), 40000u) << budget;
        EXPECT_TRUE(text::endsWith(whole.prefix(), kept.prefix())) << budget;
        EXPECT_EQ(kept.suffix(), whole.suffix()) << budget;
        EXPECT_EQ(builder.continuationPrompt(kept, in), builder.continuationPrompt(whole, in)) << budget;
        EXPECT_EQ(builder.userText(kept, in), builder.userText(whole, in)) << budget;
    }
    // A short field is kept whole.
    const TextContext shortField = field("Thanks for the upda");
    EXPECT_EQ(runner.nearCaret(shortField, PromptBuilder::Instructions::none).prefix(), shortField.prefix());
}
