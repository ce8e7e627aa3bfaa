// The installed applications as their desktop entries describe them, for the app picker. A
// desktop entry is data from outside: only the few keys needed are read, its size is capped,
// and its Exec line is never looked at, let alone run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct DesktopApp {
    std::string id;                  // the desktop file id ("org.gnome.TextEditor")
    std::string name;                // Name= of the [Desktop Entry] group
    std::optional<std::string> icon; // Icon=: a theme name or an absolute path
    bool operator==(const DesktopApp&) const = default;
};

namespace DesktopApps {

inline constexpr size_t maxFileBytes = 64 * 1024;
inline constexpr size_t maxEntries = 4000;
inline constexpr size_t maxNameBytes = 256;

// The [Desktop Entry] group of one file: Type=Application, not NoDisplay or Hidden, a non-empty
// Name without control characters. Localized names are not read.
std::optional<DesktopApp> parse(std::string_view contents, std::string id);
// One file (a regular file, or a link to one, of at most maxFileBytes); nothing otherwise.
std::optional<DesktopApp> load(const std::filesystem::path& file, std::string id);
// "applications" under $XDG_DATA_HOME and each of $XDG_DATA_DIRS (with their defaults).
std::vector<std::filesystem::path> applicationDirectories();
// Every app of the folders (an earlier folder wins for the same id), sorted by name. Subfolders
// give ids joined with "-" as the desktop-entry rules say.
std::vector<DesktopApp> installed(const std::vector<std::filesystem::path>& directories);

} // namespace DesktopApps
} // namespace corvel
