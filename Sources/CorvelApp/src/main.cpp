// Process entry: a developer or evaluation flag runs that one mode and ends the process with its
// exit code; without one the app starts (after answering --version and --help).
#include "App.hpp"
#include "CorvelAppCore/ModeDispatch.hpp"
#include "SettingsWindow/SettingsWindow.hpp"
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

    corvel::ExternalModes external;
    external.settingsSnapshot = [](const corvel::CommandLine& line, corvel::ModeStreams& s) {
        std::vector<std::string> args;
        if (auto at = line.indexOf("--settings-snapshot"))
            for (size_t i = *at + 1;
                 i < line.arguments().size() && !corvel::text::startsWith(line.arguments()[i], "-"); ++i)
                args.push_back(line.arguments()[i]);
        return corvel::runSettingsSnapshot(args, s.out);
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
