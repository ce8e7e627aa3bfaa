// Process entry: a developer or evaluation flag runs that one mode and ends the process with its
// exit code; without one the app starts.
#include "CorvelAppCore/ModeDispatch.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace {

// The app itself. Until the app shell stands, this prints the version and usage.
int startApp(const corvel::CommandLine& commandLine, corvel::ModeStreams&) {
    for (const auto& argument : commandLine.arguments())
        if (argument == "--version") {
            std::printf("%s\n", VELMARIN_VERSION);
            return 0;
        }
    std::printf("Velmarin %s: on-device writing autocomplete\n\n"
                "usage: velmarin [--version] [--help]\n",
                VELMARIN_VERSION);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(true);
    const auto commandLine = corvel::CommandLine::fromArgv(argc, argv);
    corvel::ModeStreams streams{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    corvel::ExternalModes external;
    external.app = startApp;
    const int code = corvel::runCommandLine(commandLine, streams, external);
    std::cout.flush();
    std::cerr.flush();
    return code;
}
