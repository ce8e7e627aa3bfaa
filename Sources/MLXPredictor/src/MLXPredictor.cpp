// Lifecycle, loading, the grammar slot and request orchestration of the model runner. The
// worker-side generation lives in MLXPredictorGeneration.cpp.
#include "MLXPredictor/MLXPredictor.hpp"

#include "Grammar/MissingDiacritics.hpp"
#include "LanguageModel/BufferCache.hpp"
#include "LanguageModel/Generation.hpp"
#include "Prediction/PrefixWindow.hpp"
#include "Prediction/WordLimit.hpp"
#include "MLXPredictor/PromptCache.hpp"
#include "MLXPredictor/PromptPreparation.hpp"
#include "MLXPredictor/VocabularyIndexCache.hpp"
#include "MLXPredictorInternal.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <unistd.h>

#include <future>
#include <pthread.h>

namespace corvel {

struct MLXPredictor::Load {
    uint64_t generation = 0;
    bool grammar = false;
    std::vector<ContextHandler> waiters;
    // Set when the load is superseded or released, or the runner goes away.
    CancellationToken cancellation = makeCancellationToken();
};

MLXPredictor::MLXPredictor(Configuration configuration, PromptBuilder promptBuilder,
                           std::shared_ptr<ModelLoader> loader)
    : loader_(std::move(loader)), promptBuilder_(std::move(promptBuilder)),
      promptCache_(std::make_unique<PromptCache>()), vocabularyCache_(std::make_unique<VocabularyIndexCache>()),
      configuration_(std::move(configuration)), worker_("com.corvel.mlx"), executor_("mlx.runner") {
    activeModelId_ = configuration_.modelId;
    disableThinking_ = configuration_.disableThinking;
    promptStyle_ = configuration_.promptStyle;
    if (loader_) {
        lm::LoadOptions options = loader_->runtimeOptions();
        options.threadCount = configuration_.threadCount;
        loader_->setRuntimeOptions(options);
    }
}

MLXPredictor::~MLXPredictor() {
    // Queued work holds no reference to the runner, so this runs as soon as the owner lets go,
    // possibly with loads, generations and corrections in flight. Everything is called off
    // first, then every thread is joined before any member goes away.
    {
        std::lock_guard threads(loadThreadsMutex_);
        shuttingDown_ = true;
    }
    {
        std::lock_guard lock(mutex_);
        if (currentLoad_) currentLoad_->cancellation->cancel();
        if (grammarLoad_) grammarLoad_->cancellation->cancel();
        if (grammarInterrupt_) grammarInterrupt_->cancel();
    }
    // Loads report to the executor, which is still running.
    joinLoadThreads(false);
    // Pending jobs run (cancelled ones finish at once); later submissions run inline on the
    // submitter, so the executor's remaining work needs no worker thread.
    worker_.stop();
    // The executor (destroyed first, as the last member) runs what is still queued and joins.
}

void MLXPredictor::joinLoadThreads(bool onlyFinished) {
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(loadThreadsMutex_);
        auto it = loadThreads_.begin();
        while (it != loadThreads_.end()) {
            if (!onlyFinished || it->finished->load()) {
                joining.push_back(std::move(it->thread));
                it = loadThreads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : joining) t.join();
}

void MLXPredictor::drainForTesting() {
    // Work hops between the executor, the load threads and the worker; a few rounds settle
    // every chain the runner starts.
    for (int round = 0; round < 8; ++round) {
        executor_.drain();
        for (;;) {
            {
                std::lock_guard lock(loadThreadsMutex_);
                if (loadThreads_.empty()) break;
            }
            joinLoadThreads(false);
        }
        executor_.drain();
        std::promise<void> idle;
        worker_.submit(MLXWorker::Priority::background, [&] { idle.set_value(); });
        idle.get_future().wait();
    }
    executor_.drain();
}

// --- Status -----------------------------------------------------------------------------------

MLXPredictor::LoadState MLXPredictor::loadState() const {
    std::lock_guard lock(mutex_);
    return loadState_;
}

MLXPredictor::LoadState MLXPredictor::grammarLoadState() const {
    std::lock_guard lock(mutex_);
    return grammarLoadState_;
}

bool MLXPredictor::isReady() const { return loadState().kind == LoadState::Kind::ready; }

bool MLXPredictor::isReadyAndWarm() const {
    std::lock_guard lock(mutex_);
    return loadState_.kind == LoadState::Kind::ready && didWarmUp_;
}

std::string MLXPredictor::currentModelId() const {
    std::lock_guard lock(mutex_);
    return activeModelId_;
}

PromptStyle MLXPredictor::promptStyle() const {
    std::lock_guard lock(mutex_);
    return promptStyle_;
}

// --- Changing what the runner serves ------------------------------------------------------------

void MLXPredictor::invalidatePromptCacheJob() {
    worker_.submit(MLXWorker::Priority::normal, [self = this] { self->promptCache_->invalidate(); });
}

void MLXPredictor::setModel(const std::string& id, bool disableThinking, PromptStyle style) {
    {
        std::lock_guard lock(mutex_);
        if (id == activeModelId_) return;
        activeModelId_ = id;
        disableThinking_ = disableThinking;
        promptStyle_ = style;
        ++loadGeneration_;
        // Its download stops at the next chunk (what it finished stays for a later load); its
        // result, progress and failure no longer count.
        if (currentLoad_) currentLoad_->cancellation->cancel();
        currentLoad_.reset();
        context_.reset();
        didWarmUp_ = false;
        loadState_ = LoadState::idle();
        if (grammarSlot() != GrammarSlotKind::separate && (grammarContext_ || grammarLoad_)) releaseGrammarModel();
    }
    clog("model: switching models");
    MLXPredictor* const self = this;
    invalidatePromptCacheJob();
    worker_.submit(MLXWorker::Priority::normal, [] { lm::BufferCache::shared().clear(); });
    // The new model's load starts now, not behind whatever the worker is busy with.
    executor_.async([self] {
        self->ensureLoaded([self](std::shared_ptr<ModelContext> context, std::optional<std::string>) {
            if (context) self->warmup({});
        });
    });
}

void MLXPredictor::setPromptStyle(PromptStyle style) {
    {
        std::lock_guard lock(mutex_);
        if (style == promptStyle_) return;
        promptStyle_ = style;
    }
    invalidatePromptCacheJob();
}

void MLXPredictor::setModelChoosesWordBoundary(bool flag) {
    {
        std::lock_guard lock(mutex_);
        if (flag == configuration_.modelChoosesWordBoundary) return;
        configuration_.modelChoosesWordBoundary = flag;
    }
    invalidatePromptCacheJob();
}

void MLXPredictor::preload(std::function<void()> done) {
    MLXPredictor* const self = this;
    executor_.async([self, done = std::move(done)] {
        self->ensureLoaded([self, done](std::shared_ptr<ModelContext> context, std::optional<std::string>) {
            if (!context) {
                if (done) done();
                return;
            }
            self->warmup(done);
        });
    });
}

// --- Loading ------------------------------------------------------------------------------------

void MLXPredictor::ensureLoaded(ContextHandler handler) {
    std::unique_lock lock(mutex_);
    if (context_) {
        auto context = context_;
        lock.unlock();
        handler(context, std::nullopt);
        return;
    }
    if (currentLoad_) {
        currentLoad_->waiters.push_back(std::move(handler));
        return;
    }
    auto load = std::make_shared<Load>();
    load->generation = loadGeneration_;
    load->waiters.push_back(std::move(handler));
    currentLoad_ = load;
    loadState_ = LoadState::loading();
    const std::string id = activeModelId_;
    const auto directory = configuration_.modelsDirectory;
    lock.unlock();

    startLoad(load, id, directory);
}

void MLXPredictor::startLoad(const std::shared_ptr<Load>& load, const std::string& id,
                             const std::optional<std::filesystem::path>& directory) {
    MLXPredictor* const self = this;
    joinLoadThreads(true);
    std::lock_guard threads(loadThreadsMutex_);
    if (shuttingDown_) {
        executor_.async([self, load] { self->finishLoad(load, nullptr, "The model runner is shutting down."); });
        return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([self, load, id, directory, finished] {
        ::pthread_setname_np(::pthread_self(), "mlx.loader");
        std::shared_ptr<ModelContext> context;
        std::string error;
        try {
            context = self->loader_->load(
                id, directory,
                [self, load](double fraction) {
                    self->executor_.async([self, load, fraction] { self->updateProgress(fraction, *load); });
                },
                load->cancellation);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!context && error.empty()) error = "The model " + id + " could not be loaded.";
        self->executor_.async([self, load, context, error] { self->finishLoad(load, context, error); });
        finished->store(true);
    });
    loadThreads_.push_back({std::move(thread), std::move(finished)});
}

void MLXPredictor::updateProgress(double fraction, const Load& load) {
    // A listing with missing or wrong sizes must not show more than done, nor less than none.
    if (!(fraction >= 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    std::lock_guard lock(mutex_);
    const uint64_t current = load.grammar ? grammarLoadGeneration_ : loadGeneration_;
    LoadState& state = load.grammar ? grammarLoadState_ : loadState_;
    if (load.generation != current || state.kind == LoadState::Kind::ready) return;
    state = LoadState::downloading(fraction);
}

void MLXPredictor::finishLoad(const std::shared_ptr<Load>& load, std::shared_ptr<ModelContext> context,
                              std::string error) {
    std::unique_lock lock(mutex_);
    const bool current = load->grammar ? load->generation == grammarLoadGeneration_ && grammarLoad_ == load
                                       : load->generation == loadGeneration_ && currentLoad_ == load;
    auto waiters = std::move(load->waiters);
    if (current) {
        if (load->grammar) {
            grammarLoad_.reset();
            if (context) grammarContext_ = context;
            grammarLoadState_ = context ? LoadState::ready() : LoadState::failed(error);
        } else {
            currentLoad_.reset();
            if (context) context_ = context;
            loadState_ = context ? LoadState::ready() : LoadState::failed(error);
        }
        lock.unlock();
        clog(std::string(load->grammar ? "grammar" : "model") + " state: " + (context ? "ready" : "failed"));
        for (auto& w : waiters) w(context, context ? std::nullopt : std::optional<std::string>(error));
        return;
    }
    lock.unlock();
    // A stale load: its failure still reaches its callers; a success, or the cancellation that
    // superseding it caused, is dropped and they ask again for whatever is current now.
    const bool calledOff = load->cancellation->isCancelled() && !shuttingDown_;
    for (auto& w : waiters) {
        if (!context && !calledOff) {
            w(nullptr, error);
        } else if (load->grammar) {
            ensureGrammarLoaded(std::move(w));
        } else {
            ensureLoaded(std::move(w));
        }
    }
}

// --- Warm-up and prewarm -------------------------------------------------------------------------

void MLXPredictor::warmup(std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (didWarmUp_) {
            if (done) executor_.async(done);
            return;
        }
    }
    MLXPredictor* const self = this;
    ensureLoaded([self, done](std::shared_ptr<ModelContext> context, std::optional<std::string>) {
        if (!context) {
            if (done) done();
            return;
        }
        bool heals;
        {
            std::lock_guard lock(self->mutex_);
            heals = self->configuration_.healsPartialWords;
        }
        if (heals) self->vocabularyIndex(*context);

        auto request = std::make_shared<Request>(Request{
            TextContext("Thanks for the upda", 19, std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
                        std::nullopt, true, false, std::nullopt, FieldKind::prose, std::nullopt),
            [] {
                auto i = PromptBuilder::Instructions::none;
                i.maxWords = 2;
                return i;
            }(),
            {},
            [] { return false; },
            [self, context, done](std::optional<Suggestion>) {
                {
                    std::lock_guard lock(self->mutex_);
                    // Only the model that was warmed counts as warm.
                    if (self->context_ == context) self->didWarmUp_ = true;
                }
                if (done) done();
            }});
        self->generate(request);
    });
}

void MLXPredictor::prewarm(const PromptBuilder::Instructions& instructions, Delivery delivery, DoneHandler onDone) {
    MLXPredictor* const self = this;
    auto reportDone = [delivery, onDone] {
        if (onDone) delivery.post(onDone);
    };
    executor_.async([self, instructions, delivery, reportDone] {
        std::shared_ptr<ModelContext> context;
        PromptStyle style;
        PromptBuilder::Instructions adjusted = instructions;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->didWarmUp_ || !self->context_) return reportDone();
            context = self->context_;
            style = self->promptStyle_;
            adjusted.modelChoosesWordBoundary = self->configuration_.modelChoosesWordBoundary;
        }
        auto tokens = self->makePreparation(*context)->prewarmTokens(adjusted);
        const size_t floor = cacheReuseFloor(style);
        if (!tokens || tokens->size() < floor) return reportDone();
        self->worker_.submit(MLXWorker::Priority::background, [self, context, tokens, floor, delivery, reportDone] {
            if (delivery.isCancelled() || self->shuttingDown_) return reportDone();
            lm::BufferCache::shared().setLimit(bufferCacheLimitBytes);
            auto prepared = self->promptCache_->prepare(*tokens, context->modelId, floor, context->model);
            try {
                lm::GenerateParameters parameters;
                parameters.prefillStepSize = prefillStepSize;
                if (!prepared.toEvaluate.empty())
                    lm::TokenIterator(*context->model, *prepared.cache, prepared.toEvaluate, parameters);
            } catch (const std::exception&) {
                self->promptCache_->invalidate();
                return reportDone();
            }
            self->stats_.recordPrewarm(static_cast<int64_t>(prepared.toEvaluate.size()));
            debugLine("PREWARM: prefilled " + std::to_string(prepared.toEvaluate.size()) + " of " +
                      std::to_string(tokens->size()) + " prefix tokens\n");
            reportDone();
        });
    });
}

// --- Completion requests --------------------------------------------------------------------------

void MLXPredictor::complete(const TextContext& context, const PromptBuilder::Instructions& instructions,
                            Delivery delivery, AnswerHandler onAnswer) {
    completeStreaming(context, instructions, {}, std::move(delivery), std::move(onAnswer));
}

TextContext MLXPredictor::nearCaret(const TextContext& context, const PromptBuilder::Instructions& instructions) const {
    // The prompt's window must lie inside the kept end even after its cut to a sentence start.
    const auto used = static_cast<size_t>(promptBuilder_.charactersBeforeCaret(instructions));
    const size_t count = std::max(PrefixWindow::characters, 2 * (used + 1));
    const std::string_view kept = PrefixWindow::nearCaret(context.prefix(), count);
    if (PrefixWindow::isWhole(kept, context.prefix())) return context;
    return TextContext(std::string(kept) + context.suffix(), static_cast<int64_t>(text::utf16Length(kept)),
                       context.caretRect(), context.appBundleID(), context.websiteHost(), context.isSecure(),
                       context.isEditable(), context.fontSize(), context.fontName(), context.caretIsKnown(),
                       context.caretFromMarker(), context.fieldFrame(), context.fieldKind(),
                       context.isInsideWebContent());
}

void MLXPredictor::completeStreaming(const TextContext& context, const PromptBuilder::Instructions& instructions,
                                     PartialHandler onPartial, Delivery delivery, AnswerHandler onAnswer) {
    // Everything the runner does with the text reads only the end before the caret.
    auto request = std::make_shared<Request>(Request{
        nearCaret(context, instructions), instructions, std::move(onPartial),
        [this, delivery] { return delivery.isCancelled() || shuttingDown_.load(); },
        [delivery, onAnswer](std::optional<Suggestion> suggestion) {
            delivery.post([onAnswer, suggestion] { onAnswer(suggestion); });
        }});
    MLXPredictor* const self = this;
    executor_.async([self, request] { self->generate(request); });
}

void MLXPredictor::generate(std::shared_ptr<Request> request) {
    if (request->context.prefix().empty()) return request->finish(std::nullopt);
    {
        std::lock_guard lock(mutex_);
        if (grammarInterrupt_) grammarInterrupt_->cancel();
    }
    MLXPredictor* const self = this;
    ensureLoaded([self, request](std::shared_ptr<ModelContext> context, std::optional<std::string>) {
        if (!context || request->isCancelled()) return request->finish(std::nullopt);
        self->runGeneration(request, context);
    });
}

// --- Grammar slot ----------------------------------------------------------------------------------

const char* const MLXPredictor::proofreadingInstruction =
    "You are a precise proofreader. Correct only the grammar, spelling, and punctuation mistakes in the user's "
    "sentence. Preserve the original wording, meaning, and tone \u2014 do not rephrase, add, or remove ideas. "
    "Reply with ONLY the corrected sentence and nothing else. If it is already correct, reply with it unchanged.";

bool MLXPredictor::supportsTwoModels() {
    constexpr uint64_t twoModelMemoryBytes = 12ull << 30;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 &&
           static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) >= twoModelMemoryBytes;
}

MLXPredictor::GrammarSlotKind MLXPredictor::grammarSlot(std::string* separateId) const {
    if (!grammarEnabled_) return GrammarSlotKind::off;
    if (promptStyle_ == PromptStyle::rawContinuation) return GrammarSlotKind::unavailable;
    if (grammarPreferredModelId_ && *grammarPreferredModelId_ != activeModelId_ && supportsTwoModels()) {
        if (separateId) *separateId = *grammarPreferredModelId_;
        return GrammarSlotKind::separate;
    }
    return GrammarSlotKind::shared;
}

void MLXPredictor::releaseGrammarModel() {
    ++grammarLoadGeneration_;
    if (grammarLoad_) grammarLoad_->cancellation->cancel();
    grammarLoad_.reset();
    grammarContext_.reset();
    grammarLoadState_ = LoadState::idle();
    worker_.submit(MLXWorker::Priority::normal, [] { lm::BufferCache::shared().clear(); });
}

void MLXPredictor::configureGrammar(bool enabled, std::optional<std::string> preferredModelId, bool disableThinking) {
    {
        std::lock_guard lock(mutex_);
        if (!enabled) {
            grammarEnabled_ = false;
            grammarPreferredModelId_.reset();
            releaseGrammarModel();
            return;
        }
        if (grammarEnabled_ && grammarPreferredModelId_ == preferredModelId) return;
        grammarEnabled_ = true;
        grammarPreferredModelId_ = std::move(preferredModelId);
        grammarDisableThinking_ = disableThinking;
        releaseGrammarModel();
    }
    MLXPredictor* const self = this;
    executor_.async([self] { self->ensureGrammarLoaded([](auto, auto) {}); });
}

void MLXPredictor::preloadGrammar(std::function<void()> done) {
    MLXPredictor* const self = this;
    executor_.async([self, done = std::move(done)] {
        self->ensureGrammarLoaded([done](auto, auto) {
            if (done) done();
        });
    });
}

bool MLXPredictor::grammarUnavailableForActiveModel() const {
    std::lock_guard lock(mutex_);
    return grammarSlot() == GrammarSlotKind::unavailable;
}

MLXPredictor::LoadState MLXPredictor::grammarEffectiveLoadState() const {
    std::lock_guard lock(mutex_);
    return grammarSlot() == GrammarSlotKind::shared ? loadState_ : grammarLoadState_;
}

void MLXPredictor::ensureGrammarLoaded(ContextHandler handler) {
    std::unique_lock lock(mutex_);
    std::string id;
    switch (grammarSlot(&id)) {
    case GrammarSlotKind::off:
    case GrammarSlotKind::unavailable:
        lock.unlock();
        return handler(nullptr, std::nullopt);
    case GrammarSlotKind::shared:
        lock.unlock();
        return ensureLoaded(std::move(handler));
    case GrammarSlotKind::separate: break;
    }
    if (grammarContext_) {
        auto context = grammarContext_;
        lock.unlock();
        return handler(context, std::nullopt);
    }
    if (grammarLoad_) {
        grammarLoad_->waiters.push_back(std::move(handler));
        return;
    }
    auto load = std::make_shared<Load>();
    load->generation = grammarLoadGeneration_;
    load->grammar = true;
    load->waiters.push_back(std::move(handler));
    grammarLoad_ = load;
    grammarLoadState_ = LoadState::loading();
    const auto directory = configuration_.modelsDirectory;
    lock.unlock();

    startLoad(load, id, directory);
}

void MLXPredictor::correct(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                           Answer answer) {
    correct(sentence, language, std::move(answer), nullptr);
}

void MLXPredictor::correct(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                           Answer answer, CancellationToken cancellation) {
    MLXPredictor* const self = this;
    executor_.async([self, sentence, language, answer = std::move(answer), cancellation]() mutable {
        self->correctSentence(sentence, language, std::move(answer), std::move(cancellation));
    });
}

std::string MLXPredictor::languageLine(const std::optional<GrammarLanguage>& language) {
    if (!language) return {};
    const std::string& n = language->name;
    std::string line = " The sentence is written in " + n + ".";
    if (language->isRegional)
        line += " Keep " + n + " spelling and vocabulary exactly as they are: a word already spelled the " + n +
                " way is correct, and rewriting it into another variety's spelling is an error, not a correction.";
    if (language->ignoresMissingDiacritics)
        line += MissingDiacritics::promptInstruction(language->code, n).value_or("");
    return line;
}

std::optional<std::string> MLXPredictor::cleanCorrection(const std::string& output) {
    auto trimSpacesAndTabs = [](std::string s) {
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos) return std::string();
        size_t e = s.find_last_not_of(" \t");
        return s.substr(b, e - b + 1);
    };
    std::string text = CompletionCleaner::answerSoFar(output).value_or("");
    for (const auto& line : text::split(text, '\n')) {
        if (!line.empty()) {
            text = line;
            break;
        }
    }
    text = trimSpacesAndTabs(text);
    const std::string lower = text::lowercased(text);
    if ((text::startsWith(lower, "corrected") || text::startsWith(lower, "correction")) &&
        text.find(':') != std::string::npos)
        text = trimSpacesAndTabs(text.substr(text.find(':') + 1));
    auto gs = text::graphemes(text);
    if (gs.size() > 1) {
        const std::string& first = gs.front();
        const std::string& last = gs.back();
        if ((first == "\"" && last == "\"") || (first == "\u201C" && last == "\u201D") ||
            (first == "'" && last == "'"))
            text = text.substr(first.size(), text.size() - first.size() - last.size());
    }
    text = trimSpacesAndTabs(text);
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace corvel
