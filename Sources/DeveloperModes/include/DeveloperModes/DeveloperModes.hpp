// The developer and evaluation modes built on the model runner and the spelling services. Each
// takes the command line, its output channels and its environment, and returns the exit code
// the process ends with.
#pragma once

#include "DeveloperModes/ModeSupport.hpp"
#include "DeveloperModes/OptionReaders.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "ModelManager/Environment.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvel {

// --- Model options -------------------------------------------------------------------------------

// Which mode a runner configuration is built for.
enum class RunnerMode { complete, sweep, accuracy, type };

// "--confidence" as a positive number; nothing for a missing, unreadable, zero, negative or NaN value.
std::optional<float> confidenceArgument(const CommandLine& commandLine);
// "--model", else the catalog's default model.
std::string modelIdArgument(const CommandLine& commandLine);
// "--length" when it names a length.
std::optional<CompletionLength> lengthArgument(const CommandLine& commandLine);
// The catalog's style for the model and length (honouring CORVEL_PROMPT_STYLE), replaced by a
// valid "--style".
PromptStyle promptStyleArgument(const CommandLine& commandLine, const std::string& modelId,
                                std::optional<CompletionLength> length,
                                const EnvironmentLookup& environment = processEnvironment);
// The runner configuration of a mode, from its options.
MLXPredictor::Configuration runnerConfiguration(RunnerMode mode, const CommandLine& commandLine,
                                                const std::string& modelId, PromptStyle style,
                                                const WordTests& wordTests,
                                                const std::filesystem::path& modelsDirectory);

// --- Modes ---------------------------------------------------------------------------------------

int runCompleteMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment);
int runSweepMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment);
int runTypeMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment);
int runAccuracyMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment);
int runRescoreMode(const CommandLine& commandLine, ModeStreams& streams);
int runWordMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment);
int runCorrectMode(const CommandLine& commandLine, ModeStreams& streams, ModeEnvironment& environment);

// --- Pieces the modes are made of (tested on their own) ------------------------------------------

// The sweep's lines: split at line feeds, carriage returns removed, blank and "#" lines dropped.
std::vector<std::string> sweepLines(std::string_view text);

struct AccuracyDocument {
    std::optional<std::string> context;
    std::string reply;
    bool operator==(const AccuracyDocument&) const = default;
};
// The corpus's documents: one per line that is not blank or a "#" comment after trimming;
// "context ||| reply" splits at the first separator.
std::vector<AccuracyDocument> accuracyDocuments(std::string_view corpus);

// The usage messages.
inline constexpr std::string_view sweepUsage = "usage: Velmarin --sweep <file> [--model id]\n";
inline constexpr std::string_view rescoreUsage = "usage: Velmarin --rescore <run.json>\n";
inline constexpr std::string_view accuracyUsage =
    "usage: Velmarin --accuracy <corpus> [--model id] [--length medium] [--stride N] [--json out.json] "
    "[--no-shadow] [--personalize]\n";

// The generation counters as the replay prints them.
std::string generationStatsText(const GenerationStatsSnapshot& stats);

} // namespace corvel
