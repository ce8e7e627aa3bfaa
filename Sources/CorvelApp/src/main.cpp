// Process entry: answers --version and --help, and otherwise runs the app.
#include "App.hpp"

#include <cstdio>
#include <cstring>

namespace {
void printUsage() {
    std::printf("Velmarin %s: on-device writing autocomplete\n\n"
                "usage: velmarin [--version] [--help]\n",
                VELMARIN_VERSION);
}
} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", VELMARIN_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            printUsage();
            return 0;
        }
    }
    return corvel::runApp(argc, argv);
}
