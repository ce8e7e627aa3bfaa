// The model runner: loads and warms the language model, runs every generation on one worker
// thread, keeps the prompt's key-value cache across keystrokes, and answers suggestion and
// sentence-correction requests. Its state lives behind one mutex; the orchestration of each
// request runs on its own serial executor, each load on a thread of its own (so a new model's
// load never waits for a superseded one, nor the grammar model's for the completion model's),
// model work on the worker. Queued work never keeps the runner alive: dropping the last
// reference cancels loads and in-flight requests and joins every thread before it returns.
#pragma once

#include "CoreModel/SettingsTypes.hpp"
#include "CoreModel/Suggestion.hpp"
#include "CoreModel/TextContext.hpp"
#include "Grammar/GrammarCorrector.hpp"
#include "MLXPredictor/GenerationStats.hpp"
#include "MLXPredictor/MLXWorker.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "MLXPredictor/WordTests.hpp"
#include "Prediction/Predictor.hpp"
#include "Prediction/PromptBuilder.hpp"
#include "Support/MainQueue.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvel {

class PrefixIndex;
class PromptCache;
class PromptPreparation;
class VocabularyIndexCache;

class MLXPredictor final : public Predictor,
                           public GrammarCorrector,
                           public std::enable_shared_from_this<MLXPredictor> {
public:
    struct Configuration {
        std::string modelId;
        int maxTokens = 48;
        float temperature = 0.1f;
        std::optional<float> repetitionPenalty;
        int maxCharacters = 200;
        std::optional<float> confidenceThreshold = 0.0f;
        std::optional<float> boundaryConfidenceMargin;
        float boundaryRerankStrength = 0.35f;
        float boundaryRerankAmbiguityGap = 1.0f;
        bool disableThinking = false;
        PromptStyle promptStyle = PromptStyle::chat;
        bool healsPartialWords = true;
        bool modelChoosesWordBoundary = true;
        bool offersInflections = true;
        WordTests wordTests;
        std::optional<std::filesystem::path> modelsDirectory;
        bool suppressesBoundaryDigits = true;
        // Threads the model's kernels run on; 0 leaves it to the runtime (CORVEL_THREADS, else a
        // count suited to decoding on this machine).
        std::size_t threadCount = 0;
    };

    struct LoadState {
        enum class Kind { downloading, failed, idle, ready };
        Kind kind = Kind::idle;
        double fraction = 0;
        std::string message;
        // Under downloading: files are being fetched (the downloader reported progress). A load
        // that has reported none yet reads an installed copy, or has not reached the network.
        bool fetching = false;

        static LoadState idle() { return {}; }
        static LoadState ready() { return {Kind::ready, 0, {}}; }
        // A load that has started; nothing says yet that anything must be fetched.
        static LoadState loading() { return {Kind::downloading, 0, {}, false}; }
        static LoadState downloading(double f) { return {Kind::downloading, f, {}, true}; }
        static LoadState failed(std::string m) { return {Kind::failed, 0, std::move(m)}; }
        bool operator==(const LoadState& o) const {
            return kind == o.kind && (kind != Kind::downloading || (fraction == o.fraction && fetching == o.fetching)) &&
                   (kind != Kind::failed || message == o.message);
        }
    };

    // The runner's prompt builder: the app's budgets.
    static PromptBuilder defaultPromptBuilder() { return PromptBuilder(1200, 200); }

    MLXPredictor(Configuration configuration, PromptBuilder promptBuilder,
                 std::shared_ptr<ModelLoader> loader = std::make_shared<DownloadingModelLoader>());
    ~MLXPredictor() override;
    MLXPredictor(const MLXPredictor&) = delete;
    MLXPredictor& operator=(const MLXPredictor&) = delete;

    // Status, safe from any thread.
    LoadState loadState() const;
    LoadState grammarLoadState() const;
    bool isReady() const;
    bool isReadyAndWarm() const;
    std::string currentModelId() const;
    PromptStyle promptStyle() const;
    GenerationStatsSnapshot generationStatsSnapshot() const { return stats_.snapshot(); }
    // Why the last completion that the loaded model answered without a suggestion ended so (no
    // prompt could be built, the model refused it or failed, its answer was empty, not confident
    // enough, or nothing was left after its cleanup); nothing after one that gave a suggestion.
    // The developer modes say it.
    std::optional<std::string> lastEmptyCompletionReason() const;
    void resetGenerationStats() { stats_.reset(); }

    void setModel(const std::string& id, bool disableThinking, PromptStyle style);
    void setPromptStyle(PromptStyle style);
    void setModelChoosesWordBoundary(bool flag);
    // Loads and warms the model; `done` runs (on the runner's executor) when both finished or
    // the load failed.
    void preload(std::function<void()> done = {});

    // Predictor
    using Predictor::complete;
    void complete(const TextContext& context, const PromptBuilder::Instructions& instructions, Delivery delivery,
                  AnswerHandler onAnswer) override;
    void completeStreaming(const TextContext& context, const PromptBuilder::Instructions& instructions,
                           PartialHandler onPartial, Delivery delivery, AnswerHandler onAnswer) override;
    void prewarm(const PromptBuilder::Instructions& instructions, Delivery delivery, DoneHandler onDone) override;
    // The context cut to the end before the caret that a request for these instructions reads
    // (the prompt's window with room to spare); the same context when its text is that short.
    TextContext nearCaret(const TextContext& context, const PromptBuilder::Instructions& instructions) const;

    // Grammar slot and sentence correction.
    static bool supportsTwoModels();
    void configureGrammar(bool enabled, std::optional<std::string> preferredModelId, bool disableThinking);
    void preloadGrammar(std::function<void()> done = {});
    bool grammarUnavailableForActiveModel() const;
    LoadState grammarEffectiveLoadState() const;
    void correct(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                 Answer answer) override;
    // The same, called off by its caller through `cancellation`: answered with nothing.
    void correct(const std::string& sentence, const std::optional<GrammarLanguage>& language, Answer answer,
                 CancellationToken cancellation) override;

    // The system message of a correction, and the cleaning of the model's answer.
    static std::string languageLine(const std::optional<GrammarLanguage>& language);
    static std::optional<std::string> cleanCorrection(const std::string& output);
    static const char* const proofreadingInstruction;

    // For tests and the developer modes: blocks until queued runner and worker work is done.
    void drainForTesting();
    // Drops the cached prompt (a normal worker job); benchmarks measure the uncached path with it.
    void invalidatePromptCache() { invalidatePromptCacheJob(); }

private:
    struct Load;
    struct Request;
    using ContextHandler = std::function<void(std::shared_ptr<ModelContext>, std::optional<std::string> error)>;
    enum class GrammarSlotKind { off, shared, unavailable, separate };

    // All of these run on the executor.
    void ensureLoaded(ContextHandler handler);
    void finishLoad(const std::shared_ptr<Load>& load, std::shared_ptr<ModelContext> context, std::string error);
    void startLoad(const std::shared_ptr<Load>& load, const std::string& id,
                   const std::optional<std::filesystem::path>& directory);
    void updateProgress(double fraction, const Load& load);
    void warmup(std::function<void()> done);
    void generate(std::shared_ptr<Request> request);
    void runGeneration(std::shared_ptr<Request> request, std::shared_ptr<ModelContext> context);
    void finishGeneration(std::shared_ptr<Request> request,
                          const std::function<std::string(const std::string&)>& cleanText,
                          const std::string& accepted, const std::string& raw,
                          const std::vector<float>& probabilities, const std::vector<float>& margins, bool debug,
                          bool answered);
    void noteEmptyCompletion(std::optional<std::string> reason);
    void invalidatePromptCacheJob();
    std::shared_ptr<const PrefixIndex> vocabularyIndex(const ModelContext& context);
    // A preparation over the current settings for `context`; mutex_ must not be held.
    std::unique_ptr<PromptPreparation> makePreparation(const ModelContext& context);

    GrammarSlotKind grammarSlot(std::string* separateId = nullptr) const; // mutex_ held
    void releaseGrammarModel();                                            // mutex_ held
    void ensureGrammarLoaded(ContextHandler handler);
    void correctSentence(std::string sentence, std::optional<GrammarLanguage> language, Answer answer,
                         CancellationToken cancellation);
    void joinLoadThreads(bool onlyFinished);

    const std::shared_ptr<ModelLoader> loader_;
    const PromptBuilder promptBuilder_;
    GenerationStats stats_;
    mutable std::mutex emptyReasonMutex_;
    std::optional<std::string> emptyReason_;
    std::unique_ptr<PromptCache> promptCache_;           // worker thread only
    std::unique_ptr<VocabularyIndexCache> vocabularyCache_;

    mutable std::mutex mutex_;
    Configuration configuration_;
    std::shared_ptr<ModelContext> context_;
    std::shared_ptr<Load> currentLoad_;
    LoadState loadState_;
    std::string activeModelId_;
    bool disableThinking_ = false;
    PromptStyle promptStyle_;
    uint64_t loadGeneration_ = 0;
    bool didWarmUp_ = false;

    bool grammarEnabled_ = false;
    std::optional<std::string> grammarPreferredModelId_;
    bool grammarDisableThinking_ = false;
    std::shared_ptr<ModelContext> grammarContext_;
    std::shared_ptr<Load> grammarLoad_;
    uint64_t grammarLoadGeneration_ = 0;
    LoadState grammarLoadState_;
    std::shared_ptr<CancelFlag> grammarInterrupt_;

    // Loads in flight and finished ones not joined yet.
    struct LoadThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex loadThreadsMutex_;
    std::vector<LoadThread> loadThreads_;
    std::atomic<bool> shuttingDown_{false}; // set (under loadThreadsMutex_) by the destructor

    // Declared last: destroyed first, so no queued work outlives the state above.
    MLXWorker worker_;
    SerialQueue executor_;
};

} // namespace corvel
