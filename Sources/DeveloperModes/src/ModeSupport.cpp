// Shared pieces of the developer modes.
#include "DeveloperModes/ModeSupport.hpp"

#include "Coordinator/PredictionCoordinator.hpp"
#include "ModelManager/ModelCacheManager.hpp"
#include "Spelling/Cld2LanguageRecognizer.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Support/CorvelPaths.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {
namespace fs = std::filesystem;

// --- Progress ------------------------------------------------------------------------------------

ProgressLine::ProgressLine(ModeStreams& streams, int64_t total, int64_t terminalEvery, int64_t plainEvery,
                           std::string label)
    : streams_(streams), total_(total), terminalEvery_(std::max<int64_t>(1, terminalEvery)),
      plainEvery_(std::max<int64_t>(1, plainEvery)), label_(std::move(label)), start_(streams.now()) {}

std::string ProgressLine::describe(int64_t done) const {
    const double elapsed = std::max(0.0, streams_.now() - start_);
    std::string line = std::to_string(done) + "/" + std::to_string(total_);
    if (elapsed > 0 && done > 0) {
        const double rate = static_cast<double>(done) / elapsed;
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "  %.1f/s", rate);
        line += buffer;
        if (total_ > done) {
            const auto left = static_cast<int64_t>(std::llround(static_cast<double>(total_ - done) / rate));
            std::snprintf(buffer, sizeof buffer, "  ~%lldm%02llds left", static_cast<long long>(left / 60),
                          static_cast<long long>(left % 60));
            line += buffer;
        }
    }
    return line;
}

void ProgressLine::update(int64_t done) {
    if (streams_.errIsTerminal) {
        if (done % terminalEvery_ != 0) return;
        streams_.err << '\r' << describe(done) << "\x1b[K";
        shown_ = true;
    } else {
        if (done % plainEvery_ != 0) return;
        streams_.err << label_ << ": " << describe(done) << '\n';
    }
    streams_.err.flush();
}

void ProgressLine::finish() {
    if (streams_.errIsTerminal && shown_) {
        streams_.err << "\r\x1b[K";
        streams_.err.flush();
    }
}

// --- Corpus lines ---------------------------------------------------------------------------------

std::string trimmedSpacesAndTabs(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return std::string(s.substr(a, b - a));
}

std::string withoutCarriageReturns(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// --- Quoted form ---------------------------------------------------------------------------------

std::string quotedForm(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const char32_t c = text::nextScalar(text, i);
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out.append(text.substr(start, i - start));
            }
        }
    }
    return out + "\"";
}

// --- Spelling ------------------------------------------------------------------------------------

SpellingToolkit::SpellingToolkit(std::shared_ptr<SpellChecker> checker, LanguageDetector detector)
    : languages_(std::make_shared<SpellCheckerLanguages>(std::move(checker))),
      validator_(std::make_shared<SpellWordValidator>(languages_)),
      completer_(std::make_shared<WordCompleter>(languages_)),
      corrector_(std::make_shared<SpellCorrector>(languages_)), detector_(std::move(detector)) {}

std::shared_ptr<SpellingToolkit> SpellingToolkit::system() {
    return std::make_shared<SpellingToolkit>(std::make_shared<HunspellSpellChecker>(),
                                             LanguageDetector(std::make_shared<Cld2LanguageRecognizer>()));
}

std::optional<std::string> SpellingToolkit::detectLanguage(std::string_view text) const {
    StickyLanguage sticky;
    const std::string copy(text);
    return sticky.update(detector_.sentenceReading(copy), [&] { return detector_.windowReading(copy); });
}

std::optional<std::string> SpellingToolkit::promptLanguageName(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    return PredictionCoordinator::promptLanguageNameFor(code, languages_->dictionaryIdentifier(*code));
}

bool SpellingToolkit::languageIsRegional(const std::optional<std::string>& code) {
    return code && PredictionCoordinator::languageIsRegionalFor(languages_->dictionaryIdentifier(*code));
}

// --- Model loading -------------------------------------------------------------------------------

ModeModelLoader::ModeModelLoader(std::shared_ptr<ModelLoader> fetching) : fetching_(std::move(fetching)) {}

std::optional<fs::path> ModeModelLoader::localFolder(const std::string& modelId,
                                                     const std::optional<fs::path>& modelsDirectory) {
    if (modelId.empty()) return std::nullopt;
    std::error_code ec;
    const bool looksLikePath =
        modelId.front() == '/' || text::startsWith(modelId, "./") || text::startsWith(modelId, "../");
    if (looksLikePath || fs::is_regular_file(fs::path(modelId) / "config.json", ec)) {
        if (fs::is_directory(modelId, ec)) return fs::path(modelId);
        if (looksLikePath) return fs::path(modelId); // loading names the missing folder
    }
    // A hub id is loaded from the models folder only when a copy there is complete, by the test the
    // app and its setup use; a copy cut short is left to the fetching loader, which resumes it.
    // An id the folder cannot hold is the fetching loader's to report.
    if (modelsDirectory) return ModelCacheManager(*modelsDirectory).installedRevision(modelId);
    return std::nullopt;
}

std::shared_ptr<ModelContext> ModeModelLoader::load(const std::string& modelId,
                                                    const std::optional<fs::path>& modelsDirectory,
                                                    const Progress& progress,
                                                    const std::shared_ptr<CancellationFlag>& cancellation) {
    if (auto folder = localFolder(modelId, modelsDirectory)) return ModelContext::load(*folder, modelId);
    return fetching_->load(modelId, modelsDirectory, progress, cancellation);
}

fs::path ModeEnvironment::resolvedModelsDirectory() const {
    return modelsDirectory ? *modelsDirectory : CorvelPaths::modelsDirectory();
}

fs::path ModeEnvironment::resolvedPersonalizationFile() const {
    return personalizationFile ? *personalizationFile : CorvelPaths::personalizationFile();
}

// --- Waiting for the runner ----------------------------------------------------------------------

std::optional<Suggestion> RunnerWaiter::complete(MLXPredictor& runner, const TextContext& context,
                                                 const PromptBuilder::Instructions& instructions,
                                                 Predictor::PartialHandler onPartial) {
    std::optional<Suggestion> answer;
    auto done = [this, &answer](std::optional<Suggestion> s) {
        answer = std::move(s);
        queue_.stop();
    };
    if (onPartial)
        runner.completeStreaming(context, instructions, std::move(onPartial), Delivery(queue_), done);
    else
        runner.complete(context, instructions, Delivery(queue_), done);
    queue_.run();
    return answer;
}

void RunnerWaiter::preload(MLXPredictor& runner) {
    runner.preload([this] { queue_.post([this] { queue_.stop(); }); });
    queue_.run();
}

void RunnerWaiter::prewarm(MLXPredictor& runner, const PromptBuilder::Instructions& instructions) {
    runner.prewarm(instructions, Delivery(queue_), [this] { queue_.stop(); });
    queue_.run();
}

TextContext proseContextAtEnd(const std::string& text) {
    return TextContext(text, static_cast<int64_t>(text::utf16Length(text)), std::nullopt, std::nullopt,
                       std::nullopt, false, true, std::nullopt, std::nullopt, true, false, std::nullopt,
                       FieldKind::prose, std::nullopt);
}

int64_t elapsedMilliseconds(double start, double now) {
    return static_cast<int64_t>(std::trunc((now - start) * 1000.0));
}

} // namespace corvel
