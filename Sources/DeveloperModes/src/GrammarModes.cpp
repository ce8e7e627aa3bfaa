// The grammar developer modes. They run as the mode's own task: waiting here for the proofreader
// blocks only the thread the process entry gave the mode, never an event loop.
#include "DeveloperModes/GrammarModes.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "DeveloperModes/ModeSupport.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Grammar/GrammarAccuracy.hpp"
#include "Grammar/GrammarTypes.hpp"
#include "Grammar/SentenceSegmenter.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Support/CorvelPaths.hpp"
#include "Support/Files.hpp"
#include "Support/Log.hpp"
#include "Support/MainQueue.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>

namespace corvel::GrammarModes {

namespace {

constexpr const char* accuracyUsage =
    "usage: Velmarin --grammar-accuracy <fixtures> [--model id] [--grammar-model id] [--language pl] "
    "[--variant en_GB] [--repeat N]\n";
constexpr const char* noAnswerMessage =
    "The proofreader gave no answer: proofreading needs a chat-style model (one whose tokenizer has a chat "
    "template) that loads. Choose one with --model or --grammar-model.\n";

std::optional<std::vector<GrammarEdit>> checkSentenceNow(const GrammarChecker& checker,
                                                         const std::string& sentence,
                                                         const std::optional<GrammarLanguage>& language) {
    std::promise<std::optional<std::vector<GrammarEdit>>> promise;
    auto future = promise.get_future();
    checker.checkSentence(sentence, language, [&promise](std::optional<std::vector<GrammarEdit>> edits) {
        promise.set_value(std::move(edits));
    });
    return future.get();
}

std::optional<std::string> readUtf8File(const std::string& path) {
    std::string contents;
    try {
        contents = readFile(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!text::isValidUtf8(contents)) return std::nullopt;
    return contents;
}

std::string proofreaderLabel(const GrammarModeOptions& o) {
    return o.grammarModelId ? *o.grammarModelId : o.modelId + " (shared with autocomplete)";
}

GrammarChecker makeChecker(const GrammarProofreader& p, const GrammarModeEnvironment& env) {
    return GrammarChecker(p.corrector, GrammarChecker::defaultMaxRewriteRatio,
                          GrammarChecker::defaultMaxLengthRatio, env.isWord);
}

std::string formatTiming(double seconds, size_t sentences) {
    char line[96];
    std::snprintf(line, sizeof line, "%.1fs total, %.0f ms/sentence", seconds,
                  sentences ? seconds * 1000 / static_cast<double>(sentences) : 0.0);
    return line;
}

// Passes loads through and notes the models that came without a chat template: those would be
// prompted as raw text, which is no proofreading prompt at all.
class ChatTemplateCheckingLoader final : public ModelLoader {
  public:
    explicit ChatTemplateCheckingLoader(std::shared_ptr<ModelLoader> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ModelContext> load(const std::string& modelId,
                                       const std::optional<std::filesystem::path>& modelsDirectory,
                                       const Progress& progress,
                                       const std::shared_ptr<CancellationFlag>& cancellation) override {
        auto context = inner_->load(modelId, modelsDirectory, progress, cancellation);
        if (context && (!context->tokenizer || !context->tokenizer->chatTemplate())) {
            std::lock_guard lock(mutex_);
            withoutTemplate_.push_back(modelId);
        }
        return context;
    }
    std::vector<std::string> withoutTemplate() const {
        std::lock_guard lock(mutex_);
        return withoutTemplate_;
    }

  private:
    std::shared_ptr<ModelLoader> inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> withoutTemplate_;
};

} // namespace

std::string debugQuoted(const std::string& s) {
    return quotedForm(s);
}

std::optional<GrammarLanguage> language(const GrammarModeOptions& options) {
    if (!options.language || options.language->empty()) return std::nullopt;
    const std::string& code = *options.language;
    // The spelling variant picks the dictionary, whose regional name (British English, ...) the
    // prompt then uses.
    const std::string identifier = options.variant ? *options.variant : code;
    if (auto regional = WritingLanguages::regionalName(identifier))
        return GrammarLanguage{code, *regional, true, false};
    const std::string english = WritingLanguages::displayName(code);
    if (english.empty() || english == code) return std::nullopt;
    return GrammarLanguage{code, english, false, false};
}

GrammarProofreader modelProofreader(const GrammarModeOptions& options,
                                    std::optional<std::filesystem::path> modelsDirectory,
                                    std::shared_ptr<ModelLoader> loader) {
    MLXPredictor::Configuration configuration;
    configuration.modelId = options.modelId;
    configuration.disableThinking = ModelCatalog::isReasoning(options.modelId);
    // The raw-continuation style cannot proofread at all; the chat style is what correction
    // prompts are written in.
    configuration.promptStyle = PromptStyle::chat;
    configuration.modelsDirectory = modelsDirectory ? *modelsDirectory : CorvelPaths::modelsDirectory();
    if (!loader) loader = std::make_shared<DownloadingModelLoader>();
    auto checking = std::make_shared<ChatTemplateCheckingLoader>(loader);
    auto runner =
        std::make_shared<MLXPredictor>(configuration, MLXPredictor::defaultPromptBuilder(), checking);
    runner->configureGrammar(true, options.grammarModelId,
                             options.grammarModelId ? ModelCatalog::isReasoning(*options.grammarModelId)
                                                    : false);
    std::promise<void> loaded;
    auto done = loaded.get_future();
    runner->preloadGrammar([&loaded] { loaded.set_value(); });
    done.wait();

    GrammarProofreader out;
    out.supportsTwoModels = MLXPredictor::supportsTwoModels();
    if (runner->grammarUnavailableForActiveModel()) {
        out.unavailable = "Proofreading is unavailable with this model's prompt style.";
        return out;
    }
    const auto state = runner->grammarEffectiveLoadState();
    if (state.kind == MLXPredictor::LoadState::Kind::failed) {
        out.unavailable = "The proofreading model could not be loaded: " + state.message;
        return out;
    }
    if (auto plain = checking->withoutTemplate(); !plain.empty()) {
        out.unavailable =
            "The model " + plain.front() + " has no chat template, so it cannot be asked to proofread.";
        return out;
    }
    out.corrector = runner;
    return out;
}

GrammarModeEnvironment defaultEnvironment() {
    GrammarModeEnvironment env;
    env.makeProofreader = [](const GrammarModeOptions& o) { return modelProofreader(o); };
    env.now = [] { return SystemClock::shared().now(); };
    return env;
}

int runGrammar(const GrammarModeOptions& options, std::ostream& out, std::ostream& err,
               const GrammarModeEnvironment& env) {
    const std::string sentence = options.sentence.value_or(defaultSentence);
    const auto lang = language(options);
    const GrammarProofreader proofreader = env.makeProofreader(options);
    err << "two-model mode: " << (proofreader.supportsTwoModels ? "true" : "false")
        << " — autocomplete=" << options.modelId
        << " grammar=" << options.grammarModelId.value_or("(shared with autocomplete)") << "\n";
    if (!proofreader.corrector) {
        err << proofreader.unavailable.value_or("No proofreader.") << "\n" << noAnswerMessage;
        return unavailableExitCode;
    }
    const GrammarChecker checker = makeChecker(proofreader, env);
    err << "Loading model…\n";

    // Sentence by sentence, as the checker's whole-text check does, counting the answers so that
    // a proofreader that never answers is not reported as a text without mistakes.
    std::vector<GrammarEdit> edits;
    size_t sentences = 0, answered = 0;
    // The runner says in its log why a request got no answer (a prompt past the model's context).
    LogCapture runnerLog;
    for (const auto& s : SentenceSegmenter::sentences(sentence)) {
        ++sentences;
        auto found = checkSentenceNow(checker, s.text, lang);
        if (!found) continue;
        ++answered;
        for (auto e : *found) {
            e.range.location += s.range.location;
            edits.push_back(std::move(e));
        }
    }
    out << "TEXT:      " << sentence << "\n";
    out << "LANGUAGE:  ";
    if (lang)
        out << lang->name << " (" << lang->code << ", regional: " << (lang->isRegional ? "true" : "false")
            << ")\n";
    else
        out << "<unset>\n";
    if (edits.empty()) {
        out << "EDITS:     (none)\n";
    } else {
        for (const auto& e : edits)
            out << "EDIT:      [" << e.range.location << "," << e.range.length << "] " << toString(e.kind)
                << ": " << debugQuoted(e.original) << " -> " << debugQuoted(e.replacement) << "\n";
        out << "CORRECTED: " << GrammarAccuracy::applying(edits, sentence) << "\n";
    }
    if (sentences > 0 && answered == 0) {
        for (const auto& line : runnerLog.lines())
            if (text::startsWith(line, "grammar: no correction (")) {
                err << line << "\n";
                break;
            }
        err << noAnswerMessage;
        return unavailableExitCode;
    }
    return 0;
}

int runGrammarAccuracy(const GrammarModeOptions& options, std::ostream& out, std::ostream& err,
                       const GrammarModeEnvironment& env) {
    std::optional<std::string> contents;
    if (options.fixturePath) contents = readUtf8File(*options.fixturePath);
    if (!contents) {
        err << accuracyUsage;
        return usageExitCode;
    }
    const auto fixtures = GrammarAccuracy::fixtures(*contents);
    if (fixtures.empty()) {
        err << "no fixtures in that file\n";
        return usageExitCode;
    }
    const auto lang = language(options);
    const long long repeat = std::max<long long>(1, options.repeat.value_or(1));
    const std::string label = proofreaderLabel(options);

    const GrammarProofreader proofreader = env.makeProofreader(options);
    if (!proofreader.corrector) {
        err << proofreader.unavailable.value_or("No proofreader.") << "\n" << noAnswerMessage;
        return unavailableExitCode;
    }
    const GrammarChecker checker = makeChecker(proofreader, env);
    const auto faulty =
        std::count_if(fixtures.begin(), fixtures.end(), [](const auto& f) { return !f.isClean(); });
    err << "Proofreading with " << label << "\n"
        << fixtures.size() << " fixtures (" << faulty << " faulty, " << (fixtures.size() - faulty)
        << " already correct), language=" << (lang ? lang->name : "<unset>") << "\n";

    std::vector<std::vector<GrammarAccuracy::Verdict>> runs;
    std::vector<std::string> previousOutputs;
    bool everAnswered = false;
    for (long long k = 1; k <= repeat; ++k) {
        const double started = env.now ? env.now() : 0;
        std::vector<GrammarAccuracy::Verdict> verdicts;
        std::vector<std::string> outputs;
        std::vector<std::string> report;
        for (const auto& f : fixtures) {
            auto edits = checkSentenceNow(checker, f.text, lang);
            std::optional<std::string> corrected;
            if (edits) corrected = GrammarAccuracy::applying(*edits, f.text);
            everAnswered = everAnswered || edits.has_value();
            const auto v = GrammarAccuracy::verdict(f, corrected);
            verdicts.push_back(v);
            outputs.push_back(corrected.value_or("<unchecked>"));
            const std::string line = std::to_string(f.line);
            switch (v) {
            case GrammarAccuracy::Verdict::exact:
            case GrammarAccuracy::Verdict::kept:
                break;
            case GrammarAccuracy::Verdict::other:
            case GrammarAccuracy::Verdict::touched: {
                std::string r = "[" + std::string(GrammarAccuracy::toString(v)) + "] line " + line + ": " +
                                f.text + "\n        got: " + *corrected;
                if (!f.isClean()) r += "\n        want: " + f.accepted.front();
                report.push_back(r);
                break;
            }
            case GrammarAccuracy::Verdict::missed:
                report.push_back("[missed] line " + line + ": " + f.text +
                                 "\n        want: " + f.accepted.front());
                break;
            case GrammarAccuracy::Verdict::unchecked:
                report.push_back("[unchecked] line " + line + ": " + f.text);
                break;
            }
        }
        const double elapsed = env.now ? env.now() - started : 0;
        out << "\n=== run " << k << "/" << repeat << " — " << label << " ===\n";
        for (const auto& r : report)
            out << r << "\n";
        out << "SCORE: " << GrammarAccuracy::score(verdicts).summary() << "\n";
        out << formatTiming(elapsed, fixtures.size()) << "\n";
        if (k > 1) {
            size_t differ = 0;
            for (size_t i = 0; i < outputs.size(); ++i)
                if (outputs[i] != previousOutputs[i]) ++differ;
            if (differ > 0)
                out << "NOTE: " << differ << " sentence(s) differ from the previous run — "
                    << "this run's numbers are not repeatable.\n";
        }
        previousOutputs = outputs;
        runs.push_back(verdicts);
    }
    if (repeat > 1 && std::all_of(runs.begin(), runs.end(), [&](const auto& r) { return r == runs.front(); }))
        out << "\nAll " << repeat << " runs scored identically.\n";
    if (!everAnswered) {
        // Every sentence unchecked is not a score: the proofreader could not work at all.
        err << noAnswerMessage;
        return unavailableExitCode;
    }
    return 0;
}

} // namespace corvel::GrammarModes
