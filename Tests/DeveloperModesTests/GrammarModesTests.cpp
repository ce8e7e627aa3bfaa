// The grammar developer modes over a scripted proofreader (exact output) and over the trained
// chat-template model in the shared folder (the whole path through the model runner).
#include "DeveloperModes/GrammarModes.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "Support/MainQueue.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

const fs::path fixtureFile =
    fs::path(VELMARIN_SOURCE_DIR) / "Tests/DeveloperModesTests/fixtures/grammar-accuracy.txt";

// Answers from a table; on each new run (first sentence asked again) it may switch tables.
class TableProofreader final : public GrammarCorrector {
  public:
    std::vector<std::map<std::string, std::string>> runs;
    std::string firstSentence;
    size_t run = 0;
    bool started = false;
    void correct(const std::string& sentence, const std::optional<GrammarLanguage>&, Answer answer) override {
        if (sentence == firstSentence) {
            if (started) ++run;
            started = true;
        }
        const auto& table = runs[std::min(run, runs.size() - 1)];
        auto it = table.find(sentence);
        answer(it == table.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
};

GrammarModeEnvironment scripted(std::shared_ptr<GrammarCorrector> corrector) {
    GrammarModeEnvironment env;
    env.makeProofreader = [corrector](const GrammarModeOptions&) {
        return GrammarProofreader{corrector, {}, false};
    };
    env.now = [] { return 0.0; };
    return env;
}

std::map<std::string, std::string> fixtureAnswers() {
    return {
        {"She go to school every day.", "She goes to school every day."},               // exact
        {"They was late again yesterday.", "They had been late again yesterday."},      // exact (second)
        {"I has two brothers and a sister.", "I has two brother and a sister."},        // other
        {"He don't like cold coffee at all.", "He don't like cold coffee at all."},     // missed
        {"The weather is lovely this morning.", "The weather is lovely this morning."}, // kept
        {"We walked along the river after dinner.", "We walked along a river after dinner."}, // touched
        {"Quotes like \"this\" stay as they are.", "Quotes like \"this\" stay as they are."}, // kept
        // "Their going ..." has no answer: unchecked
    };
}

struct ModeRun {
    int code;
    std::string out, err;
};

ModeRun accuracy(const GrammarModeOptions& o, const GrammarModeEnvironment& env) {
    std::ostringstream out, err;
    int code = GrammarModes::runGrammarAccuracy(o, out, err, env);
    return {code, out.str(), err.str()};
}

// A model folder loader for the trained models beside the repository.
class FolderLoader final : public ModelLoader {
  public:
    std::shared_ptr<ModelContext> load(const std::string& id, const std::optional<fs::path>& directory,
                                       const Progress&, const std::shared_ptr<CancellationFlag>&) override {
        return ModelContext::load(*directory / id, id);
    }
};

} // namespace

TEST(GrammarAccuracyMode, ReportsEveryVerdictAndTheScore) {
    auto proofreader = std::make_shared<TableProofreader>();
    proofreader->runs = {fixtureAnswers()};
    GrammarModeOptions o;
    o.fixturePath = fixtureFile.string();
    o.modelId = "acme/tiny";
    const auto r = accuracy(o, scripted(proofreader));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Proofreading with acme/tiny (shared with autocomplete)\n"
                     "8 fixtures (5 faulty, 3 already correct), language=<unset>\n");
    EXPECT_EQ(r.out,
              "\n=== run 1/1 — acme/tiny (shared with autocomplete) ===\n"
              "[other] line 6: I has two brothers and a sister.\n"
              "        got: I has two brother and a sister.\n"
              "        want: I have two brothers and a sister.\n"
              "[missed] line 7: He don't like cold coffee at all.\n"
              "        want: He doesn't like cold coffee at all.\n"
              "[touched] line 9: We walked along the river after dinner.\n"
              "        got: We walked along a river after dinner.\n"
              "[unchecked] line 11: Their going to the market tomorrow.\n"
              "SCORE: exact 2/4, other-change 1, missed 1, clean kept 2/3, clean touched 1, unchecked 1\n"
              "0.0s total, 0 ms/sentence\n");
}

TEST(GrammarAccuracyMode, UsageAndEmptyFiles) {
    auto proofreader = std::make_shared<TableProofreader>();
    proofreader->runs = {{}};
    const fs::path dir = fs::temp_directory_path() / ("velmarin-grammar-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "comments.txt") << "# nothing\n\n   \n";
    std::ofstream(dir / "binary.txt") << std::string("caf\xe9 -> cafe\n");
    struct Case {
        std::optional<std::string> path;
        const char* err;
    };
    const Case cases[] = {
        {std::nullopt, "usage: Velmarin --grammar-accuracy"},
        {(dir / "missing.txt").string(), "usage: Velmarin --grammar-accuracy"},
        {(dir / "binary.txt").string(), "usage: Velmarin --grammar-accuracy"},
        {(dir / "comments.txt").string(), "no fixtures in that file\n"},
    };
    for (const auto& c : cases) {
        GrammarModeOptions o;
        o.fixturePath = c.path;
        o.modelId = "acme/tiny";
        const auto r = accuracy(o, scripted(proofreader));
        EXPECT_EQ(r.code, 2) << c.path.value_or("-");
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    fs::remove_all(dir);
}

TEST(GrammarAccuracyMode, RepeatedRuns) {
    GrammarModeOptions o;
    o.fixturePath = fixtureFile.string();
    o.modelId = "acme/tiny";
    o.grammarModelId = "acme/proof";
    for (std::optional<long long> once :
         {std::optional<long long>(0), std::optional<long long>(-3), std::optional<long long>()}) {
        auto p = std::make_shared<TableProofreader>();
        p->runs = {fixtureAnswers()};
        p->firstSentence = "She go to school every day.";
        o.repeat = once;
        const auto r = accuracy(o, scripted(p));
        EXPECT_NE(r.out.find("=== run 1/1 — acme/proof ==="), std::string::npos);
        EXPECT_EQ(r.out.find("runs scored identically"), std::string::npos);
    }
    {
        auto p = std::make_shared<TableProofreader>();
        p->runs = {fixtureAnswers()};
        p->firstSentence = "She go to school every day.";
        o.repeat = 3;
        const auto r = accuracy(o, scripted(p));
        EXPECT_NE(r.out.find("=== run 3/3"), std::string::npos);
        EXPECT_EQ(r.out.find("NOTE:"), std::string::npos);
        EXPECT_TRUE(text::endsWith(r.out, "\nAll 3 runs scored identically.\n"));
    }
    {
        // The second run changes one corrected text but no verdict.
        auto p = std::make_shared<TableProofreader>();
        auto second = fixtureAnswers();
        second["I has two brothers and a sister."] = "I has two sister and a brother.";
        p->runs = {fixtureAnswers(), second};
        p->firstSentence = "She go to school every day.";
        o.repeat = 2;
        const auto r = accuracy(o, scripted(p));
        EXPECT_NE(r.out.find("NOTE: 1 sentence(s) differ from the previous run — this run's numbers are not "
                             "repeatable.\n"),
                  std::string::npos);
        EXPECT_TRUE(text::endsWith(r.out, "\nAll 2 runs scored identically.\n"));
    }
}

TEST(GrammarAccuracyMode, NoAnswerAtAllIsAFailureNotAnEmptyScore) {
    GrammarModeOptions o;
    o.fixturePath = fixtureFile.string();
    o.modelId = "acme/tiny";
    auto silent = std::make_shared<TableProofreader>();
    silent->runs = {{}};
    auto r = accuracy(o, scripted(silent));
    EXPECT_EQ(r.code, GrammarModes::unavailableExitCode);
    EXPECT_NE(r.out.find("unchecked 8"), std::string::npos);
    EXPECT_NE(r.err.find("chat-style model"), std::string::npos);

    GrammarModeEnvironment none;
    none.makeProofreader = [](const GrammarModeOptions&) {
        return GrammarProofreader{nullptr, std::string("The proofreading model could not be loaded: gone"),
                                  false};
    };
    r = accuracy(o, none);
    EXPECT_EQ(r.code, GrammarModes::unavailableExitCode);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("could not be loaded: gone"), std::string::npos);
}

TEST(GrammarMode, PrintsEditsAndTheCorrectedText) {
    auto p = std::make_shared<TableProofreader>();
    p->runs = {{{"She go to school every days.", "She goes to school every day."},
                {"He said \"hi\" loud.", "He said \"hi\" loudly."}}};
    auto run = [&](GrammarModeOptions o) {
        std::ostringstream out, err;
        int code = GrammarModes::runGrammar(o, out, err, scripted(p));
        return ModeRun{code, out.str(), err.str()};
    };
    GrammarModeOptions o;
    o.modelId = "acme/tiny";
    auto r = run(o);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TEXT:      She go to school every days.\n"
                     "LANGUAGE:  <unset>\n"
                     "EDIT:      [4,2] spelling: \"go\" -> \"goes\"\n"
                     "EDIT:      [23,5] punctuation: \"days.\" -> \"day.\"\n"
                     "CORRECTED: She goes to school every day.\n");
    EXPECT_EQ(r.err, "two-model mode: false — autocomplete=acme/tiny grammar=(shared with autocomplete)\n"
                     "Loading model…\n");

    o.sentence = "He said \"hi\" loud.";
    o.language = "en";
    o.variant = "en_GB";
    r = run(o);
    EXPECT_NE(r.out.find("LANGUAGE:  British English (en, regional: true)\n"), std::string::npos) << r.out;
    EXPECT_EQ(GrammarModes::debugQuoted("a \"b\" \\ \n"), "\"a \\\"b\\\" \\\\ \\n\"");

    o.sentence = "Nothing to see here.";
    o.variant.reset();
    GrammarModeOptions german;
    german.language = "de";
    EXPECT_EQ(GrammarModes::language(german), (GrammarLanguage{"de", "German", false, false}));
    r = run(o);
    EXPECT_NE(r.out.find("LANGUAGE:  American English (en, regional: true)\n"), std::string::npos)
        << "without a variant the language's own dictionary names it: " << r.out;
    EXPECT_NE(r.out.find("EDITS:     (none)\n"), std::string::npos);
    EXPECT_EQ(r.code, GrammarModes::unavailableExitCode) << "no answer is not a clean sentence";

    GrammarModeOptions variantOnly;
    variantOnly.variant = "en_GB";
    EXPECT_EQ(GrammarModes::language(variantOnly), std::nullopt)
        << "--variant without --language changes nothing";
}

TEST(GrammarAccuracyMode, TrainedChatModelThroughTheModelRunner) {
    // The trained models know four novels and nothing of proofreading: under their chat template
    // they ramble until the token budget, which the runner does not take for a corrected sentence.
    // The run goes through the whole runner, gives every fixture its verdict line, and ends as a
    // failure with a message rather than as an empty success.
    const fs::path models = fs::path(VELMARIN_SHARED_DIR) / "models";
    ASSERT_TRUE(fs::exists(models / "tiny-qwen3" / "config.json"))
        << "the trained models are expected in " << models;
    GrammarModeOptions o;
    o.fixturePath = fixtureFile.string();
    o.modelId = "tiny-qwen3";
    GrammarModeEnvironment env;
    env.makeProofreader = [&](const GrammarModeOptions& options) {
        return GrammarModes::modelProofreader(options, models, std::make_shared<FolderLoader>());
    };
    env.now = [] { return SystemClock::shared().now(); };
    const auto r = accuracy(o, env);
    EXPECT_NE(r.out.find("=== run 1/1 — tiny-qwen3 (shared with autocomplete) ===\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("SCORE: exact \\d+/\\d+, other-change \\d+, missed \\d+, "
                                                    "clean kept \\d+/\\d+, clean touched \\d+")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\d+\\.\\ds total, \\d+ ms/sentence\n")));
    const bool everyFixtureUnchecked = r.out.find("unchecked 8\n") != std::string::npos;
    if (everyFixtureUnchecked) {
        EXPECT_EQ(r.code, GrammarModes::unavailableExitCode);
        EXPECT_NE(r.err.find("chat-style model"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// --grammar-accuracy with a copy of a trained model whose tokenizer_config.json holds `config`.
ModeRun accuracyWithTokenizerConfig(const char* model, const std::string& name, const std::string& config) {
    const fs::path source = fs::path(VELMARIN_SHARED_DIR) / "models" / model;
    EXPECT_TRUE(fs::exists(source / "config.json"));
    const fs::path models = fs::temp_directory_path() / ("velmarin-" + name + "-" + std::to_string(::getpid()));
    const fs::path folder = models / name;
    fs::create_directories(folder);
    for (const char* f : {"config.json", "model.safetensors", "tokenizer.json"})
        fs::copy_file(source / f, folder / f, fs::copy_options::overwrite_existing);
    std::ofstream(folder / "tokenizer_config.json") << config;
    GrammarModeOptions o;
    o.fixturePath = fixtureFile.string();
    o.modelId = name;
    GrammarModeEnvironment env;
    env.makeProofreader = [&](const GrammarModeOptions& options) {
        return GrammarModes::modelProofreader(options, models, std::make_shared<FolderLoader>());
    };
    env.now = [] { return 0.0; };
    auto r = accuracy(o, env);
    fs::remove_all(models);
    return r;
}

TEST(GrammarAccuracyMode, AModelWithoutAChatTemplateEndsWithAnError) {
    const auto r = accuracyWithTokenizerConfig("tiny-llama", "plain-llama", "{\"eos_token\": \"<|endoftext|>\"}");
    EXPECT_EQ(r.code, GrammarModes::unavailableExitCode) << r.out;
    EXPECT_TRUE(r.out.empty()) << "nothing is scored with a model that cannot be asked";
    EXPECT_NE(r.err.find("The model plain-llama has no chat template"), std::string::npos) << r.err;
}

// A tokenizer_config.json cut to nothing is a broken file, not a tokenizer without a chat
// template: the mode says which file is broken and how.
TEST(GrammarAccuracyMode, AnEmptyTokenizerConfigIsReportedAsBroken) {
    for (const char* contents : {"", " \n"}) {
        const auto r = accuracyWithTokenizerConfig("tiny-qwen3", "cut-qwen", contents);
        EXPECT_EQ(r.code, GrammarModes::unavailableExitCode) << r.out;
        EXPECT_NE(r.err.find("could not be loaded: tokenizer_config.json: is empty"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("has no chat template"), std::string::npos) << r.err;
    }
}

// A repository's chat template of a few bytes that renders a prompt hundreds of times the
// model's context: --grammar answers at once and says why there is no correction.
TEST(GrammarMode, ATemplatePastTheContextIsRefusedAndTheReasonShown) {
    const fs::path source = fs::path(VELMARIN_SHARED_DIR) / "models" / "tiny-llama";
    ASSERT_TRUE(fs::exists(source / "config.json"));
    const fs::path models = fs::temp_directory_path() / ("velmarin-bigtemplate-" + std::to_string(::getpid()));
    const fs::path folder = models / "hostile-llama";
    fs::create_directories(folder);
    for (const char* f : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(source / f, folder / f, fs::copy_options::overwrite_existing);
    std::ofstream(folder / "chat_template.jinja") << "{{ (messages[-1]['content'] + ' ') * 100000 }}";
    GrammarModeOptions o;
    o.sentence = "She go to school every day.";
    o.modelId = "hostile-llama";
    GrammarModeEnvironment env;
    env.makeProofreader = [&](const GrammarModeOptions& options) {
        return GrammarModes::modelProofreader(options, models, std::make_shared<FolderLoader>());
    };
    env.now = [] { return 0.0; };
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    const int code = GrammarModes::runGrammar(o, out, err, env);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(models);
    EXPECT_EQ(code, GrammarModes::unavailableExitCode) << out.str();
    EXPECT_NE(err.str().find("grammar: no correction (the prompt of 700001 tokens is longer than the model's "
                             "context of 2048 tokens)"),
              std::string::npos)
        << err.str();
    EXPECT_LT(seconds, 60.0) << "evaluating the prompt would take hours";
}
