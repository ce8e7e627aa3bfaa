// The modes over the real pipeline: the trained tiny model through the model runner, the
// installed dictionaries, report files, the personalization store left untouched, the progress
// line, and the replacement probe over the simulated desktop.
#include "Coordinator/PredictionCoordinator.hpp"
#include "DeveloperModes/DeveloperModes.hpp"
#include "DeveloperModes/ModeDispatch.hpp"
#include "DeveloperModes/ReplaceProbe.hpp"
#include "Personalization/Personalizer.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Prediction/AccuracyHarness.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

const fs::path tinyLlama = fs::path(VELMARIN_SHARED_DIR) / "models" / "tiny-llama";
const fs::path persuasion = fs::path(VELMARIN_SHARED_DIR) / "corpus" / "persuasion.txt";

CommandLine cl(std::vector<std::string> args) {
    args.insert(args.begin(), "velmarin");
    return CommandLine(std::move(args));
}

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmarin-modes-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// One spelling toolkit for the whole file: the dictionaries' indexes are built once.
std::shared_ptr<SpellingToolkit> sharedSpelling() {
    static auto toolkit = SpellingToolkit::system();
    return toolkit;
}

struct ModeRun {
    int code = -1;
    std::string out, err;
};

class DeveloperModes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(tinyLlama / "config.json"))
            << "the trained models are expected in " << tinyLlama;
        environment.modelsDirectory = folder / "models";
        environment.personalizationFile = folder / "personalization.json";
        environment.spelling = [] { return sharedSpelling(); };
    }

    template <class F> ModeRun run(F mode, std::vector<std::string> args) {
        std::ostringstream out, err;
        ModeStreams streams{out, err, false};
        ModeRun r;
        r.code = mode(cl(std::move(args)), streams, environment);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    TempFolder folder;
    ModeEnvironment environment;
};

} // namespace

TEST_F(DeveloperModes, CompleteGivesAContinuationWithTheTinyModel) {
    auto r =
        run(runCompleteMode, {"--complete", "It was a truth universally", "--model", tinyLlama.string()});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto lines = text::split(r.out, '\n');
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "MODEL:      " + tinyLlama.string() + "  [rawContinuation, healed]");
    EXPECT_EQ(lines[1], "PREFIX:     It was a truth universally");
    ASSERT_TRUE(text::startsWith(lines[2], "COMPLETION: "));
    EXPECT_GT(text::trimmed(lines[2].substr(12)).size(), 0u);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(r.err, "Loading model\u2026\n");

    r = run(runCompleteMode,
            {"--model", tinyLlama.string(), "--no-heal", "--length", "nonsense", "--complete"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[rawContinuation]\nPREFIX:     Thanks for your\n"), std::string::npos) << r.out;
}

// Weights that read well but are all NaN: the load fails, saying why, instead of counting as
// ready and never suggesting.
TEST_F(DeveloperModes, AModelWhoseWeightsAreNotNumbersIsNotReadyAndSaysWhy) {
    const fs::path copy = folder / "nan-llama";
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(tinyLlama)) {
        fs::copy_file(entry.path(), copy / entry.path().filename());
        fs::permissions(copy / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        std::fstream weights(copy / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
        uint64_t headerBytes = 0;
        weights.read(reinterpret_cast<char*>(&headerBytes), sizeof headerBytes);
        const auto total = fs::file_size(copy / "model.safetensors");
        ASSERT_LT(8 + headerBytes, total);
        // 0xFFFF is a NaN in bfloat16.
        const std::string nan(total - 8 - headerBytes, '\xff');
        weights.seekp(static_cast<std::streamoff>(8 + headerBytes));
        weights.write(nan.data(), static_cast<std::streamsize>(nan.size()));
    }
    auto r = run(runCompleteMode, {"--complete", "It was a truth universally", "--model", copy.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not numbers (NaN or infinite)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(copy.string()), std::string::npos) << r.err;
}

// A model that loads but answers nothing worth showing is not reported as a failed load: the
// output says it loaded and what became of its answer (here: not confident enough for a gate no
// probability can pass).
TEST_F(DeveloperModes, AModelThatLoadedButGaveNothingSaysSo) {
    auto r = run(runCompleteMode,
                 {"--complete", "It was a truth universally ", "--model", tinyLlama.string(), "--confidence", "1.5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "No completion produced: the model loaded, but none of the model's answer was confident enough "
                     "to show.\n");
    EXPECT_EQ(r.err.find("could not be loaded"), std::string::npos) << r.err;
}

TEST_F(DeveloperModes, AModelThatCannotLoadEndsWithCodeOneAndAReason) {
    const std::string missing = (folder / "no-such-model").string();
    auto r = run(runCompleteMode, {"--complete", "Hello there", "--model", missing});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "No completion produced: the model could not be loaded.\n");
    EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;

    const auto corpus = folder / "c.txt";
    std::ofstream(corpus) << "A short reply to score.\n";
    r = run(runAccuracyMode, {"--accuracy", corpus.string(), "--model", missing});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("could not be loaded"), std::string::npos);

    const auto lines = folder / "lines.txt";
    std::ofstream(lines) << "first line\nsecond line\n";
    r = run(runSweepMode, {"--sweep", lines.string(), "--model", missing});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("could not be loaded"), std::string::npos);

    r = run(runTypeMode, {"--type", "abc", "--model", missing});
    EXPECT_EQ(r.code, 1);
}

TEST_F(DeveloperModes, SweepPrintsOneRowPerLineAndPass) {
    const auto file = folder / "lines.txt";
    std::ofstream(file) << "Dear Anne,\r\n# skipped\r\n   \r\nShe was\r\n";
    auto r = run(runSweepMode,
                 {"--sweep", file.string(), "--model", tinyLlama.string(), "--repeat", "2", "--latency"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        text::startsWith(r.err, "Loading " + tinyLlama.string() +
                                    "\u2026 2 fixtures \u00d7 2, budget 1200, temp=0.1 penalty=default\n"))
        << r.err;
    auto rows = text::split(r.out, '\n');
    ASSERT_EQ(rows.size(), 5u) << r.out;
    const std::vector<std::pair<std::string, std::string>> expected{
        {"1", "Dear Anne,"}, {"1", "She was"}, {"2", "Dear Anne,"}, {"2", "She was"}};
    for (size_t i = 0; i < 4; ++i) {
        auto fields = text::split(rows[i], '\t');
        ASSERT_EQ(fields.size(), 5u) << rows[i];
        EXPECT_EQ(fields[0], expected[i].first);
        EXPECT_TRUE(parseWholeNumber(fields[1]).has_value());
        EXPECT_TRUE(fields[2] == "-" || parseWholeNumber(fields[2]).has_value()) << fields[2];
        EXPECT_EQ(fields[3], expected[i].second);
    }

    // An empty file loads nothing: the missing model is never asked for.
    const auto empty = folder / "empty.txt";
    std::ofstream(empty) << "";
    r = run(runSweepMode, {"--sweep", empty.string(), "--model", (folder / "none").string(), "--budget",
                           "300", "--penalty", "1.1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Loading " + (folder / "none").string() +
                         "\u2026 0 fixtures \u00d7 1, budget 300, temp=0.1 penalty=1.1\n");
}

TEST_F(DeveloperModes, ReplayCompletesEachPrefixAndCountsTheWork) {
    auto r = run(runTypeMode, {"--type", "--model", tinyLlama.string()});
    // "--type" followed by "--model" takes "--model" as its text; 8 keystrokes exceed its 7
    // characters, so every prefix from the first character is replayed.
    ASSERT_EQ(r.code, 0) << r.err;
    auto short_ = text::split(r.out, '\n');
    ASSERT_EQ(short_.size(), 8u) << r.out;
    EXPECT_NE(short_[0].find(" ms  \u2026-" + std::string(23, ' ') + " \u2192 "), std::string::npos)
        << short_[0];
    EXPECT_NE(short_[6].find(" ms  \u2026--model" + std::string(17, ' ') + " \u2192 "), std::string::npos);

    r = run(runTypeMode, {"--model", tinyLlama.string(), "--type"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = text::split(r.out, '\n');
    ASSERT_EQ(lines.size(), 10u) << r.out; // prefixes of 28 to 36 characters
    EXPECT_NE(lines[0].find(" ms  \u2026ks for your help with th \u2192 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[8].find("\u2026our help with the report \u2192 "), std::string::npos) << lines[8];
    EXPECT_NE(r.err.find("\n\u2500\u2500 generation stats \u2500\u2500\nsubmitted=9 cancelledInQueue=0"),
              std::string::npos)
        << r.err;

    r = run(runTypeMode,
            {"--type", "Thank you", "--keystrokes", "3", "--interval", "0", "--model", tinyLlama.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Concurrent replay: interval=0ms debounce=0ms keystrokes=4\n"), std::string::npos);
    EXPECT_NE(r.err.find("submitted="), std::string::npos);
}

TEST(GenerationStatsText, PrintsEveryCounter) {
    GenerationStatsSnapshot s{10, 2, 300, 40, 8, 1, 25};
    EXPECT_EQ(generationStatsText(s),
              "\n\u2500\u2500 generation stats \u2500\u2500\nsubmitted=10 cancelledInQueue=2 "
              "suggestions=8\nprefillTokens=300 decodeTokens=40 evaluated=340 "
              "perSuggestion=42.5\nprewarms=1 prewarmTokens=25\n");
    EXPECT_NE(generationStatsText({}).find("perSuggestion=0.0"), std::string::npos);
}

// The evaluation on the opening of the shared corpus, thinned by a stride to stay short (the
// stride keeps each paragraph's first point, so the whole novel cannot be thinned below about
// a thousand points); the full run's command and figures are in the README.
TEST_F(DeveloperModes, AccuracyOnTheCorpusWritesTheReportAndRescoringReproducesIt) {
    const auto novel = text::split(readFile(persuasion), '\n');
    ASSERT_GT(novel.size(), 40u);
    const auto opening = folder / "persuasion-opening.txt";
    std::ofstream(opening) << text::join(std::vector<std::string>(novel.begin(), novel.begin() + 40), "\n");
    const auto json = folder / "run.json";
    auto r = run(runAccuracyMode, {"--accuracy", opening.string(), "--model", tinyLlama.string(), "--stride",
                                   "25", "--json", json.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(" documents, "), std::string::npos);
    EXPECT_NE(r.err.find(" +model-boundary confidence=per-length map budget=1200\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(
        text::startsWith(r.out, "MODEL " + tinyLlama.string() + "  style=rawContinuation  length=medium\n"));
    EXPECT_NE(r.out.find("\nlatency  median "), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');

    const auto saved = AccuracyHarness::decodeJson(readFile(json));
    ASSERT_TRUE(saved);
    EXPECT_GT(saved->overall.positions, 50);
    EXPECT_GT(saved->overall.shownCount, 0);
    EXPECT_EQ(saved->byLanguage.count("en"), 1u);
    EXPECT_EQ(static_cast<int64_t>(saved->samples.size()), saved->overall.positions);
    for (const auto& s : saved->samples) {
        EXPECT_LE(text::graphemeCount(s.context), 40u);
        EXPECT_LE(text::graphemeCount(s.truth), 200u);
        EXPECT_EQ(s.tier.has_value(), s.shown.has_value());
        EXPECT_FALSE(s.shadow);
        if (!s.shown) continue;
        for (char c : *s.shown)
            EXPECT_FALSE(c >= '0' && c <= '9') << *s.shown; // numbers are never shown
    }
    const auto stat = fs::status(json);
    EXPECT_EQ(stat.type(), fs::file_type::regular);

    std::ostringstream out, err;
    ModeStreams streams{out, err, false};
    const auto again = folder / "again.json";
    EXPECT_EQ(runRescoreMode(cl({"--rescore", json.string(), "--json", again.string()}), streams), 0);
    EXPECT_EQ(out.str(), r.out);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(readFile(again), readFile(json));
}

TEST_F(DeveloperModes, AccuracyGatesFinishedSentencesAndAddresses) {
    const auto corpus = folder / "gates.txt";
    std::ofstream(corpus) << "Hello ||| See you soon. Then we talk at example.com/page now\n";
    const auto json = folder / "gates.json";
    auto r = run(runAccuracyMode, {"--accuracy", corpus.string(), "--model", tinyLlama.string(), "--stride",
                                   "0", "--use-context", "--confidence", "0", "--json", json.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(" confidence=off budget=1200 +context\n"), std::string::npos) << r.err;
    const auto report = AccuracyHarness::decodeJson(readFile(json));
    ASSERT_TRUE(report);
    bool sawSentenceGate = false, sawAddressGate = false;
    for (const auto& s : report->samples) {
        if (text::endsWith(s.context, "soon. ")) {
            sawSentenceGate = true;
            EXPECT_FALSE(s.shown);
            EXPECT_EQ(s.milliseconds, 0);
        }
        if (text::endsWith(s.context, "example.co")) {
            sawAddressGate = true;
            EXPECT_FALSE(s.shown);
            EXPECT_EQ(s.milliseconds, 0);
        }
    }
    EXPECT_TRUE(sawSentenceGate);
    EXPECT_TRUE(sawAddressGate);
}

TEST_F(DeveloperModes, PersonalizedAccuracyLeavesTheUsersStoreUntouched) {
    const auto store = folder / "personalization.json";
    {
        Personalizer writer(store, Personalizer::Config::standard());
        writer.record("We walked along the cliffs at Lyme every morning. The sea was calm and grey.", "en",
                      std::nullopt, std::nullopt, Personalizer::Origin::userAuthored);
        writer.flush();
    }
    ASSERT_TRUE(fs::exists(store));
    ::chmod(store.c_str(), 0400);
    const std::string before = readFile(store);
    struct stat st0 {};
    ::stat(store.c_str(), &st0);
    const auto corpus = folder / "c.txt";
    std::ofstream(corpus) << "We walked along the cliffs at Lyme\n";
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto namesBefore = listing();

    auto r =
        run(runAccuracyMode, {"--accuracy", corpus.string(), "--model", tinyLlama.string(), "--personalize"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(" +personalize\n"), std::string::npos);

    struct stat st1 {};
    ::stat(store.c_str(), &st1);
    EXPECT_EQ(readFile(store), before);
    EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    EXPECT_EQ(listing(), namesBefore); // no backup, temporary or secret file beside it
}

TEST_F(DeveloperModes, ReportsAreNeverWrittenThroughALinkOrOverAnotherUsersFile) {
    const auto target = folder / "victim.txt";
    std::ofstream(target) << "keep";
    const auto link = folder / "link.json";
    fs::create_symlink(target, link);
    const auto stored = folder / "stored.json";
    std::ofstream(stored) << AccuracyHarness::encodeJson(AccuracyHarness::Report{});

    std::ostringstream out, err;
    ModeStreams streams{out, err, false};
    EXPECT_EQ(runRescoreMode(cl({"--rescore", stored.string(), "--json", link.string()}), streams), 1);
    EXPECT_NE(err.str().find("symbolic link"), std::string::npos);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_TRUE(fs::is_symlink(link));

    EXPECT_THROW(writeOutputFile(folder.path(), "x"), FileError);
    EXPECT_THROW(writeOutputFile(folder / "missing-dir" / "r.json", "x"), FileError);

    const auto plain = folder / "plain.json";
    std::ofstream(plain) << "old";
    writeOutputFile(plain, "new");
    EXPECT_EQ(readFile(plain), "new");

    const auto foreign = folder / "foreign.json";
    std::ofstream(foreign) << "theirs";
    if (::chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs the right to give a file away";
    EXPECT_THROW(writeOutputFile(foreign, "mine"), FileError);
    EXPECT_EQ(readFile(foreign), "theirs");
}

TEST_F(DeveloperModes, WordModeAnswersFromTheInstalledDictionaries) {
    auto r = run(runWordMode, {"--word"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find("isWord")), "PREFIX:      szyb\n"
                                                     "detected:    nil   lookup: []\n"
                                                     "tooEarly:    false\n"
                                                     "address:     false\n"
                                                     "stem:        \"szyb\"\n");

    r = run(runWordMode, {"--word", "Ich habe keine Zeit f\u00fcr die Schwierigk"});
    EXPECT_NE(r.out.find("detected:    de   lookup: []\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("completion:  Optional(\"eit\")\n"), std::string::npos) << r.out;

    r = run(runWordMode, {"--word", "Thank you for the consid", "--languages", "en"});
    EXPECT_NE(r.out.find("lookup: [\"en\"]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bestGuess:   Optional(\"ered\")\n"), std::string::npos) << r.out;

    r = run(runWordMode, {"--word", "Thank you for the help "});
    EXPECT_NE(r.out.find("stem:        \"\"\nisWord:      false\nisFinished:  true\ncompletion:  nil\n"
                         "bestGuess:   nil\n"),
              std::string::npos)
        << r.out;
}

TEST_F(DeveloperModes, CorrectModeAnswersFromTheInstalledDictionaries) {
    auto r = run(runCorrectMode, {"--correct"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(text::startsWith(r.out, "PREFIX:      \"I will organise \"\ndetected:    ")) << r.out;

    r = run(runCorrectMode,
            {"--correct", "Thank you for the recieve ", "--languages", "en", "--variant", "en_GB"});
    EXPECT_EQ(r.out, "PREFIX:      \"Thank you for the recieve \"\n"
                     "detected:    en   dictionaries: en\u2192en_GB\n"
                     "promptName:  British English   regional: true\n"
                     "correction:  receive\n");

    r = run(runCorrectMode, {"--correct", "ok ", "--languages", "xx,en"});
    EXPECT_NE(r.out.find("dictionaries: xx\u2192xx, en\u2192"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("correction:  <none>\n"), std::string::npos);

    // A code without a name for prompts prints "nil", not the code.
    r = run(runCorrectMode, {"--correct", "ok ", "--languages", "xx"});
    EXPECT_NE(r.out.find("promptName:  nil   regional: false\n"), std::string::npos) << r.out;
}

TEST(ModeSupport, APromptNameIsAnEnglishOrRegionalNameNeverTheCode) {
    EXPECT_EQ(PredictionCoordinator::promptLanguageNameFor("xx", std::nullopt), std::nullopt);
    EXPECT_EQ(PredictionCoordinator::promptLanguageNameFor("xx", std::string("xx")), std::nullopt);
    EXPECT_EQ(PredictionCoordinator::promptLanguageNameFor("fr", std::nullopt),
              std::optional<std::string>("French"));
    EXPECT_EQ(PredictionCoordinator::promptLanguageNameFor("en", std::string("en_GB")),
              std::optional<std::string>("British English"));
}

TEST(ModeSupport, QuotedFormEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quotedForm(""), "\"\"");
    EXPECT_EQ(quotedForm("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
    EXPECT_EQ(quotedForm("l1\nl2\tx\r\x01"), "\"l1\\nl2\\tx\\r\\u{1}\"");
    EXPECT_EQ(quotedForm("za\u017c\u00f3\u0142\u0107 it's"), "\"za\u017c\u00f3\u0142\u0107 it's\"");
}

TEST(ModeSupport, ProgressLineRewritesInPlaceOnATerminalAndPrintsPlainLinesElsewhere) {
    double now = 0;
    std::ostringstream out, err;
    ModeStreams terminal{out, err, true, [&] { return now; }};
    ProgressLine line(terminal, 100, 25, 25);
    for (int i = 1; i <= 50; ++i) {
        now += 0.5;
        line.update(i);
    }
    line.finish();
    EXPECT_EQ(err.str(), "\r25/100  2.0/s  ~0m38s left\x1b[K\r50/100  2.0/s  ~0m25s left\x1b[K\r\x1b[K");

    std::ostringstream out2, err2;
    now = 0;
    ModeStreams plain{out2, err2, false, [&] { return now; }};
    ProgressLine lines(plain, 4, 1, 2, "sweep");
    for (int i = 1; i <= 4; ++i) {
        now += 60;
        lines.update(i);
    }
    lines.finish();
    EXPECT_EQ(err2.str(), "sweep: 2/4  0.0/s  ~2m00s left\nsweep: 4/4  0.0/s\n");
}

TEST(ModeSupport, ModelIdsResolveToFoldersOrTheModelsFolder) {
    TempFolder folder;
    EXPECT_EQ(ModeModelLoader::localFolder(tinyLlama.string(), std::nullopt), tinyLlama);
    EXPECT_EQ(ModeModelLoader::localFolder("./nowhere", std::nullopt), fs::path("./nowhere"));
    // A hub id is taken from the models folder only when its copy there is complete; a copy cut
    // short (config.json but no weights yet) goes to the fetching loader, which resumes it.
    const auto present = folder / "models" / "owner--name" / "main";
    fs::create_directories(present);
    std::ofstream(present / "config.json") << "{}";
    EXPECT_EQ(ModeModelLoader::localFolder("owner/name", folder / "models"), std::nullopt);
    std::ofstream(present / "tokenizer.json") << "{}";
    std::ofstream(present / "model.safetensors") << "x";
    EXPECT_EQ(ModeModelLoader::localFolder("owner/name", folder / "models"), present);
    EXPECT_EQ(ModeModelLoader::localFolder("owner/other", folder / "models"), std::nullopt);
}

// --- The replacement probe over the simulated desktop -------------------------------------------

namespace {

class SimulatedProbeView final : public ProbeTextView {
  public:
    SimulatedProbeView(SimulatedDesktop& desktop, bool focusable)
        : desktop_(desktop), focusable_(focusable) {}
    void present(const std::string& text) override {
        app_ = desktop_.addApp(4242, std::string("app.velmarin.Probe"), std::string("Probe"));
        auto window = desktop_.addWindow(app_, Rect{200, 200, 400, 80});
        SimulatedDesktop::FieldSpec spec;
        spec.text = text;
        spec.role = focusable_ ? "AXTextArea" : "AXStaticText";
        field_ = desktop_.addTextField(window, spec);
        desktop_.setFrontmost(app_);
        desktop_.focus(field_);
    }
    void setText(const std::string& text) override { desktop_.setText(field_, text); }
    std::string text() override { return desktop_.text(field_); }
    void runLoop(double seconds) override {
        desktop_.advance(seconds);
        ++pumps;
    }
    int32_t processID() override { return 4242; }
    int pumps = 0;

  private:
    SimulatedDesktop& desktop_;
    bool focusable_;
    SimulatedDesktop::NodeRef app_, field_;
};

} // namespace

TEST(ReplaceProbe, TriesEveryShapeAndReportsWhatTheTextViewHonours) {
    SimulatedDesktop desktop;
    desktop.setAccessibilityTrusted(true);
    SimulatedProbeView view(desktop, true);
    TempFolder folder;
    const auto report = folder / "probe.txt";
    std::ostringstream out, err;
    ModeStreams streams{out, err, false};
    EXPECT_EQ(runReplaceProbeMode(cl({"--ax-replace-probe", report.string()}), streams, desktop, view), 0);
    const std::string text = readFile(report);
    ASSERT_EQ(text.back(), '\n');
    auto lines = text::split(text.substr(0, text.size() - 1), '\n');
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(lines[0], "AXIsProcessTrusted: true");
    EXPECT_EQ(lines[1], "supports AXReplaceRangeWithText: true");
    EXPECT_EQ(lines[2], "{AXReplacementRange:AXValue, AXReplacementText} err=0    APPLIED");
    EXPECT_EQ(lines[4], "{AXReplacementRange:NSValue, AXReplacementString} err=-25201 no change");
    EXPECT_EQ(lines[26], "[range, string]                            err=-25201 no change");
    EXPECT_EQ(lines[27].substr(0, 15), "[string, range]");
    int applied = 0;
    for (const auto& l : lines)
        applied += text::endsWith(l, "APPLIED");
    EXPECT_EQ(applied,
              3); // the shape the range replacement uses, its wrapped twin, and the same keys in the grid
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST(ReplaceProbe, WithoutAFocusedTextAreaItReportsAndFails) {
    SimulatedDesktop desktop;
    desktop.setAccessibilityTrusted(false);
    SimulatedProbeView view(desktop, false);
    auto result = ReplaceProbe::run(desktop, view);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"AXIsProcessTrusted: false",
                                        "no focused text area \u2014 is the probe frontmost and trusted?"}));
    EXPECT_EQ(view.pumps, ReplaceProbe::focusAttempts);
    EXPECT_EQ(ReplaceProbe::candidates().size(), 26u);
}

TEST(ReplaceProbe, AReportThatCannotBeWrittenFailsTheMode) {
    SimulatedDesktop desktop;
    SimulatedProbeView view(desktop, true);
    std::ostringstream out, err;
    ModeStreams streams{out, err, false};
    EXPECT_EQ(runReplaceProbeMode(cl({"--ax-replace-probe", "/nonexistent-folder/probe.txt"}), streams,
                                  desktop, view),
              1);
    EXPECT_NE(err.str().find("The probe report could not be written"), std::string::npos);
}
