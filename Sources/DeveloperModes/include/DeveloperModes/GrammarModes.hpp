// The two grammar developer modes of the command line: "--grammar" checks one sentence and
// prints its fixes, "--grammar-accuracy" runs the proofreader over a fixture file and scores it.
// The process entry parses the options and calls these; they return the exit code.
#pragma once

#include "Grammar/GrammarChecker.hpp"
#include "Grammar/GrammarCorrector.hpp"
#include "Grammar/GrammarLanguage.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace corvel {

class ModelLoader;

struct GrammarModeOptions {
    std::optional<std::string> fixturePath;    // "--grammar-accuracy"
    std::optional<std::string> sentence;       // "--grammar"
    std::string modelId;                       // "--model", the catalog's default when absent
    std::optional<std::string> grammarModelId; // "--grammar-model"
    std::optional<std::string> language;       // "--language"
    std::optional<std::string> variant;        // "--variant", read only with "--language"
    std::optional<long long> repeat;           // "--repeat"; nothing when absent or unreadable
};

// A proofreader ready to answer, or the reason there is none.
struct GrammarProofreader {
    std::shared_ptr<GrammarCorrector> corrector;
    std::optional<std::string> unavailable;
    bool supportsTwoModels = false;
};

struct GrammarModeEnvironment {
    // Builds and loads the proofreader for the options; blocks until it can answer or failed.
    std::function<GrammarProofreader(const GrammarModeOptions&)> makeProofreader;
    // The spelling test the checker uses; absent accepts every word.
    GrammarChecker::IsWord isWord;
    // Monotonic seconds, for the timing line.
    std::function<double()> now;
};

namespace GrammarModes {

inline constexpr const char* defaultSentence = "She go to school every days.";
inline constexpr int usageExitCode = 2;
// The proofreader never answered: no chat-style model, or it failed to load.
inline constexpr int unavailableExitCode = 1;

// The runner over a model in the chat prompt style (the raw-continuation style cannot proofread),
// its grammar slot on; `loader` and `modelsDirectory` default to the app's own.
GrammarProofreader modelProofreader(const GrammarModeOptions& options,
                                    std::optional<std::filesystem::path> modelsDirectory = std::nullopt,
                                    std::shared_ptr<ModelLoader> loader = nullptr);
GrammarModeEnvironment defaultEnvironment();

// The language handed to the checker: from "--language" (and "--variant"), or nothing.
std::optional<GrammarLanguage> language(const GrammarModeOptions& options);

// The debug form of a text: quotedForm (ModeSupport.hpp), the one quoting all the modes share.
std::string debugQuoted(const std::string& s);

int runGrammar(const GrammarModeOptions& options, std::ostream& out, std::ostream& err,
               const GrammarModeEnvironment& environment);
int runGrammarAccuracy(const GrammarModeOptions& options, std::ostream& out, std::ostream& err,
                       const GrammarModeEnvironment& environment);

} // namespace GrammarModes
} // namespace corvel
