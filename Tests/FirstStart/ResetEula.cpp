// Runs the agreement-reset mode on the standard defaults, as the program's "--reset-eula" does,
// for the first-start test (the command line's dispatch lives elsewhere).
#include "InfoWindows/SnapshotModes.hpp"
#include "Support/Defaults.hpp"

#include <iostream>

int main() {
    return corvel::SnapshotModes::resetEula(corvel::standardDefaults(), std::cout);
}
