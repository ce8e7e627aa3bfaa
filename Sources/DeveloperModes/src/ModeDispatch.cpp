// The process entry's table of modes and the run of the chosen one.
#include "DeveloperModes/ModeDispatch.hpp"

#include "DeveloperModes/DeveloperModes.hpp"
#include "DeveloperModes/GrammarModes.hpp"
#include "Support/Text.hpp"

namespace corvel {

const std::array<ModeRow, 18>& modeTable() {
    static const std::array<ModeRow, 18> table{{
        {Mode::resetEula, "--reset-eula"},
        {Mode::aboutSnapshot, "--about-snapshot"},
        {Mode::whatsNewSnapshot, "--whatsnew-snapshot"},
        {Mode::helpSnapshot, "--help-snapshot"},
        {Mode::settingsSnapshot, "--settings-snapshot"},
        {Mode::legalSnapshot, "--legal-snapshot"},
        {Mode::printLegal, "--print-legal"},
        {Mode::complete, "--complete"},
        {Mode::sweep, "--sweep"},
        {Mode::rescore, "--rescore"},
        {Mode::accuracy, "--accuracy"},
        {Mode::type, "--type"},
        {Mode::word, "--word"},
        {Mode::correct, "--correct"},
        {Mode::grammarAccuracy, "--grammar-accuracy"},
        {Mode::grammar, "--grammar"},
        {Mode::axReplaceProbe, "--ax-replace-probe"},
        {Mode::squiggleDemo, "--squiggle-demo"},
    }};
    return table;
}

std::string_view flagOf(Mode mode) {
    for (const auto& row : modeTable())
        if (row.mode == mode) return row.flag;
    return "";
}

Mode chooseMode(const CommandLine& commandLine) {
    for (const auto& row : modeTable())
        if (commandLine.has(row.flag)) return row.mode;
    return Mode::app;
}

SnapshotArguments snapshotArguments(Mode mode, const CommandLine& commandLine) {
    const auto flag = flagOf(mode);
    SnapshotArguments a;
    switch (mode) {
    case Mode::aboutSnapshot:
        a.outputPath = commandLine.valueOr(flag, "/tmp/about.png");
        break;
    case Mode::whatsNewSnapshot:
        a.outputPath = commandLine.valueOr(flag, "/tmp/whatsnew.png");
        break;
    case Mode::helpSnapshot:
        a.outputPath = commandLine.valueOr(flag, "/tmp/help.png");
        break;
    case Mode::squiggleDemo:
        a.outputPath = commandLine.valueOr(flag, "/tmp/squiggle.png");
        break;
    case Mode::settingsSnapshot: {
        a.outputPath = "/tmp/settings.png";
        bool havePath = false;
        const auto& args = commandLine.arguments();
        if (auto at = commandLine.indexOf(flag)) {
            for (size_t i = *at + 1; i < args.size() && !text::startsWith(args[i], "-"); ++i) {
                const bool png = text::endsWith(args[i], ".png");
                if (png && !havePath) {
                    a.outputPath = args[i];
                    havePath = true;
                } else if (!png && !a.tab) {
                    a.tab = args[i];
                }
            }
        }
        break;
    }
    case Mode::legalSnapshot: {
        a.document = commandLine.valueOr(flag, "EULA");
        a.outputPath = "/tmp/legal.png";
        // The path is the element after the document's own place.
        if (auto at = commandLine.indexOf(flag); at && *at + 2 < commandLine.arguments().size())
            a.outputPath = commandLine.arguments()[*at + 2];
        break;
    }
    case Mode::printLegal:
        a.document = commandLine.valueOr(flag, "EULA");
        break;
    default:
        break;
    }
    return a;
}

GrammarModeOptions grammarModeOptions(const CommandLine& commandLine) {
    GrammarModeOptions o;
    o.fixturePath = commandLine.value("--grammar-accuracy");
    o.sentence = commandLine.value("--grammar");
    o.modelId = modelIdArgument(commandLine);
    o.grammarModelId = commandLine.value("--grammar-model");
    o.language = commandLine.value("--language");
    o.variant = commandLine.value("--variant");
    if (auto repeat = commandLine.wholeNumber("--repeat")) o.repeat = static_cast<long long>(*repeat);
    return o;
}

int modeNotAvailable(Mode mode, ModeStreams& streams) {
    const auto flag = flagOf(mode);
    streams.err << "Velmarin: " << (flag.empty() ? std::string_view("the app") : flag)
                << " is not available in this build\n";
    streams.err.flush();
    return exitFailed;
}

namespace {

int runExternal(const ModeFunction& function, Mode mode, const CommandLine& commandLine,
                ModeStreams& streams) {
    if (!function) return modeNotAvailable(mode, streams);
    return function(commandLine, streams);
}

int runGrammarMode(const ModeFunction& override, Mode mode, const CommandLine& commandLine,
                   ModeStreams& streams) {
    if (override) return override(commandLine, streams);
    const auto options = grammarModeOptions(commandLine);
    auto environment = GrammarModes::defaultEnvironment();
    // The same model loader as the other modes, so "--model" may name a model folder too.
    environment.makeProofreader = [](const GrammarModeOptions& o) {
        return GrammarModes::modelProofreader(o, ModeEnvironment().resolvedModelsDirectory(),
                                              std::make_shared<ModeModelLoader>());
    };
    return mode == Mode::grammar
               ? GrammarModes::runGrammar(options, streams.out, streams.err, environment)
               : GrammarModes::runGrammarAccuracy(options, streams.out, streams.err, environment);
}

} // namespace

int runCommandLine(const CommandLine& commandLine, ModeStreams& streams, const ExternalModes& external) {
    ModeEnvironment environment;
    const Mode mode = chooseMode(commandLine);
    switch (mode) {
    case Mode::resetEula:
        return runExternal(external.resetEula, mode, commandLine, streams);
    case Mode::aboutSnapshot:
        return runExternal(external.aboutSnapshot, mode, commandLine, streams);
    case Mode::whatsNewSnapshot:
        return runExternal(external.whatsNewSnapshot, mode, commandLine, streams);
    case Mode::helpSnapshot:
        return runExternal(external.helpSnapshot, mode, commandLine, streams);
    case Mode::settingsSnapshot:
        return runExternal(external.settingsSnapshot, mode, commandLine, streams);
    case Mode::legalSnapshot:
        return runExternal(external.legalSnapshot, mode, commandLine, streams);
    case Mode::printLegal:
        return runExternal(external.printLegal, mode, commandLine, streams);
    case Mode::complete:
        return runCompleteMode(commandLine, streams, environment);
    case Mode::sweep:
        return runSweepMode(commandLine, streams, environment);
    case Mode::rescore:
        return runRescoreMode(commandLine, streams);
    case Mode::accuracy:
        return runAccuracyMode(commandLine, streams, environment);
    case Mode::type:
        return runTypeMode(commandLine, streams, environment);
    case Mode::word:
        return runWordMode(commandLine, streams, environment);
    case Mode::correct:
        return runCorrectMode(commandLine, streams, environment);
    case Mode::grammarAccuracy:
        return runGrammarMode(external.grammarAccuracy, mode, commandLine, streams);
    case Mode::grammar:
        return runGrammarMode(external.grammar, mode, commandLine, streams);
    case Mode::axReplaceProbe:
        return runExternal(external.axReplaceProbe, mode, commandLine, streams);
    case Mode::squiggleDemo:
        return runExternal(external.squiggleDemo, mode, commandLine, streams);
    case Mode::app:
        return runExternal(external.app, mode, commandLine, streams);
    }
    return exitFailed;
}

} // namespace corvel
