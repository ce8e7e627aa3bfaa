// "--ax-replace-probe" on the real desktop: a window of our own with a text view, probed over the
// accessibility bus from a worker thread while the main thread keeps answering for the view.
#pragma once

#include "DeveloperModes/ModeSupport.hpp"
#include "DeveloperModes/OptionReaders.hpp"

namespace corvel {

int runReplaceProbeOnDesktop(const CommandLine& commandLine, ModeStreams& streams, int argc, char** argv);

} // namespace corvel
