// The developer modes that render the information windows to PNG, print a legal text as its
// parsed blocks, clear the agreement acceptance and draw the underline demo. Each takes what the
// command line gave it and the streams to write to, and answers the process's exit code.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace corvel {

class Defaults;

namespace SnapshotModes {

// "--reset-eula": clears the stored acceptance; always 0.
int resetEula(Defaults& defaults, std::ostream& out);
// "--about-snapshot" (default "/tmp/about.png").
int aboutSnapshot(const std::filesystem::path& path, std::ostream& out);
// "--whatsnew-snapshot" (default "/tmp/whatsnew.png").
int whatsNewSnapshot(const std::filesystem::path& path, std::ostream& out);
// "--help-snapshot" (default "/tmp/help.png"): the window's content size, then the PNG.
int helpSnapshot(const std::filesystem::path& path, std::ostream& out);
// "--legal-snapshot" (defaults "EULA", "/tmp/legal.png").
int legalSnapshot(const std::string& document, const std::filesystem::path& path, std::ostream& out);
// "--print-legal" (default "EULA").
int printLegal(const std::string& document, std::ostream& out);
// "--squiggle-demo" (default "/tmp/squiggle.png").
int squiggleDemo(const std::filesystem::path& path, std::ostream& out);

} // namespace SnapshotModes
} // namespace corvel
