// The support folder, resolved once per process, and the paths inside it.
#include "Support/CorvelPaths.hpp"

#include "Support/Defaults.hpp"
#include "Support/Files.hpp"
#include "Xdg.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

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

fs::path ensureSupportDirectory() {
    fs::path dir = supportDirectory();
    createDirectories(dir, 0700);
    return dir;
}

} // namespace corvel::CorvelPaths
