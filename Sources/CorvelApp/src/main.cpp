// Process entry: a developer or evaluation flag runs that one mode and ends the process with its
// exit code; without one the app starts (after answering --version and --help).
#include "App.hpp"
#include "DeveloperModes/ModeDispatch.hpp"
#include "InfoWindows/SnapshotModes.hpp"
#include "ReplaceProbeWindow.hpp"
#include "SettingsWindow/SettingsWindow.hpp"
#include "Support/Defaults.hpp"
#include "Support/Text.hpp"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

void printUsage() {
    std::printf("Velmarin %s: on-device writing autocomplete\n\n"
                "usage: velmarin [--version] [--help]\n",
                VELMARIN_VERSION);
}

} // namespace

int main(int argc, char** argv) {
    const auto commandLine = corvel::CommandLine::fromArgv(argc, argv);
    corvel::ModeStreams streams{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};

    using corvel::CommandLine;
    using corvel::Mode;
    using corvel::ModeStreams;
    namespace snapshot = corvel::SnapshotModes;
    // The window renderings and the legal print: each reads its arguments as the table says.
    auto windowMode = [](Mode mode, auto render) {
        return [mode, render](const CommandLine& line, ModeStreams& s) {
            return render(corvel::snapshotArguments(mode, line), s.out);
        };
    };

    corvel::ExternalModes external;
    external.resetEula = [](const CommandLine&, ModeStreams& s) {
        return snapshot::resetEula(corvel::standardDefaults(), s.out);
    };
    external.aboutSnapshot = windowMode(Mode::aboutSnapshot, [](const auto& a, std::ostream& out) {
        return snapshot::aboutSnapshot(a.outputPath, out);
    });
    external.whatsNewSnapshot = windowMode(Mode::whatsNewSnapshot, [](const auto& a, std::ostream& out) {
        return snapshot::whatsNewSnapshot(a.outputPath, out);
    });
    external.helpSnapshot = windowMode(Mode::helpSnapshot, [](const auto& a, std::ostream& out) {
        return snapshot::helpSnapshot(a.outputPath, out);
    });
    external.legalSnapshot = windowMode(Mode::legalSnapshot, [](const auto& a, std::ostream& out) {
        return snapshot::legalSnapshot(a.document.value_or("EULA"), a.outputPath, out);
    });
    external.printLegal = windowMode(Mode::printLegal, [](const auto& a, std::ostream& out) {
        return snapshot::printLegal(a.document.value_or("EULA"), out);
    });
    external.squiggleDemo = windowMode(Mode::squiggleDemo, [](const auto& a, std::ostream& out) {
        return snapshot::squiggleDemo(a.outputPath, out);
    });
    external.settingsSnapshot = [](const corvel::CommandLine& line, corvel::ModeStreams& s) {
        std::vector<std::string> args;
        if (auto at = line.indexOf("--settings-snapshot"))
            for (size_t i = *at + 1;
                 i < line.arguments().size() && !corvel::text::startsWith(line.arguments()[i], "-"); ++i)
                args.push_back(line.arguments()[i]);
        return corvel::runSettingsSnapshot(args, s.out);
    };
    external.axReplaceProbe = [argc, argv](const corvel::CommandLine& line, corvel::ModeStreams& s) {
        return corvel::runReplaceProbeOnDesktop(line, s, argc, argv);
    };
    external.app = [argc, argv](const corvel::CommandLine& line, corvel::ModeStreams&) {
        if (line.has("--version")) {
            std::printf("%s\n", VELMARIN_VERSION);
            return 0;
        }
        if (line.has("--help")) {
            printUsage();
            return 0;
        }
        return corvel::runApp(argc, argv);
    };

    const int code = corvel::runCommandLine(commandLine, streams, external);
    std::cout.flush();
    std::cerr.flush();
    return code;
}
