// The process entry's command line: option readers, the table of modes, the snapshot rows'
// arguments, usage messages and exit codes.
#include "DeveloperModes/DeveloperModes.hpp"
#include "DeveloperModes/ModeDispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

CommandLine cl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/velmarin");
    return CommandLine(std::move(args));
}

struct Captured {
    std::ostringstream out, err;
    ModeStreams streams{out, err, false};
};

// Runs the entry with every external slot recording which one ran.
struct EntryRun {
    int code = -1;
    std::string out, err;
    std::string external;
};

EntryRun runEntry(std::vector<std::string> args) {
    Captured c;
    EntryRun run;
    ExternalModes external;
    auto record = [&run](const char* name) {
        return [&run, name](const CommandLine&, ModeStreams&) {
            run.external = name;
            return 0;
        };
    };
    external.resetEula = record("resetEula");
    external.app = record("app");
    external.grammar = record("grammar");
    run.code = runCommandLine(cl(std::move(args)), c.streams, external);
    run.out = c.out.str();
    run.err = c.err.str();
    return run;
}

fs::path tempFile(const std::string& name, const std::string& bytes) {
    fs::path dir = fs::temp_directory_path() / ("velmarin-modes-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

} // namespace

TEST(OptionReaders, SwitchAndValue) {
    auto c = cl({"--model", "--length", "--length", "short", "--json"});
    EXPECT_TRUE(c.has("--model"));
    EXPECT_FALSE(c.has("--MODEL"));
    EXPECT_FALSE(c.has("/usr/bin/velmarin"));   // element 0 is never a flag
    EXPECT_EQ(c.value("--model"), "--length");  // whatever follows, even another flag
    EXPECT_EQ(c.value("--length"), "--length"); // the first occurrence decides
    EXPECT_EQ(c.value("--json"), std::nullopt); // last element
    EXPECT_EQ(c.value("--missing"), std::nullopt);
    EXPECT_EQ(c.valueOr("--json", "fallback"), "fallback");
}

TEST(OptionReaders, WholeNumbers) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    for (const Case& t :
         {Case{"7", 7}, Case{"+7", 7}, Case{"-7", -7}, Case{"007", 7}, Case{"0", 0},
          Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN},
          Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
          Case{"-", std::nullopt}, Case{" 7", std::nullopt}, Case{"7 ", std::nullopt},
          Case{"7a", std::nullopt}, Case{"++7", std::nullopt}, Case{"1.5", std::nullopt},
          Case{"\u0667", std::nullopt}, Case{"0x10", std::nullopt}})
        EXPECT_EQ(parseWholeNumber(t.text), t.expected) << '"' << t.text << '"';
    EXPECT_EQ(cl({"--stride", "+4"}).wholeNumber("--stride"), 4);
    EXPECT_EQ(cl({"--stride"}).wholeNumber("--stride"), std::nullopt);
}

TEST(OptionReaders, DecimalNumbers) {
    struct Case {
        std::string text;
        std::optional<float> expected;
    };
    for (const Case& t : {Case{"0.1", 0.1f},
                          Case{"+2", 2.f},
                          Case{"-0.5", -0.5f},
                          Case{"1e-2", 0.01f},
                          Case{".5", 0.5f},
                          Case{"0x1p3", 8.f},
                          Case{"inf", INFINITY},
                          Case{"", std::nullopt},
                          Case{" 1", std::nullopt},
                          Case{"\t1", std::nullopt},
                          Case{"\n1", std::nullopt},
                          Case{"\v1", std::nullopt},
                          Case{"\f1", std::nullopt},
                          Case{"\r1", std::nullopt},
                          Case{std::string("\0"
                                           "1",
                                           2),
                               std::nullopt},
                          Case{std::string("1\0"
                                           "5",
                                           3),
                               std::nullopt},
                          Case{"1 ", std::nullopt},
                          Case{"1,5", std::nullopt},
                          Case{"abc", std::nullopt},
                          Case{"0.5x", std::nullopt}})
        EXPECT_EQ(parseDecimalNumber(t.text), t.expected) << '"' << t.text << '"';
    EXPECT_TRUE(std::isnan(*parseDecimalNumber("nan")));
    EXPECT_EQ(shortestDecimal(0.1f), "0.1");
    EXPECT_EQ(shortestDecimal(0.5f), "0.5");
}

TEST(OptionReaders, Lists) {
    using L = std::vector<std::string>;
    EXPECT_EQ(parseList("en,pl"), (L{"en", "pl"}));
    EXPECT_EQ(parseList(",,en,,"), (L{"en"}));
    EXPECT_EQ(parseList(" en , pl"), (L{" en ", " pl"}));
    EXPECT_EQ(parseList(""), L{});
    EXPECT_EQ(cl({"--languages"}).list("--languages"), std::nullopt);
}

TEST(ModeDispatch, FirstFlagOfTheTableWinsWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        Mode expected;
    };
    for (const Case& t : std::vector<Case>{
             {{}, Mode::app},
             {{"--verbose", "--no-heal", "x"}, Mode::app},
             {{"--sweep", "file.txt", "--complete"}, Mode::complete},
             {{"--grammar", "s", "--reset-eula"}, Mode::resetEula},
             {{"--squiggle-demo", "--ax-replace-probe"}, Mode::axReplaceProbe},
             {{"--grammar", "--grammar-accuracy"}, Mode::grammarAccuracy},
             {{"--correct", "--word"}, Mode::word},
             {{"--type", "--accuracy", "c"}, Mode::accuracy},
             {{"--accuracy", "c", "--rescore", "r"}, Mode::rescore},
             {{"--model", "--sweep"}, Mode::sweep},
             {{"--COMPLETE"}, Mode::app},
             {{"--print-legal", "--legal-snapshot"}, Mode::legalSnapshot},
             {{"--settings-snapshot", "--help-snapshot"}, Mode::helpSnapshot},
             {{"--about-snapshot", "--whatsnew-snapshot"}, Mode::aboutSnapshot},
         })
        EXPECT_EQ(chooseMode(cl(t.args)), t.expected) << t.args.size();
    // Every row can be reached.
    for (const auto& row : modeTable())
        EXPECT_EQ(chooseMode(cl({std::string(row.flag)})), row.mode);
}

TEST(ModeDispatch, SnapshotRowsReadTheirArguments) {
    EXPECT_EQ(snapshotArguments(Mode::aboutSnapshot, cl({"--about-snapshot"})).outputPath, "/tmp/about.png");
    EXPECT_EQ(snapshotArguments(Mode::helpSnapshot, cl({"--help-snapshot", "/x/h.png"})).outputPath,
              "/x/h.png");
    EXPECT_EQ(snapshotArguments(Mode::whatsNewSnapshot, cl({})).outputPath, "/tmp/whatsnew.png");
    EXPECT_EQ(snapshotArguments(Mode::squiggleDemo, cl({})).outputPath, "/tmp/squiggle.png");

    auto settings =
        snapshotArguments(Mode::settingsSnapshot,
                          cl({"--settings-snapshot", "general", "/o/s.png", "other", "--model", "m.png"}));
    EXPECT_EQ(settings.outputPath, "/o/s.png");
    EXPECT_EQ(settings.tab, "general");
    settings = snapshotArguments(Mode::settingsSnapshot, cl({"--settings-snapshot", "--model", "general"}));
    EXPECT_EQ(settings.outputPath, "/tmp/settings.png");
    EXPECT_EQ(settings.tab, std::nullopt);

    auto legal = snapshotArguments(Mode::legalSnapshot, cl({"--legal-snapshot", "CHANGELOG"}));
    EXPECT_EQ(legal.document, "CHANGELOG");
    EXPECT_EQ(legal.outputPath, "/tmp/legal.png");
    legal = snapshotArguments(Mode::legalSnapshot, cl({"--legal-snapshot", "/o/l.png"}));
    EXPECT_EQ(legal.document, "/o/l.png");
    legal = snapshotArguments(Mode::legalSnapshot, cl({"--legal-snapshot", "PRIVACY", "/o/p.png"}));
    EXPECT_EQ(legal.outputPath, "/o/p.png");
    EXPECT_EQ(snapshotArguments(Mode::printLegal, cl({"--print-legal"})).document, "EULA");
}

TEST(ModeDispatch, ExternalModesRunThroughTheirSlotsOrSayTheyAreMissing) {
    auto run = runEntry({"--complete", "x", "--reset-eula"});
    EXPECT_EQ(run.external, "resetEula");
    EXPECT_EQ(run.code, 0);

    run = runEntry({"--no-such-flag"});
    EXPECT_EQ(run.external, "app");

    run = runEntry({"--grammar"});
    EXPECT_EQ(run.external, "grammar");

    for (const char* flag :
         {"--about-snapshot", "--whatsnew-snapshot", "--help-snapshot", "--settings-snapshot",
          "--legal-snapshot", "--print-legal", "--ax-replace-probe", "--squiggle-demo"}) {
        run = runEntry({flag});
        EXPECT_EQ(run.code, 1) << flag;
        EXPECT_EQ(run.err, std::string("Velmarin: ") + flag + " is not available in this build\n");
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(ModeDispatch, UsageMessagesAndExitCodeTwo) {
    const auto notUtf8 = tempFile("latin1.txt", "caf\xe9\n");
    const auto notReport = tempFile("bad.json", R"({"samples":[{"position":"nowhere"}]})");
    const auto folder = fs::temp_directory_path();
    constexpr std::string_view grammarAccuracyUsage =
        "usage: Velmarin --grammar-accuracy <fixtures> [--model id] [--grammar-model id] [--language pl] "
        "[--variant en_GB] [--repeat N]\n";
    struct Case {
        std::vector<std::string> args;
        std::string_view usage;
    };
    for (const Case& t : std::vector<Case>{
             {{"--sweep"}, sweepUsage},
             {{"--sweep", "/nonexistent/file.txt"}, sweepUsage},
             {{"--sweep", notUtf8.string()}, sweepUsage},
             {{"--sweep", folder.string()}, sweepUsage},
             {{"--rescore"}, rescoreUsage},
             {{"--rescore", "/nonexistent/run.json"}, rescoreUsage},
             {{"--rescore", notReport.string()}, rescoreUsage},
             {{"--rescore", notUtf8.string()}, rescoreUsage},
             {{"--accuracy"}, accuracyUsage},
             {{"--accuracy", "/nonexistent/corpus.txt"}, accuracyUsage},
             {{"--accuracy", notUtf8.string()}, accuracyUsage},
             {{"--grammar-accuracy"}, grammarAccuracyUsage},
             {{"--grammar-accuracy", "/nonexistent/fixtures.txt"}, grammarAccuracyUsage},
         }) {
        auto run = runEntry(t.args);
        EXPECT_EQ(run.code, 2) << t.args[0];
        EXPECT_EQ(run.err, t.usage);
        EXPECT_TRUE(run.out.empty());
    }
    fs::remove_all(notUtf8.parent_path());
    EXPECT_EQ(sweepUsage, "usage: Velmarin --sweep <file> [--model id]\n");
    EXPECT_EQ(rescoreUsage, "usage: Velmarin --rescore <run.json>\n");
    EXPECT_EQ(accuracyUsage,
              "usage: Velmarin --accuracy <corpus> [--model id] [--length medium] [--stride N] "
              "[--json out.json] [--no-shadow] [--personalize]\n");
}

TEST(ModeDispatch, ReplayRejectsAnEmptyTextAndNegativeCounts) {
    for (auto args : std::vector<std::vector<std::string>>{{"--type", ""},
                                                           {"--type", "abc", "--keystrokes", "-1"},
                                                           {"--type", "abc", "--interval", "-5"}}) {
        auto run = runEntry(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find("usage: Velmarin --type"), std::string::npos);
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(ModeDispatch, GrammarModesGetTheirOptionsFromTheCommandLine) {
    auto o = grammarModeOptions(cl({"--grammar", "She go.", "--model", "m", "--grammar-model", "g",
                                    "--language", "en", "--variant", "en_GB", "--repeat", "+3"}));
    EXPECT_EQ(o.sentence, "She go.");
    EXPECT_EQ(o.fixturePath, std::nullopt);
    EXPECT_EQ(o.modelId, "m");
    EXPECT_EQ(o.grammarModelId, "g");
    EXPECT_EQ(o.language, "en");
    EXPECT_EQ(o.variant, "en_GB");
    EXPECT_EQ(o.repeat, 3);
    o = grammarModeOptions(cl({"--grammar-accuracy", "f.txt", "--repeat", "3x"}));
    EXPECT_EQ(o.fixturePath, "f.txt");
    EXPECT_EQ(o.repeat, std::nullopt);
    EXPECT_EQ(o.modelId, "Quenmoor/gemma-4-E2B-6bit");
}

TEST(ModeOptions, ConfidenceStyleAndLength) {
    EXPECT_EQ(confidenceArgument(cl({"--confidence", "0.5", "--confidence", "0.9"})), 0.5f);
    for (const char* bad : {"0", "-0.3", "nan", "x", " 0.5"})
        EXPECT_EQ(confidenceArgument(cl({"--confidence", bad})), std::nullopt) << bad;
    EXPECT_EQ(confidenceArgument(cl({"--confidence"})), std::nullopt);

    EXPECT_EQ(lengthArgument(cl({"--length", "long"})), CompletionLength::long_);
    EXPECT_EQ(lengthArgument(cl({"--length", "Long"})), std::nullopt);
    EXPECT_EQ(modelIdArgument(cl({})), "Quenmoor/gemma-4-E2B-6bit");
    EXPECT_EQ(modelIdArgument(cl({"--model", "--length"})), "--length");

    EnvironmentLookup rawEnv = [](std::string_view name) -> std::optional<std::string> {
        if (name == "CORVEL_PROMPT_STYLE") return "rawContinuation";
        return std::nullopt;
    };
    EXPECT_EQ(promptStyleArgument(cl({"--style", "chat"}), "any/model", std::nullopt, rawEnv),
              PromptStyle::chat);
    EXPECT_EQ(promptStyleArgument(cl({"--style", "Chat"}), "any/model", std::nullopt, rawEnv),
              PromptStyle::rawContinuation);
}

TEST(ModeOptions, RunnerConfigurationPerMode) {
    const auto args = cl({"--temperature", "0.7", "--penalty", "1.2", "--confidence", "0.4", "--no-heal",
                          "--no-inflect", "--model-word-boundary"});
    const fs::path models = "/m";
    auto complete = runnerConfiguration(RunnerMode::complete, args, "id", PromptStyle::chat, {}, models);
    EXPECT_FLOAT_EQ(complete.temperature, 0.1f);
    EXPECT_EQ(complete.repetitionPenalty, std::nullopt);
    EXPECT_EQ(complete.confidenceThreshold, 0.4f);
    EXPECT_FALSE(complete.healsPartialWords);
    EXPECT_FALSE(complete.offersInflections);
    EXPECT_TRUE(complete.modelChoosesWordBoundary);
    EXPECT_EQ(complete.modelsDirectory, models);
    EXPECT_EQ(complete.maxTokens, 48);
    EXPECT_EQ(complete.maxCharacters, 200);

    auto sweep = runnerConfiguration(RunnerMode::sweep, args, "id", PromptStyle::chat, {}, models);
    EXPECT_FLOAT_EQ(sweep.temperature, 0.7f);
    EXPECT_EQ(sweep.repetitionPenalty, 1.2f);
    EXPECT_EQ(sweep.confidenceThreshold, 0.0f);
    EXPECT_TRUE(sweep.offersInflections);

    auto accuracy = runnerConfiguration(RunnerMode::accuracy, cl({}), "id", PromptStyle::chat, {}, models);
    EXPECT_TRUE(accuracy.modelChoosesWordBoundary);
    EXPECT_EQ(accuracy.confidenceThreshold, std::nullopt);
    EXPECT_FLOAT_EQ(accuracy.temperature, 0.1f);
    EXPECT_EQ(accuracy.boundaryConfidenceMargin, std::nullopt);

    // Settings that are no numbers a sampler can use leave the defaults in place.
    for (const char* bad : {"nan", "inf", "-inf", "-0.5"}) {
        auto c = runnerConfiguration(RunnerMode::sweep, cl({"--temperature", bad, "--penalty", bad}), "id",
                                     PromptStyle::chat, {}, models);
        EXPECT_FLOAT_EQ(c.temperature, 0.1f) << bad;
        EXPECT_EQ(c.repetitionPenalty, std::nullopt) << bad;
    }
    EXPECT_EQ(runnerConfiguration(RunnerMode::sweep, cl({"--penalty", "0"}), "id", PromptStyle::chat, {}, models)
                  .repetitionPenalty,
              std::nullopt);

    auto type = runnerConfiguration(RunnerMode::type, cl({}), "id", PromptStyle::chat, {}, models);
    EXPECT_FALSE(type.modelChoosesWordBoundary);
    EXPECT_EQ(type.confidenceThreshold, 0.0f);
    EXPECT_TRUE(type.healsPartialWords);
}

TEST(ModeInputs, SweepLines) {
    using L = std::vector<std::string>;
    EXPECT_EQ(sweepLines("one\r\ntwo\r\n"), sweepLines("one\ntwo\n"));
    EXPECT_EQ(sweepLines("one\r\ntwo\r\n"), (L{"one", "two"}));
    EXPECT_EQ(sweepLines("  \t\n# comment\n  # indented\nkeep \n\n"), (L{"  # indented", "keep "}));
    EXPECT_EQ(sweepLines(""), L{});
}

TEST(ModeInputs, AccuracyDocuments) {
    auto docs =
        accuracyDocuments("  # comment\nHi there ||| Thanks ||| again\r\n\n  plain reply \t\nx\r y\n");
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0], (AccuracyDocument{"Hi there", "Thanks ||| again"}));
    EXPECT_EQ(docs[1], (AccuracyDocument{std::nullopt, "plain reply"}));
    EXPECT_EQ(docs[2], (AccuracyDocument{std::nullopt, "x y"}));
    EXPECT_TRUE(accuracyDocuments("\n\n#only\n").empty());
}
