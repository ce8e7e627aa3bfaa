// The support folder, resolved once per process, and the paths inside it.
#include "Support/CorvelPaths.hpp"

#include "Support/Defaults.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Xdg.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel::CorvelPaths {
namespace fs = std::filesystem;

namespace {
std::mutex resolveMutex;
std::optional<fs::path> resolved;
std::optional<fs::path> overridden;

bool somethingAt(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}
} // namespace

bool adoptLegacyDirectory(const fs::path& legacy, const fs::path& current) {
    if (!somethingAt(legacy) || somethingAt(current)) return false;
    // RENAME_NOREPLACE: a folder that appears at `current` meanwhile (even an empty one, which a
    // plain rename would replace) is left alone.
    return ::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) == 0;
}

fs::path resolveSupportDirectory(const fs::path& dataHome) {
    fs::path current = dataHome / "Velmarin";
    adoptLegacyDirectory(dataHome / "Corvel", current);
    return current;
}

fs::path supportDirectory() {
    std::lock_guard lock(resolveMutex);
    if (overridden) return *overridden;
    if (!resolved) resolved = resolveSupportDirectory(xdg::dataHome());
    return *resolved;
}

void overrideSupportDirectory(std::optional<fs::path> directory) {
    std::lock_guard lock(resolveMutex);
    overridden = std::move(directory);
}

fs::path modelsDirectory() { return supportDirectory() / "models"; }
fs::path personalizationFile() { return supportDirectory() / "personalization.json"; }
fs::path snippetsFile() { return supportDirectory() / "snippets.json"; }
fs::path debugLogFile() { return supportDirectory() / "velmarin.log"; }
fs::path surroundingContextSpikeFile() { return supportDirectory() / "surrounding-context-spike.log"; }

std::vector<fs::path> ownFolders() {
    return {FileDefaults::standardFile().parent_path(), supportDirectory(), modelsDirectory()};
}

void makeOwnFoldersPrivate() {
    for (const auto& folder : ownFolders()) makeOwnFolderPrivate(folder);
}

void ensureOwnFoldersWritable() {
    for (const fs::path& folder : {FileDefaults::standardFile().parent_path(), supportDirectory()}) {
        std::error_code problem;
        std::string told;
        try {
            createDirectories(folder, 0700);
            if (::access(folder.c_str(), W_OK | X_OK) != 0) {
                problem = std::error_code(errno, std::generic_category());
                told = "Couldn't write in the folder \u201C" + folder.string() + "\u201D: " + problem.message();
            }
        } catch (const FileError& e) {
            problem = e.code();
            told = e.what();
        }
        if (!problem) continue;
        throw FileError(told + ". Velmarin keeps its settings, the agreement, the setup and what it learns "
                               "there, so nothing could be saved. Make the folder (or the one it is in) writable, "
                               "or start Velmarin with XDG_CONFIG_HOME and XDG_DATA_HOME set to folders you can "
                               "write, then start Velmarin again.",
                        folder, problem);
    }
}

fs::path ensureSupportDirectory() {
    fs::path dir = supportDirectory();
    createDirectories(dir, 0700);
    return dir;
}

} // namespace corvel::CorvelPaths
