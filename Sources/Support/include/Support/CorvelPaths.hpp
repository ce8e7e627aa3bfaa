// The support folder ($XDG_DATA_HOME/Velmarin) and every file and folder kept in it. Reading a
// path creates nothing; writers call ensureSupportDirectory() (or create their own folder).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace corvel::CorvelPaths {

// Resolved once per process: the data home (XDG_DATA_HOME when absolute, else
// ~/.local/share) joined with "Velmarin", after adopting a legacy "Corvel" folder beside it.
std::filesystem::path supportDirectory();
std::filesystem::path modelsDirectory();             // "models"
std::filesystem::path personalizationFile();         // "personalization.json"
std::filesystem::path snippetsFile();                // "snippets.json"
std::filesystem::path debugLogFile();                // "velmarin.log"
std::filesystem::path surroundingContextSpikeFile(); // "surrounding-context-spike.log"

// Creates the support folder (mode 0700, missing parents too) and returns it. Throws FileError.
std::filesystem::path ensureSupportDirectory();

// The program's own folders: the settings folder (the parent of the settings file), the support
// folder and the models folder.
std::vector<std::filesystem::path> ownFolders();
// At start: each of ownFolders() that exists is made private (makeOwnFolderPrivate). Throws
// FileError for a folder that belongs to another user or is not a folder.
void makeOwnFoldersPrivate();

// At start, before anything is asked of the user: creates the settings folder and the support
// folder when missing (mode 0700) and checks that both can be written. Throws FileError, saying
// what to do, when either cannot be made or written.
void ensureOwnFoldersWritable();

// What supportDirectory() computes, under any data home: adopts dataHome/"Corvel" when only it
// exists, then returns dataHome/"Velmarin".
std::filesystem::path resolveSupportDirectory(const std::filesystem::path& dataHome);
// Moves `legacy` to `current` when something exists at `legacy` and nothing at `current`; never
// replaces anything at `current`. True when it moved. A failed move is ignored.
bool adoptLegacyDirectory(const std::filesystem::path& legacy, const std::filesystem::path& current);

// Tests and developer modes: use `directory` as the support folder from now on; nullopt goes
// back to the normal folder.
void overrideSupportDirectory(std::optional<std::filesystem::path> directory);

} // namespace corvel::CorvelPaths
