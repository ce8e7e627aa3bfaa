// Completion generation and sentence correction: the preparation on the runner's executor, and
// the jobs that run the model on the worker thread.
#include "CoreModel/ConfidenceThresholds.hpp"
#include "LanguageModel/BufferCache.hpp"
#include "LanguageModel/Generation.hpp"
#include "MLXPredictor/LogitProcessors.hpp"
#include "MLXPredictor/PromptCache.hpp"
#include "MLXPredictor/PromptPreparation.hpp"
#include "MLXPredictor/VocabularyIndexCache.hpp"
#include "MLXPredictorInternal.hpp"
#include "Prediction/CompletionCleaner.hpp"
#include "Prediction/MultiTokenHealingState.hpp"
#include "Support/Log.hpp"
#include "Prediction/WordLimit.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace corvel {
namespace {

// What one completion job hands back; all empty for a skipped or failed job.
struct Generated {
    std::string raw;
    std::string accepted;
    std::vector<float> probabilities; // only for the debug line
    std::vector<float> margins;
    // Why the job produced nothing, when it failed before the model could answer.
    std::string failure;
};

size_t wordCount(const std::string& text) {
    size_t count = 0;
    bool inWord = false;
    for (char c : text) {
        const bool separator = c == ' ' || c == '\n';
        if (!separator && !inWord) ++count;
        inWord = !separator;
    }
    return count;
}

size_t countOf(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

size_t sentenceMarks(const std::string& text) { return countOf(text, '.') + countOf(text, '!') + countOf(text, '?'); }

// The text as the debug lines show it: quoted, with special characters escaped.
std::string debugForm(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::string formatList(const std::vector<float>& values) {
    std::string out;
    char buffer[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%s%.2f", i ? " " : "", static_cast<double>(values[i]));
        out += buffer;
    }
    return out;
}

std::optional<float> positive(std::optional<float> value) {
    if (value && *value > 0) return value;
    return std::nullopt;
}

} // namespace

void debugLine(const std::string& line) {
    if (!debugEnabled()) return;
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void MLXPredictor::noteEmptyCompletion(std::optional<std::string> reason) {
    std::lock_guard lock(emptyReasonMutex_);
    emptyReason_ = std::move(reason);
}

std::optional<std::string> MLXPredictor::lastEmptyCompletionReason() const {
    std::lock_guard lock(emptyReasonMutex_);
    return emptyReason_;
}

std::shared_ptr<const PrefixIndex> MLXPredictor::vocabularyIndex(const ModelContext& context) {
    return vocabularyCache_->index(context.modelId, *context.vocabulary);
}

std::unique_ptr<PromptPreparation> MLXPredictor::makePreparation(const ModelContext& context) {
    PromptStyle style;
    bool disableThinking;
    PromptSettings settings;
    {
        std::lock_guard lock(mutex_);
        style = promptStyle_;
        disableThinking = disableThinking_;
        settings.healsPartialWords = configuration_.healsPartialWords;
        settings.modelChoosesWordBoundary = configuration_.modelChoosesWordBoundary;
        settings.offersInflections = configuration_.offersInflections;
        settings.suppressesBoundaryDigits = configuration_.suppressesBoundaryDigits;
        settings.boundaryRerankStrength = configuration_.boundaryRerankStrength;
        settings.wordTests = configuration_.wordTests;
    }
    return std::make_unique<PromptPreparation>(
        promptBuilder_, style, disableThinking, settings,
        PromptModel{context.modelId, *context.vocabulary, *context.inputProcessor, *vocabularyCache_});
}

void MLXPredictor::runGeneration(std::shared_ptr<Request> request, std::shared_ptr<ModelContext> context) {
    Configuration config;
    PromptStyle style;
    {
        std::lock_guard lock(mutex_);
        config = configuration_;
        style = promptStyle_;
    }
    // The job keys the prompt cache by the model it runs, never by the setting: a model change
    // may already have landed since this context was handed out.
    const std::string modelId = context->modelId;
    auto preparedPrompt = makePreparation(*context)->preparePrompt(request->context, request->instructions);
    if (!preparedPrompt || preparedPrompt->tokens.empty() || request->isCancelled()) {
        if (!request->isCancelled())
            noteEmptyCompletion("no prompt could be built for this text with the model's tokenizer and chat template");
        return request->finish(std::nullopt);
    }
    auto prepared = std::make_shared<const PreparedPrompt>(std::move(*preparedPrompt));
    const auto& instructions = request->instructions;

    lm::GenerateParameters parameters;
    parameters.maxTokens = instructions.maxWords
                               ? static_cast<int>(std::min<int64_t>(std::max<int64_t>(*instructions.maxWords * 4 + 8, 8), 160))
                               : config.maxTokens;
    parameters.temperature = config.temperature;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.repetitionPenalty = config.repetitionPenalty.value_or(style == PromptStyle::chat ? 1.15f : 1.05f);
    parameters.repetitionContextSize = style == PromptStyle::chat ? 40 : 20;
    parameters.prefillStepSize = prefillStepSize;

    const int64_t minimumTokens = prepared->firstTokenIsAReSpelling ? 2 : 1;
    const auto stopIds = PromptPreparation::stopTokenIds(context->config.eosTokenIds, *context->tokenizer);
    const size_t floor = cacheReuseFloor(style);

    // The cleaning step, for partial and final text alike.
    CompletionCleaner::CleanArguments base;
    base.prefix = request->context.prefix();
    base.language = instructions.language;
    base.isWord = config.wordTests.boundIsWord(instructions.language);
    if (!config.modelChoosesWordBoundary) {
        base.isFinishedWord = config.wordTests.boundIsFinishedWord(instructions.language);
        base.completeStem = config.wordTests.boundStemCompletion(instructions.language);
    }
    base.spansSentences = instructions.spansSentences;
    base.surroundingContext = instructions.surroundingContext;
    base.trustModelWordBoundary = config.modelChoosesWordBoundary;
    base.keepTerminalMark = true;
    base.mode = CompletionCleaner::modeForRequest(style == PromptStyle::rawContinuation);
    const auto maxWords = instructions.maxWords;
    auto cleanText = [base, maxWords](const std::string& text) {
        auto arguments = base;
        arguments.rawOutput = text;
        std::string cleaned = CompletionCleaner::clean(arguments);
        if (maxWords) cleaned = CompletionCleaner::limitWords(cleaned, static_cast<int>(*maxWords), base.language, true);
        return cleaned;
    };

    std::optional<float> threshold;
    if (instructions.confidenceThreshold) {
        threshold = positive(instructions.confidenceThreshold);
    } else {
        threshold = config.confidenceThreshold;
    }
    if (style == PromptStyle::rawContinuation && prepared->isMidWordHealing && threshold)
        threshold = std::min(*threshold, 0.3f);

    std::optional<float> margin;
    if (prepared->isRawWordBoundary) {
        std::optional<float> fromEnvironment = decimalValue(processEnvironment()("CORVEL_BOUNDARY_MARGIN"));
        margin = fromEnvironment ? positive(fromEnvironment) : positive(config.boundaryConfidenceMargin);
    }
    const bool recordsConfidence = threshold.has_value() || margin.has_value();
    const bool debug = debugEnabled();
    const int maxCharacters = config.maxCharacters;
    const float ambiguityGap = config.boundaryRerankAmbiguityGap;

    stats_.recordSubmitted();
    MLXPredictor* const self = this;
    worker_.submit(MLXWorker::Priority::interactive, [=] {
        Generated generated;
        auto finish = [&] {
            self->executor_.async([self, request, cleanText, generated, debug] {
                if (!generated.failure.empty() && !request->isCancelled()) self->noteEmptyCompletion(generated.failure);
                self->finishGeneration(request, cleanText, generated.accepted, generated.raw, generated.probabilities,
                                       generated.margins, debug, generated.failure.empty());
            });
        };
        if (request->isCancelled()) {
            self->stats_.recordCancelledInQueue();
            return finish();
        }
        lm::BufferCache::shared().setLimit(bufferCacheLimitBytes);

        std::vector<int> tokenEnds;
        auto recorder = std::make_shared<ConfidenceRecorder>(margin.has_value());
        std::shared_ptr<MultiTokenHealingState> healingState;
        if (prepared->multiTokenHealingText && prepared->multiTokenHealingIndex)
            healingState = std::make_shared<MultiTokenHealingState>(*prepared->multiTokenHealingText,
                                                                    prepared->multiTokenHealingIndex);

        auto cache = self->promptCache_->prepare(prepared->tokens, modelId, floor, context->model);

        std::shared_ptr<lm::LogitProcessor> chain;
        if (!prepared->boundaryBoosts.empty())
            chain = std::make_shared<BoundaryRerankProcessor>(prepared->boundaryBoosts, ambiguityGap, chain);
        if (recordsConfidence) chain = std::make_shared<ConfidenceProbe>(recorder, chain);
        auto healing = std::make_shared<HealingLogitProcessor>(prepared->allowedFirstTokens, stopIds, minimumTokens,
                                                               healingState, chain);
        std::vector<std::shared_ptr<lm::LogitProcessor>> processors;
        if (healing->isActive() || recordsConfidence) {
            processors.push_back(healing);
        } else if (chain) {
            processors.push_back(chain);
        }

        std::optional<lm::TokenIterator> iterator;
        try {
            // The processors see the whole prompt, however much of it the cache already held.
            iterator.emplace(*context->model, *cache.cache, cache.toEvaluate, parameters, processors, std::nullopt,
                             prepared->tokens);
        } catch (const std::exception& e) {
            clog(std::string("model: no suggestion (") + e.what() + ")");
            generated.failure = std::string("the model refused the prompt (") + e.what() + ")";
            self->promptCache_->invalidate();
            return finish();
        }
        debugLine([&] {
            char line[96];
            std::snprintf(line, sizeof line, "PREFILL: %zu of %zu tokens in %.0f ms\n", cache.toEvaluate.size(),
                          prepared->tokens.size(), iterator->prefillTime().count() * 1000.0);
            return std::string(line);
        }());

        auto gate = [&](const std::string& text) {
            if (!recordsConfidence) return text;
            const int64_t ignored =
                std::max<int64_t>(prepared->confidenceIgnoredTokens, healingState ? healingState->forcedTokenCount() : 0);
            const auto probabilities = recorder->probabilities();
            const auto margins = recorder->margins();
            return ConfidenceGate::acceptedPrefix(text, tokenEnds, probabilities, margins, static_cast<int>(ignored),
                                                  threshold.value_or(0.0f), margin);
        };

        std::string decoded;
        size_t reportedSpaces = 0;
        size_t reportedLength = 0;
        std::vector<int32_t> stopIds32(stopIds.begin(), stopIds.end());
        try {
            lm::generate(
                *iterator, stopIds32,
                [&](std::span<const int32_t> tokens) {
                    if (request->isCancelled()) return lm::GenerateAction::stop;
                    decoded = context->tokenizer->decode(tokens, /*skipSpecialTokens=*/true);
                    const size_t decodedCharacters = text::graphemeCount(decoded);
                    tokenEnds.push_back(static_cast<int>(decodedCharacters));
                    auto answer = CompletionCleaner::answerSoFar(decoded);
                    if (!answer) {
                        const bool tooLong = decodedCharacters > static_cast<size_t>(6 * maxCharacters);
                        return tooLong ? lm::GenerateAction::stop : lm::GenerateAction::proceed;
                    }
                    if (request->onPartial) {
                        const size_t spaces = countOf(*answer, ' ');
                        if (spaces > reportedSpaces) {
                            reportedSpaces = spaces;
                            std::string candidate = cleanText(gate(decoded));
                            if (!answer->empty() && text::isLetter(text::toScalars(*answer).back())) {
                                size_t lastSpace = candidate.rfind(' ');
                                candidate = lastSpace == std::string::npos ? "" : candidate.substr(0, lastSpace);
                            }
                            const size_t length = text::graphemeCount(candidate);
                            const std::string trimmedCandidate = [&] {
                                size_t b = candidate.find_first_not_of(" \t");
                                return b == std::string::npos ? std::string() : candidate.substr(b);
                            }();
                            if (length > reportedLength && !trimmedCandidate.empty()) {
                                reportedLength = length;
                                request->onPartial(candidate);
                            }
                        }
                    }
                    if (answer->find('\n') != std::string::npos) return lm::GenerateAction::stop;
                    const size_t marks = sentenceMarks(*answer);
                    if (instructions.spansSentences ? marks > 1 : marks > 0) return lm::GenerateAction::stop;
                    if (text::graphemeCount(*answer) > static_cast<size_t>(maxCharacters)) return lm::GenerateAction::stop;
                    if (maxWords && wordCount(*answer) > static_cast<size_t>(*maxWords + 1))
                        return lm::GenerateAction::stop;
                    return lm::GenerateAction::proceed;
                },
                [&] { return request->isCancelled(); });
        } catch (const std::exception& e) {
            generated.failure = std::string("the model failed while it answered (") + e.what() + ")";
            self->promptCache_->invalidate();
            return finish();
        }
        self->stats_.recordGeneration(static_cast<int64_t>(cache.toEvaluate.size()),
                                      static_cast<int64_t>(tokenEnds.size()));
        generated.raw = decoded;
        if (recordsConfidence) {
            generated.accepted = gate(decoded);
            if (debug) {
                generated.probabilities = recorder->probabilities();
                generated.margins = recorder->margins();
            }
        } else {
            generated.accepted = decoded;
        }
        finish();
    });
}

void MLXPredictor::finishGeneration(std::shared_ptr<Request> request,
                                    const std::function<std::string(const std::string&)>& cleanText,
                                    const std::string& accepted, const std::string& raw,
                                    const std::vector<float>& probabilities, const std::vector<float>& margins,
                                    bool debug, bool answered) {
    if (request->isCancelled()) return request->finish(std::nullopt);
    const std::string cleaned = accepted.empty() ? std::string() : cleanText(accepted);
    if (debug) {
        std::string line = "RAW=" + debugForm(accepted) + " CLEANED=" + debugForm(cleaned);
        if (raw != accepted) line += " GATED_FROM=" + debugForm(raw);
        if (!probabilities.empty()) line += " P=[" + formatList(probabilities) + "]";
        if (!margins.empty()) line += " M=[" + formatList(margins) + "]";
        debugLine(line + "\n");
    }
    if (cleaned.empty()) {
        if (answered)
            noteEmptyCompletion(raw.empty()        ? "the model ended its answer at once, without any text"
                                : accepted.empty() ? "none of the model's answer was confident enough to show"
                                                   : "nothing of the model's answer was left to show after its "
                                                     "cleanup (it repeated the text, or did not continue it)");
        return request->finish(std::nullopt);
    }
    noteEmptyCompletion(std::nullopt);
    stats_.recordSuggestion();
    request->finish(Suggestion(cleaned));
}

// --- Sentence correction ----------------------------------------------------------------------

void MLXPredictor::correctSentence(std::string sentence, std::optional<GrammarLanguage> language, Answer answer,
                                   CancellationToken cancellation) {
    const std::string trimmed = text::trimmed(sentence);
    const size_t characters = text::graphemeCount(trimmed);
    if (characters < 3 || (cancellation && cancellation->isCancelled())) return answer(std::nullopt);

    // F: set by a completion request (through grammarInterrupt_) or by the runner going away.
    // J: set by the caller. Either stops the correction and answers nothing.
    auto interrupt = std::make_shared<CancelFlag>();
    if (shuttingDown_) interrupt->cancel();
    auto stopped = [interrupt, cancellation] {
        return interrupt->isCancelled() || (cancellation && cancellation->isCancelled());
    };
    {
        std::lock_guard lock(mutex_);
        grammarInterrupt_ = interrupt;
    }
    MLXPredictor* const self = this;
    // Every way out clears the interrupt flag unless a newer correction replaced it.
    auto reply = [self, interrupt, answer](std::optional<std::string> result) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->grammarInterrupt_ == interrupt) self->grammarInterrupt_.reset();
        }
        answer(std::move(result));
    };

    ensureGrammarLoaded([self, trimmed, characters, language, interrupt, stopped, reply](std::shared_ptr<ModelContext> context,
                                                                               std::optional<std::string>) {
        if (!context || stopped()) return reply(std::nullopt);
        bool thinkingDisabled;
        {
            std::lock_guard lock(self->mutex_);
            thinkingDisabled =
                self->grammarSlot() == GrammarSlotKind::shared ? self->disableThinking_ : self->grammarDisableThinking_;
        }
        auto input = context->inputProcessor->process(
            {{"system", std::string(proofreadingInstruction) + languageLine(language)}, {"user", trimmed}},
            thinkingDisabled);
        if (!input || input->empty() || stopped()) return reply(std::nullopt);

        lm::GenerateParameters parameters;
        parameters.maxTokens = static_cast<int>(std::min<size_t>(characters / 3, 184) + 16);
        parameters.temperature = 0.1f;
        parameters.topP = 1.0f;
        parameters.prefillStepSize = prefillStepSize;
        const auto stopIds = PromptPreparation::stopTokenIds(context->config.eosTokenIds, *context->tokenizer);

        self->worker_.submit(MLXWorker::Priority::normal, [context, input, parameters, stopIds, stopped, reply] {
            if (stopped()) return reply(std::nullopt);
            lm::BufferCache::shared().setLimit(bufferCacheLimitBytes);
            std::string output;
            lm::GenerationResult result;
            try {
                auto cache = context->model->newCache();
                lm::TokenIterator iterator(*context->model, cache, *input, parameters);
                std::vector<int32_t> stop(stopIds.begin(), stopIds.end());
                result = lm::generate(
                    iterator, stop,
                    [&](std::span<const int32_t> tokens) {
                        if (stopped()) return lm::GenerateAction::stop;
                        output = context->tokenizer->decode(tokens, /*skipSpecialTokens=*/true);
                        auto answer = CompletionCleaner::answerSoFar(output);
                        return answer && answer->find('\n') != std::string::npos ? lm::GenerateAction::stop
                                                                                 : lm::GenerateAction::proceed;
                    },
                    [&] { return stopped(); });
            } catch (const std::exception& e) {
                clog(std::string("grammar: no correction (") + e.what() + ")");
                return reply(std::nullopt);
            }
            if (stopped()) return reply(std::nullopt);
            // A sentence cut off by the token budget is not a corrected sentence.
            if (result.stopReason == lm::GenerationResult::StopReason::maxTokens) return reply(std::nullopt);
            reply(cleanCorrection(output));
        });
    });
}

} // namespace corvel
