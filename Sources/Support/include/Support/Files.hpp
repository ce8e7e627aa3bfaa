// Whole-file reads and crash-safe writes. A write goes to a temporary file in the target's
// folder and is renamed over the target only when every byte is on disk, so a failure at any
// step leaves the old file as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace corvel {

// Replaces `path` with `bytes`. The new file gets `mode` (not filtered by the umask). Throws
// FileError; on failure the old file is intact and no temporary file is left behind. After a
// successful save, temporary files that interrupted saves of `path` left (their writer no
// longer runs) are removed.
void atomicWrite(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole file. Throws FileError (isNotFound() when it does not exist).
std::string readFile(const std::filesystem::path& path);

// Renames an unreadable file to "<name>.corrupt-<UTC timestamp>" beside it (with a counter when
// that name is taken) so it is kept for the user and not overwritten. Returns the new path;
// throws FileError.
std::filesystem::path moveAside(const std::filesystem::path& path);

// Creates `directory` and any missing parents with `mode` (the folders that already exist keep
// theirs). Throws FileError.
void createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

// Appends `bytes` to an open log file (retrying short writes), then empties the file once it has
// grown past `sizeLimitBytes`, so a diagnostic file never grows without bound. Best effort: a
// failed write is dropped.
void appendToCappedLog(int fd, std::string_view bytes, off_t sizeLimitBytes);

} // namespace corvel
