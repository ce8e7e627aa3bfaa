// The model options every evaluation mode reads, and the completion modes: one completion
// ("--complete"), a completion per line of a file ("--sweep") and the keystroke replay ("--type").
#include "DeveloperModes/DeveloperModes.hpp"

#include "ModelManager/ModelCatalog.hpp"
#include "Personalization/Personalizer.hpp"
#include "Personalization/PromptInputs.hpp"
#include "Prediction/ListContext.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace corvel {

namespace {

constexpr int64_t defaultPrefixBudget = 1200;
constexpr int64_t maxBoundarySkip = 200;
constexpr float defaultTemperature = 0.1f;

// "Loading …" notes name the model; a load that failed is said so, with the runner's reason.
bool reportLoadFailure(MLXPredictor& runner, const std::string& modelId, ModeStreams& streams) {
    const auto state = runner.loadState();
    if (state.kind != MLXPredictor::LoadState::Kind::failed) return false;
    streams.err << "The model " << modelId << " could not be loaded: " << state.message << "\n";
    streams.err.flush();
    return true;
}

std::optional<std::string> readUtf8File(const std::string& path) {
    try {
        std::string bytes = readFile(path);
        if (!text::isValidUtf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void applyLength(PromptBuilder::Instructions& in, CompletionLength length, bool spans) {
    in.maxWords = maxWords(length);
    in.lengthHint = std::string(hint(length));
    in.spansSentences = spans;
}

} // namespace

// --- Model options -------------------------------------------------------------------------------

std::optional<float> confidenceArgument(const CommandLine& commandLine) {
    auto value = commandLine.decimalNumber("--confidence");
    if (!value || std::isnan(*value) || *value <= 0) return std::nullopt;
    return value;
}

std::string modelIdArgument(const CommandLine& commandLine) {
    return commandLine.valueOr("--model", ModelCatalog::defaultModelId);
}

std::optional<CompletionLength> lengthArgument(const CommandLine& commandLine) {
    auto value = commandLine.value("--length");
    return value ? completionLengthFromString(*value) : std::nullopt;
}

PromptStyle promptStyleArgument(const CommandLine& commandLine, const std::string& modelId,
                                std::optional<CompletionLength> length,
                                const EnvironmentLookup& environment) {
    if (auto value = commandLine.value("--style"))
        if (auto style = promptStyleFromString(*value)) return *style;
    return ModelCatalog::promptStyle(modelId, std::nullopt, length, environment);
}

MLXPredictor::Configuration runnerConfiguration(RunnerMode mode, const CommandLine& commandLine,
                                                const std::string& modelId, PromptStyle style,
                                                const WordTests& wordTests,
                                                const std::filesystem::path& modelsDirectory) {
    const bool tuned = mode == RunnerMode::sweep || mode == RunnerMode::accuracy;
    MLXPredictor::Configuration c;
    c.modelId = modelId;
    c.maxTokens = 48;
    // "nan", "inf" or a negative value is no sampling setting: the defaults stand (a penalty
    // must also be above zero).
    auto usable = [&](std::string_view flag, bool zeroAllowed) -> std::optional<float> {
        auto value = tuned ? commandLine.decimalNumber(flag) : std::nullopt;
        if (!value || !std::isfinite(*value) || *value < 0 || (*value == 0 && !zeroAllowed)) return std::nullopt;
        return value;
    };
    c.temperature = usable("--temperature", true).value_or(defaultTemperature);
    c.repetitionPenalty = usable("--penalty", false);
    c.maxCharacters = 200;
    switch (mode) {
    case RunnerMode::complete:
    case RunnerMode::accuracy:
        c.confidenceThreshold = confidenceArgument(commandLine);
        break;
    case RunnerMode::sweep:
    case RunnerMode::type:
        c.confidenceThreshold = 0.0f;
        break;
    }
    c.boundaryConfidenceMargin = std::nullopt;
    c.boundaryRerankStrength = 0.35f;
    c.boundaryRerankAmbiguityGap = 1.0f;
    c.disableThinking = ModelCatalog::isReasoning(modelId);
    c.promptStyle = style;
    c.healsPartialWords = !commandLine.has("--no-heal");
    c.modelChoosesWordBoundary = mode == RunnerMode::accuracy || commandLine.has("--model-word-boundary");
    c.offersInflections = (mode == RunnerMode::complete || mode == RunnerMode::accuracy)
                              ? !commandLine.has("--no-inflect")
                              : true;
    c.wordTests = wordTests;
    c.modelsDirectory = modelsDirectory;
    c.suppressesBoundaryDigits = true;
    return c;
}

// --- "--complete" --------------------------------------------------------------------------------

int runCompleteMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment) {
    const std::string text = commandLine.valueOr("--complete", "Thanks for your");
    const std::string modelId = modelIdArgument(commandLine);
    const auto length = lengthArgument(commandLine);
    const PromptStyle style = promptStyleArgument(commandLine, modelId, length);
    auto spelling = environment.spelling();
    const auto configuration =
        runnerConfiguration(RunnerMode::complete, commandLine, modelId, style,
                            spelling->validator().wordTests(), environment.resolvedModelsDirectory());

    PromptBuilder::Instructions in = PromptBuilder::Instructions::none;
    if (auto language = spelling->detectLanguage(text)) {
        in.language = language;
        if (auto variant = commandLine.value("--variant"))
            spelling->languages().setChosenVariants({{*language, *variant}});
        in.languageName = spelling->promptLanguageName(language);
        in.languageIsRegional = spelling->languageIsRegional(language);
    }
    in.continuesList = commandLine.has("--no-list") ? false : ListContext::continuesList(text);
    if (auto global = commandLine.value("--instructions")) in.global = global;
    if (length) applyLength(in, *length, spansSentences(*length));
    if (auto candidates = commandLine.value("--candidates")) {
        for (const auto& piece : text::split(*candidates, ',')) {
            size_t a = 0, b = piece.size();
            while (a < b && (piece[a] == ' ' || piece[a] == '\t'))
                ++a;
            while (b > a && (piece[b - 1] == ' ' || piece[b - 1] == '\t'))
                --b;
            if (b > a) in.midWordCandidates.push_back(piece.substr(a, b - a));
        }
    }
    if (auto learn = commandLine.value("--learn")) {
        // A store of this run's own, in memory only: nothing is read from or written to the
        // user's personalization file.
        Personalizer personalizer(std::nullopt, Personalizer::Config::standard(),
                                  spelling->detector().settled());
        personalizer.record(*learn, in.language, std::nullopt, std::nullopt,
                            Personalizer::Origin::unattributed);
        PromptBuilder::Instructions learned = PromptBuilder::Instructions::none;
        learned.global = in.global;
        learned.language = in.language;
        learned.languageName = in.languageName;
        learned.languageIsRegional = in.languageIsRegional;
        personalizationPrompt::fill(learned, personalizer, proseContextAtEnd(text), in.language, true, false);
        in = learned;
    }

    // Declared before the runner, so the runner and its threads are gone before the queue
    // they post their answers to.
    RunnerWaiter waiter;
    auto runner = std::make_shared<MLXPredictor>(
        configuration, PromptBuilder(defaultPrefixBudget, maxBoundarySkip), environment.loader);
    streams.err << "Loading model\u2026\n";
    streams.err.flush();
    auto suggestion = waiter.complete(*runner, proseContextAtEnd(text), in);
    if (!suggestion) {
        if (reportLoadFailure(*runner, modelId, streams)) {
            streams.out << "No completion produced: the model could not be loaded.\n";
        } else if (auto reason = runner->lastEmptyCompletionReason()) {
            streams.out << "No completion produced: the model loaded, but " << *reason << ".\n";
        } else {
            streams.out << "No completion produced: the model loaded, but gave no suggestion for this text.\n";
        }
        streams.out.flush();
        return 1;
    }
    streams.out << "MODEL:      " << modelId << "  [" << toString(runner->promptStyle())
                << (configuration.healsPartialWords ? ", healed" : "") << "]\n";
    streams.out << "PREFIX:     " << text << "\n";
    streams.out << "COMPLETION: " << suggestion->text() << "\n";
    streams.out.flush();
    return 0;
}

// --- "--sweep" -----------------------------------------------------------------------------------

std::vector<std::string> sweepLines(std::string_view text) {
    std::vector<std::string> lines;
    for (const auto& piece : text::split(text, '\n')) {
        if (piece.empty()) continue;
        std::string line = withoutCarriageReturns(piece);
        if (trimmedSpacesAndTabs(line).empty() || line.front() == '#') continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

namespace {

// When the first partial result of one line arrived; marked from the runner's thread.
class FirstPartialClock {
  public:
    void mark(double now) {
        std::lock_guard lock(lock_);
        if (!at_) at_ = now;
    }
    std::optional<int64_t> millisecondsSince(double start) {
        std::lock_guard lock(lock_);
        if (!at_) return std::nullopt;
        return elapsedMilliseconds(start, *at_);
    }

  private:
    std::mutex lock_;
    std::optional<double> at_;
};

} // namespace

int runSweepMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment) {
    auto path = commandLine.value("--sweep");
    auto contents = path ? readUtf8File(*path) : std::nullopt;
    if (!contents) {
        streams.err << sweepUsage;
        streams.err.flush();
        return 2;
    }
    const auto lines = sweepLines(*contents);
    const bool latency = commandLine.has("--latency");
    const int64_t passes = std::max<int64_t>(1, commandLine.wholeNumber("--repeat").value_or(1));
    const std::string modelId = modelIdArgument(commandLine);
    const CompletionLength length = lengthArgument(commandLine).value_or(CompletionLength::medium);
    const PromptStyle style = promptStyleArgument(commandLine, modelId, length);
    const auto budget = commandLine.wholeNumber("--budget");
    auto spelling = environment.spelling();
    const auto configuration =
        runnerConfiguration(RunnerMode::sweep, commandLine, modelId, style, spelling->validator().wordTests(),
                            environment.resolvedModelsDirectory());

    // Declared before the runner, so the runner and its threads are gone before the queue
    // they post their answers to.
    RunnerWaiter waiter;
    // A negative budget keeps no text before the caret, as the prompt builder counts it.
    auto runner = std::make_shared<MLXPredictor>(
        configuration, PromptBuilder(budget.value_or(defaultPrefixBudget), maxBoundarySkip),
        environment.loader);
    streams.err << "Loading " << modelId << "\u2026 " << lines.size() << " fixtures \u00d7 " << passes
                << ", budget " << (budget ? std::to_string(*budget) : std::string("1200"))
                << ", temp=" << shortestDecimal(configuration.temperature) << " penalty="
                << (configuration.repetitionPenalty ? shortestDecimal(*configuration.repetitionPenalty)
                                                    : std::string("default"))
                << "\n";
    streams.err.flush();
    if (lines.empty()) return 0;

    ProgressLine progress(streams, static_cast<int64_t>(lines.size()) * passes, 1, 25, "sweep");
    int64_t done = 0;
    for (int64_t pass = 1; pass <= passes; ++pass) {
        for (const auto& line : lines) {
            PromptBuilder::Instructions in = PromptBuilder::Instructions::none;
            applyLength(in, length, commandLine.has("--no-span") ? false : spansSentences(length));
            if (auto language = spelling->detectLanguage(line)) {
                in.language = language;
                in.languageName = spelling->promptLanguageName(language);
                in.languageIsRegional = spelling->languageIsRegional(language);
            }
            const double start = streams.now();
            FirstPartialClock clock;
            std::optional<Suggestion> suggestion;
            if (latency) {
                auto now = streams.now;
                suggestion = waiter.complete(*runner, proseContextAtEnd(line), in,
                                             [&clock, now](const std::string&) { clock.mark(now()); });
            } else {
                suggestion = waiter.complete(*runner, proseContextAtEnd(line), in);
            }
            const int64_t elapsed = elapsedMilliseconds(start, streams.now());
            if (done == 0 && !suggestion && reportLoadFailure(*runner, modelId, streams)) {
                progress.finish();
                return 1;
            }
            streams.out << pass << '\t' << elapsed << '\t';
            if (latency) {
                auto first = clock.millisecondsSince(start);
                streams.out << (first ? std::to_string(*first) : std::string("-")) << '\t';
            }
            streams.out << line << '\t' << (suggestion ? suggestion->text() : std::string()) << '\n';
            streams.out.flush();
            progress.update(++done);
        }
    }
    progress.finish();
    return 0;
}

// --- "--type" ------------------------------------------------------------------------------------

std::string generationStatsText(const GenerationStatsSnapshot& s) {
    char perSuggestion[32];
    std::snprintf(perSuggestion, sizeof perSuggestion, "%.1f", s.tokensPerSuggestion());
    return "\n\u2500\u2500 generation stats \u2500\u2500\nsubmitted=" + std::to_string(s.submitted) +
           " cancelledInQueue=" + std::to_string(s.cancelledInQueue) +
           " suggestions=" + std::to_string(s.suggestions) +
           "\nprefillTokens=" + std::to_string(s.prefillTokens) +
           " decodeTokens=" + std::to_string(s.decodeTokens) +
           " evaluated=" + std::to_string(s.prefillTokens + s.decodeTokens) +
           " perSuggestion=" + perSuggestion + "\nprewarms=" + std::to_string(s.prewarms) +
           " prewarmTokens=" + std::to_string(s.prewarmTokens) + "\n";
}

namespace {

// The last `n` characters of `text`, left-aligned in `width` columns.
std::string paddedTail(const std::string& text, size_t width) {
    const size_t count = text::graphemeCount(text);
    std::string tail = count > width ? text::dropGraphemes(text, count - width) : text;
    const size_t shown = std::min(count, width);
    return tail + std::string(width - shown, ' ');
}

} // namespace

int runTypeMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment) {
    const std::string text = commandLine.valueOr("--type", "Thanks for your help with the report");
    const int64_t keystrokes = commandLine.wholeNumber("--keystrokes").value_or(8);
    const auto interval = commandLine.wholeNumber("--interval");
    const int64_t debounce = commandLine.wholeNumber("--debounce").value_or(0);
    const auto n = static_cast<int64_t>(text::graphemeCount(text));
    if (n < 1 || keystrokes < 0 || (interval && *interval < 0)) {
        streams.err
            << "usage: Velmarin --type <text> [--keystrokes N] [--interval ms] [--debounce ms]: the text "
               "needs a character, the keystrokes and the interval may not be negative\n";
        streams.err.flush();
        return 2;
    }
    const std::string modelId = modelIdArgument(commandLine);
    const auto length = lengthArgument(commandLine);
    const PromptStyle style = promptStyleArgument(commandLine, modelId, std::nullopt);
    auto spelling = environment.spelling();
    const auto configuration =
        runnerConfiguration(RunnerMode::type, commandLine, modelId, style, spelling->validator().wordTests(),
                            environment.resolvedModelsDirectory());
    PromptBuilder::Instructions in = PromptBuilder::Instructions::none;
    if (length) applyLength(in, *length, spansSentences(*length));
    in.surroundingContext = commandLine.value("--context");

    // Declared before the runner, so the runner and its threads are gone before the queue
    // they post their answers to.
    RunnerWaiter waiter;
    auto runner = std::make_shared<MLXPredictor>(
        configuration, PromptBuilder(defaultPrefixBudget, maxBoundarySkip), environment.loader);
    streams.err << "Loading model\u2026\n";
    streams.err.flush();
    waiter.preload(*runner);
    if (reportLoadFailure(*runner, modelId, streams)) return 1;
    runner->resetGenerationStats();
    if (commandLine.has("--prewarm")) waiter.prewarm(*runner, in);

    const int64_t s = std::max<int64_t>(1, n - keystrokes);
    const int64_t count = n - s + 1;
    if (!interval) {
        ProgressLine progress(streams, count, 1, 25, "replay");
        for (int64_t k = s; k <= n; ++k) {
            const std::string prefix = text::prefixGraphemes(text, static_cast<size_t>(k));
            const double start = streams.now();
            auto suggestion = waiter.complete(*runner, proseContextAtEnd(prefix), in);
            const int64_t ms = elapsedMilliseconds(start, streams.now());
            char head[32];
            std::snprintf(head, sizeof head, "%4lld ms  \u2026", static_cast<long long>(ms));
            progress.finish();
            streams.out << head << paddedTail(prefix, 24) << " \u2192 "
                        << (suggestion ? suggestion->text() : std::string("<none>")) << "\n";
            streams.out.flush();
            progress.update(k - s + 1);
        }
        progress.finish();
    } else {
        streams.err << "Concurrent replay: interval=" << *interval << "ms debounce=" << debounce
                    << "ms keystrokes=" << count << "\n";
        streams.err.flush();
        auto& queue = waiter.queue();
        CancellationToken previous;
        bool lastAnswered = false;
        for (int64_t k = s; k <= n; ++k) {
            const double at = static_cast<double>((k - s) * *interval) / 1000.0;
            const bool isLast = k == n;
            const std::string prefix = text::prefixGraphemes(text, static_cast<size_t>(k));
            queue.postAfter(at, [&, prefix, isLast] {
                if (previous) previous->cancel();
                auto token = makeCancellationToken();
                previous = token;
                auto ask = [&, prefix, token, isLast] {
                    if (token->isCancelled()) return;
                    runner->complete(proseContextAtEnd(prefix), in, Delivery(queue, token),
                                     [&, isLast](std::optional<Suggestion>) {
                                         if (!isLast) return;
                                         lastAnswered = true;
                                         queue.stop();
                                     });
                };
                if (debounce > 0)
                    queue.postAfter(static_cast<double>(debounce) / 1000.0, ask);
                else
                    ask();
            });
        }
        while (!lastAnswered)
            queue.run();
    }
    streams.err << generationStatsText(runner->generationStatsSnapshot());
    streams.err.flush();
    return 0;
}

} // namespace corvel
