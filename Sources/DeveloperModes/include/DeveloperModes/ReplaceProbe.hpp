// "--ax-replace-probe": tries 26 parameter shapes of the one-step range replacement
// ("AXReplaceRangeWithText") on a text view of the probe's own and reports, one line per shape,
// the error code and what happened to the text, so the shapes a desktop honours can be read off.
#pragma once

#include "DeveloperModes/ModeSupport.hpp"
#include "DeveloperModes/OptionReaders.hpp"
#include "Platform/Desktop.hpp"

#include <string>
#include <vector>

namespace corvel {

// The text view the probe works on: a window of the app's own on the real desktop, a field of
// the simulated desktop in tests.
class ProbeTextView {
  public:
    virtual ~ProbeTextView() = default;
    // Shows the view holding `text`, focused and frontmost.
    virtual void present(const std::string& text) = 0;
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() = 0;
    // Lets the desktop catch up (runs the event loop for that long).
    virtual void runLoop(double seconds) = 0;
    // The process that owns the view (the probe's own).
    virtual int32_t processID() = 0;
};

struct ReplaceProbeCandidate {
    std::string label;
    AttributeValue parameter;
};

namespace ReplaceProbe {
inline constexpr const char* testText = "the quick brown fox";
inline constexpr const char* replacement = "THE";
inline constexpr const char* expected = "THE quick brown fox";
inline constexpr int focusAttempts = 30;
inline constexpr double focusPause = 0.1;
inline constexpr double requestPause = 0.05;

// The 26 shapes, in the order they are tried.
std::vector<ReplaceProbeCandidate> candidates();
// The error code a request answered, in the numbering the report uses (0 for success).
int errorCode(AXError error);
// The report's lines and the exit code (0 when every shape was tried, 1 without a focused text area).
struct Result {
    std::vector<std::string> lines;
    int exitCode = 0;
};
Result run(Desktop& desktop, ProbeTextView& view);
} // namespace ReplaceProbe

// The mode: runs the probe and writes the report (the value of "--ax-replace-probe", else
// "/tmp/corvel-ax-probe.txt"). A report that cannot be written is said on standard error and
// ends with code 1.
int runReplaceProbeMode(const CommandLine& commandLine, ModeStreams& streams, Desktop& desktop,
                        ProbeTextView& view);

} // namespace corvel
