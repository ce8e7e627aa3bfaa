// The process entry's decision: which developer or evaluation mode the command line asks for
// (the first flag of the table that is present, wherever it stands), the arguments the entry
// reads for it, and the run of that mode to its exit code. Modes built elsewhere (window
// snapshots, grammar modes, the probe over the real desktop, the app itself) are plugged in
// through ExternalModes; until they are, they report that they are not available.
#pragma once

#include "DeveloperModes/GrammarModes.hpp"
#include "DeveloperModes/ModeSupport.hpp"
#include "DeveloperModes/OptionReaders.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

enum class Mode {
    resetEula,
    aboutSnapshot,
    whatsNewSnapshot,
    helpSnapshot,
    settingsSnapshot,
    legalSnapshot,
    printLegal,
    complete,
    sweep,
    rescore,
    accuracy,
    type,
    word,
    correct,
    grammarAccuracy,
    grammar,
    axReplaceProbe,
    squiggleDemo,
    app, // none of the flags: the menu-bar app
};

struct ModeRow {
    Mode mode;
    std::string_view flag;
};

// The table in the order the entry tries it.
const std::array<ModeRow, 18>& modeTable();
std::string_view flagOf(Mode mode); // "" for the app
Mode chooseMode(const CommandLine& commandLine);

// Arguments the entry reads for the snapshot rows.
struct SnapshotArguments {
    std::string outputPath;
    std::optional<std::string> tab;      // settings snapshot only
    std::optional<std::string> document; // legal snapshot and print
    bool operator==(const SnapshotArguments&) const = default;
};
// Rows 2-7 and 18 (the app's windows, the legal documents, the underline style).
SnapshotArguments snapshotArguments(Mode mode, const CommandLine& commandLine);

// Defaults of the modes' own leading arguments.
inline constexpr std::string_view defaultCompleteText = "Thanks for your";
inline constexpr std::string_view defaultTypeText = "Thanks for your help with the report";
inline constexpr std::string_view defaultWordPrefix = "szyb";
inline constexpr std::string_view defaultCorrectText = "I will organise ";
inline constexpr std::string_view defaultGrammarSentence = "She go to school every days.";
inline constexpr std::string_view defaultProbeReportPath = "/tmp/corvel-ax-probe.txt";

// Exit codes of the modes.
inline constexpr int exitFinished = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;

// A mode run elsewhere: the command line and the output channels in, the exit code out.
using ModeFunction = std::function<int(const CommandLine&, ModeStreams&)>;

// The grammar modes' options as the command line gives them.
GrammarModeOptions grammarModeOptions(const CommandLine& commandLine);

// Modes whose slot is empty report that they are not available, except the grammar modes, which
// then run this library's own.
struct ExternalModes {
    ModeFunction resetEula;
    ModeFunction aboutSnapshot;
    ModeFunction whatsNewSnapshot;
    ModeFunction helpSnapshot;
    ModeFunction settingsSnapshot;
    ModeFunction legalSnapshot;
    ModeFunction printLegal;
    ModeFunction grammarAccuracy;
    ModeFunction grammar;
    ModeFunction axReplaceProbe;
    ModeFunction squiggleDemo;
    ModeFunction app;
};

// One line on standard error naming the mode, and the failure code.
int modeNotAvailable(Mode mode, ModeStreams& streams);

// Runs the mode the command line asks for and returns its exit code. Modes of this library run
// here; the others through `external`.
int runCommandLine(const CommandLine& commandLine, ModeStreams& streams, const ExternalModes& external);

} // namespace corvel
