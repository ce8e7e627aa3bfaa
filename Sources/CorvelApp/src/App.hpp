// The app's entry once the process entry found no developer flag.
#pragma once

namespace corvel {
// Runs the app until it quits; the process's exit status.
int runApp(int argc, char** argv);
} // namespace corvel
