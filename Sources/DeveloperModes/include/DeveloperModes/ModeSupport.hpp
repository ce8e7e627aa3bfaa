// What the developer modes share: their output channels, the progress line of the long modes,
// the safe writing of their output files, the quoted form of texts, the spelling services they
// build, the model loader that takes a model id or a folder, and the wait for the model runner
// on the mode's own main queue.
#pragma once

#include "CoreModel/Suggestion.hpp"
#include "CoreModel/TextContext.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "Prediction/PromptBuilder.hpp"
#include "Spelling/LanguageDetector.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Spelling/SpellCorrector.hpp"
#include "Spelling/SpellWordValidator.hpp"
#include "Spelling/WordCompleter.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvel {

// Results go to `out` as lines; usage messages, progress and notes to `err` as raw bytes.
struct ModeStreams {
    std::ostream& out;
    std::ostream& err;
    // A terminal gets a progress line rewritten in place; anything else plain lines.
    bool errIsTerminal = false;
    // Monotonic seconds, for progress rates and the time left.
    std::function<double()> now = [] { return SystemClock::shared().now(); };
};

// The progress of a long mode on standard error: on a terminal one line rewritten in place
// (count, rate, time left), elsewhere one plain line every `plainEvery` items.
class ProgressLine {
  public:
    ProgressLine(ModeStreams& streams, int64_t total, int64_t terminalEvery, int64_t plainEvery,
                 std::string label = "progress");
    void update(int64_t done);
    // Clears the in-place line on a terminal.
    void finish();

  private:
    std::string describe(int64_t done) const;

    ModeStreams& streams_;
    int64_t total_;
    int64_t terminalEvery_;
    int64_t plainEvery_;
    std::string label_;
    double start_;
    bool shown_ = false;
};

// For the line-based corpora the modes read: spaces and tabs trimmed at both ends (nothing else),
// and carriage returns dropped wherever they stand.
std::string trimmedSpacesAndTabs(std::string_view s);
std::string withoutCarriageReturns(std::string_view s);

// The text in double quotes, with backslash escapes for quotes, backslashes and control
// characters (\n, \r, \t, others as \u{..}).
std::string quotedForm(std::string_view text);

// The spelling services over the installed dictionaries and the language recognizer.
class SpellingToolkit {
  public:
    SpellingToolkit(std::shared_ptr<SpellChecker> checker, LanguageDetector detector);
    // Hunspell over the system's dictionaries and CLD2.
    static std::shared_ptr<SpellingToolkit> system();

    SpellCheckerLanguages& languages() { return *languages_; }
    const std::shared_ptr<SpellCheckerLanguages>& sharedLanguages() const { return languages_; }
    SpellWordValidator& validator() { return *validator_; }
    WordCompleter& completer() { return *completer_; }
    SpellCorrector& corrector() { return *corrector_; }
    const LanguageDetector& detector() const { return detector_; }

    // A fresh sticky language updated with the sentence reading of `text`, the window reading
    // as its fallback.
    std::optional<std::string> detectLanguage(std::string_view text) const;
    // The language's name in prompts and whether it is a regional variant's name.
    std::optional<std::string> promptLanguageName(const std::optional<std::string>& code);
    bool languageIsRegional(const std::optional<std::string>& code);

  private:
    std::shared_ptr<SpellCheckerLanguages> languages_;
    std::shared_ptr<SpellWordValidator> validator_;
    std::shared_ptr<WordCompleter> completer_;
    std::shared_ptr<SpellCorrector> corrector_;
    LanguageDetector detector_;
};

// Loads a model named by a folder path (absolute, or starting with "./" or "../", or any
// existing folder holding config.json), else by a hub id with a complete copy in the models folder,
// else fetches it into the models folder.
class ModeModelLoader final : public ModelLoader {
  public:
    explicit ModeModelLoader(
        std::shared_ptr<ModelLoader> fetching = std::make_shared<DownloadingModelLoader>());
    std::shared_ptr<ModelContext> load(const std::string& modelId,
                                       const std::optional<std::filesystem::path>& modelsDirectory,
                                       const Progress& progress,
                                       const std::shared_ptr<CancellationFlag>& cancellation) override;
    // The folder a model id names directly, when it does.
    static std::optional<std::filesystem::path>
    localFolder(const std::string& modelId, const std::optional<std::filesystem::path>& modelsDirectory);

  private:
    std::shared_ptr<ModelLoader> fetching_;
};

// Where the modes find their model, spelling services and stores; tests replace the parts.
struct ModeEnvironment {
    std::function<std::shared_ptr<SpellingToolkit>()> spelling = [] { return SpellingToolkit::system(); };
    std::shared_ptr<ModelLoader> loader = std::make_shared<ModeModelLoader>();
    std::optional<std::filesystem::path> modelsDirectory;     // empty: the support folder's "models"
    std::optional<std::filesystem::path> personalizationFile; // empty: the app's own file

    std::filesystem::path resolvedModelsDirectory() const;
    std::filesystem::path resolvedPersonalizationFile() const;
};

// The mode's main queue, run on the calling thread while it waits for the model runner.
class RunnerWaiter {
  public:
    std::optional<Suggestion> complete(MLXPredictor& runner, const TextContext& context,
                                       const PromptBuilder::Instructions& instructions,
                                       Predictor::PartialHandler onPartial = {});
    void preload(MLXPredictor& runner);
    void prewarm(MLXPredictor& runner, const PromptBuilder::Instructions& instructions);
    ThreadMainQueue& queue() { return queue_; }

  private:
    ThreadMainQueue queue_;
};

// The context of a prose field holding `text` with the caret at its end.
TextContext proseContextAtEnd(const std::string& text);

// Whole milliseconds since `start` (seconds of the same clock), cut toward zero.
int64_t elapsedMilliseconds(double start, double now);

} // namespace corvel
