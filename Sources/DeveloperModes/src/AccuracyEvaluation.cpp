// "--accuracy": replays a corpus through the model runner at chosen caret positions and scores
// what would have been shown against what the text says next; "--rescore": recomputes a saved
// report's summary from its samples.
#include "DeveloperModes/DeveloperModes.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Personalization/Personalizer.hpp"
#include "Prediction/AccuracyHarness.hpp"
#include "Spelling/SuggestionTiers.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <unistd.h>

namespace corvel {
namespace fs = std::filesystem;

namespace {

constexpr int64_t defaultStride = 3;
constexpr int64_t defaultBudget = 1200;
constexpr size_t contextCharacters = 40;
constexpr size_t truthCharacters = 200;
constexpr int64_t progressEvery = 25;
constexpr std::string_view separator = " ||| ";

std::string lastCharacters(const std::string& s, size_t n) {
    const size_t count = text::graphemeCount(s);
    return count > n ? text::dropGraphemes(s, count - n) : s;
}

// A private copy of the user's personalization store: the evaluation reads past sentences from
// it, and whatever the store does on loading (migrations, backups) happens to the copy.
class StoreCopy {
  public:
    explicit StoreCopy(const fs::path& original) {
        std::string pattern = (fs::temp_directory_path() / "velmarin-accuracy-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw FileError("Couldn't make a private folder", pattern);
        folder_ = pattern;
        std::string bytes;
        try {
            bytes = readFile(original);
        } catch (const FileError& e) {
            if (!e.isNotFound()) throw;
        }
        if (!bytes.empty()) atomicWrite(folder_ / "personalization.json", bytes, 0600);
    }
    ~StoreCopy() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path file() const { return folder_ / "personalization.json"; }

  private:
    fs::path folder_;
};

// A feedback key of its own for the run, so the user's secret is never asked for.
std::string throwawaySecret() {
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        for (auto& b : bytes)
            b = static_cast<char>(std::rand());
    return bytes;
}

// Prints the report and writes it as JSON where "--json" names a file: 0, or 1 when that fails.
int printReport(const AccuracyHarness::Report& report, const CommandLine& commandLine, ModeStreams& streams) {
    streams.out << AccuracyHarness::format(report) << "\n";
    streams.out.flush();
    if (auto json = commandLine.value("--json")) {
        try {
            writeOutputFile(*json, AccuracyHarness::encodeJson(report));
        } catch (const std::exception& e) {
            streams.err << "The report could not be written: " << e.what() << "\n";
            streams.err.flush();
            return 1;
        }
    }
    return 0;
}

} // namespace

std::vector<AccuracyDocument> accuracyDocuments(std::string_view corpus) {
    std::vector<AccuracyDocument> documents;
    for (const auto& piece : text::split(corpus, '\n')) {
        if (piece.empty()) continue;
        std::string line = trimmedSpacesAndTabs(withoutCarriageReturns(piece));
        if (line.empty() || line.front() == '#') continue;
        const size_t at = line.find(separator);
        if (at == std::string::npos)
            documents.push_back({std::nullopt, line});
        else
            documents.push_back({line.substr(0, at), line.substr(at + separator.size())});
    }
    return documents;
}

int runAccuracyMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment) {
    std::optional<std::string> corpus;
    if (auto path = commandLine.value("--accuracy")) {
        try {
            corpus = readFile(*path);
            if (!text::isValidUtf8(*corpus)) corpus.reset();
        } catch (const std::exception&) {
        }
    }
    if (!corpus) {
        streams.err << accuracyUsage;
        streams.err.flush();
        return 2;
    }
    const auto documents = accuracyDocuments(*corpus);
    const std::string modelId = modelIdArgument(commandLine);
    const CompletionLength length = lengthArgument(commandLine).value_or(CompletionLength::medium);
    const PromptStyle style = promptStyleArgument(commandLine, modelId, length);
    const int64_t stride = std::max<int64_t>(1, commandLine.wholeNumber("--stride").value_or(defaultStride));
    const auto budget = commandLine.wholeNumber("--budget");
    const bool confidenceGiven = commandLine.has("--confidence");
    const auto confidence = confidenceArgument(commandLine);
    const bool useContext = commandLine.has("--use-context");
    std::optional<fs::path> storePath;
    if (auto value = commandLine.value("--personalize-store"))
        storePath = fs::path(*value);
    else if (commandLine.has("--personalize"))
        storePath = environment.resolvedPersonalizationFile();

    auto spelling = environment.spelling();
    const auto configuration =
        runnerConfiguration(RunnerMode::accuracy, commandLine, modelId, style,
                            spelling->validator().wordTests(), environment.resolvedModelsDirectory());

    std::unique_ptr<StoreCopy> storeCopy;
    std::unique_ptr<Personalizer> personalizer;
    if (storePath) {
        try {
            storeCopy = std::make_unique<StoreCopy>(*storePath);
            personalizer = std::make_unique<Personalizer>(storeCopy->file(), Personalizer::Config::standard(),
                                                          spelling->detector().settled(), throwawaySecret());
        } catch (const std::exception& e) {
            streams.err << "The personalization store could not be read: " << e.what() << "\n";
            streams.err.flush();
            return 1;
        }
    }

    // Declared before the runner, so the runner and its threads are gone before the queue
    // they post their answers to.
    RunnerWaiter waiter;
    auto runner = std::make_shared<MLXPredictor>(
        configuration, PromptBuilder(budget.value_or(defaultBudget), 200), environment.loader);

    std::vector<std::vector<std::pair<size_t, AccuracyHarness::Position>>> points;
    int64_t total = 0;
    for (const auto& document : documents) {
        points.push_back(AccuracyHarness::positions(document.reply, stride));
        total += static_cast<int64_t>(points.back().size());
    }
    std::string confidencePiece = "per-length map";
    if (confidenceGiven) confidencePiece = confidence ? shortestDecimal(*confidence) : std::string("off");
    streams.err << "Loading " << modelId << "\u2026 " << documents.size() << " documents, " << total
                << " caret positions, style=" << toString(style) << " length=" << toString(length)
                << " +model-boundary confidence=" << confidencePiece
                << " budget=" << (budget ? std::to_string(*budget) : std::string("1200"))
                << (useContext ? " +context" : "") << (personalizer ? " +personalize" : "") << "\n";
    streams.err.flush();

    waiter.preload(*runner);
    if (runner->loadState().kind == MLXPredictor::LoadState::Kind::failed) {
        streams.err << "The model " << modelId << " could not be loaded: " << runner->loadState().message
                    << "\n";
        streams.err.flush();
        return 1;
    }

    const auto thresholds = ModelCatalog::confidenceThresholds(modelId);
    ProgressLine progress(streams, total, progressEvery, progressEvery, "accuracy");
    std::vector<AccuracyHarness::Sample> samples;
    for (size_t d = 0; d < documents.size(); ++d) {
        const auto& document = documents[d];
        const auto language = spelling->detectLanguage(document.reply);

        PromptBuilder::Instructions in = PromptBuilder::Instructions::none;
        if (!confidenceGiven) in.confidenceThreshold = thresholds.value(length);
        in.maxWords = maxWords(length);
        in.lengthHint = std::string(hint(length));
        in.spansSentences = length == CompletionLength::long_;
        if (language) {
            in.language = language;
            if (auto regional =
                    WritingLanguages::regionalName(spelling->languages().dictionaryIdentifier(*language))) {
                in.languageName = regional;
                in.languageIsRegional = true;
            } else {
                in.languageName = LanguageDetector::englishName(*language);
            }
        }
        if (useContext && document.context && !document.context->empty())
            in.surroundingContext = document.context;

        for (const auto& [offset, position] : points[d]) {
            const std::string prefix = document.reply.substr(0, offset);
            const std::string truth = text::prefixGraphemes(document.reply.substr(offset), truthCharacters);
            if (prefix.empty() || truth.empty()) continue;
            if (personalizer)
                in.personalization = personalizer->snippets(prefix, language, std::nullopt, std::nullopt, 3);

            AccuracyHarness::Sample sample;
            sample.position = position;
            sample.language = language;
            sample.context = lastCharacters(prefix, contextCharacters);
            sample.truth = truth;
            const double start = streams.now();
            const bool gated = SuggestionTiers::sentenceIsFinished(prefix) ||
                               SuggestionTiers::isTooEarlyToPredict(prefix) ||
                               SuggestionTiers::caretIsInsideAddress(prefix);
            if (!gated) {
                auto suggestion = waiter.complete(*runner, proseContextAtEnd(prefix), in);
                sample.milliseconds = elapsedMilliseconds(start, streams.now());
                if (suggestion)
                    if (auto shown = SuggestionTiers::displayablePrediction(suggestion->text())) {
                        sample.shown = shown;
                        sample.tier = SuggestionTier::model;
                    }
            }
            samples.push_back(std::move(sample));
            progress.update(static_cast<int64_t>(samples.size()));
        }
    }
    progress.finish();

    auto report = AccuracyHarness::summarise(samples, {});
    report.modelId = modelId;
    report.promptStyle = std::string(toString(style));
    report.length = std::string(toString(length));
    return printReport(report, commandLine, streams);
}

int runRescoreMode(const CommandLine& commandLine, ModeStreams& streams) {
    std::optional<AccuracyHarness::Report> stored;
    if (auto path = commandLine.value("--rescore")) {
        try {
            stored = AccuracyHarness::decodeJson(readFile(*path));
        } catch (const std::exception&) {
        }
    }
    if (!stored) {
        streams.err << rescoreUsage;
        streams.err.flush();
        return 2;
    }
    const auto report = AccuracyHarness::rescored(*stored);
    return printReport(report, commandLine, streams);
}

} // namespace corvel
