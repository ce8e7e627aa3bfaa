// What the process table and the installed desktop entries say about a running app: its name, its
// identifier (the desktop entry's id), its children. Everything read here comes from other
// processes' files and is treated as untrusted: sizes are bounded and nothing is executed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::processinfo {

struct DesktopEntry {
    std::string id; // file name without ".desktop", e.g. "org.xfce.mousepad"
    std::string name;
    std::string program; // base name of Exec's program
    std::string startupWMClass;
    bool operator==(const DesktopEntry&) const = default;
};

// The [Desktop Entry] group of one file; nothing when it is not an application entry.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view content, std::string id);

// The program base name of an Exec line: quotes honoured, an "env VAR=..." prefix skipped.
std::string programOfExec(std::string_view exec);

// The entries under `applications/` of the given data folders (earlier folders win for the same
// id). Bounded in files and bytes per file.
std::vector<DesktopEntry> loadDesktopEntries(const std::vector<std::filesystem::path>& dataDirs);
// $XDG_DATA_HOME and $XDG_DATA_DIRS with their defaults.
std::vector<std::filesystem::path> xdgDataDirs();

// The entry for a process whose executable base name (or command name) is `program`.
std::optional<DesktopEntry> entryForProgram(const std::vector<DesktopEntry>& entries,
                                            std::string_view program);

std::optional<std::string> commandName(int32_t pid);    // /proc/<pid>/comm
std::optional<std::string> executableName(int32_t pid); // base name of /proc/<pid>/exe
std::optional<int32_t> parentProcess(int32_t pid);      // PPid
std::vector<int32_t> childProcesses(int32_t pid);
bool isRunning(int32_t pid);
// Stopped by a signal or held by a tracer ("T" or "t" in /proc/PID/stat).
bool isStopped(int32_t pid);

} // namespace corvel::processinfo
