// Whole-file reads and crash-safe writes. A write goes to a temporary file in the target's
// folder and is renamed over the target only when every byte is on disk, so a failure at any
// step leaves the old file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace corvel {

// Replaces `path` with `bytes`. The new file gets `mode` (not filtered by the umask). Throws
// FileError; on failure the old file is intact and no temporary file is left behind. After a
// successful save, temporary files that interrupted saves of `path` left (their writer no
// longer runs) are removed.
void atomicWrite(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// What a whole-file read accepts when the caller gives no limit of its own. No text file the
// program reads whole comes near it; a larger file is refused before a byte is read.
inline constexpr std::uint64_t defaultReadLimitBytes = 64ull << 20;

// Whether a symbolic link as the last part of the path is followed or refused.
enum class Links { follow, refuse };

// A regular file opened for reading. Every file the program reads goes through here: the open
// never blocks (a FIFO or a device at the path can't hold the reader up), and fstat must show a
// regular file before anything is read, so a FIFO, a socket, a device or a folder is refused with
// a message naming the path and what is there. Closed on destruction.
class ReadableFile {
public:
    // Throws FileError: isNotFound() when nothing is at the path; isRefused() when something
    // other than a regular file is there (or a link, with Links::refuse).
    static ReadableFile open(const std::filesystem::path& path, Links links = Links::follow);
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // The size and identity (st_dev, st_ino) seen when the file was opened.
    const struct stat& status() const { return status_; }
    std::uint64_t size() const { return static_cast<std::uint64_t>(status_.st_size); }

    // The whole contents. A file larger than `maxBytes` is refused before it is read (isTooLarge()),
    // and so is one that grows past it while being read.
    std::string readAll(std::uint64_t maxBytes = defaultReadLimitBytes);
    // Reads exactly `size` bytes from the start into `buffer`; throws FileError when the file
    // holds fewer.
    void readExactly(char* buffer, std::size_t size);

private:
    ReadableFile(std::filesystem::path path, int fd, const struct stat& status);
    std::filesystem::path path_;
    int fd_ = -1;
    struct stat status_ {};
};

// The whole file through ReadableFile: refuses anything but a regular file, and a file larger than
// `maxBytes`, before reading. Throws FileError (isNotFound() when it does not exist).
std::string readFile(const std::filesystem::path& path, std::uint64_t maxBytes = defaultReadLimitBytes,
                     Links links = Links::follow);

// Whether anything is at the path, looked at without following a link: a symbolic link counts
// even when it leads nowhere or loops, so reading it then reports why instead of "missing".
bool entryExists(const std::filesystem::path& path);

// Writes an output file that a person named (a report, a rendering): refuses a symbolic link,
// anything but a regular file and a file that belongs to another user at the path, then writes
// through a new file renamed into place (atomicWrite) with mode 0644. Throws FileError.
void writeOutputFile(const std::filesystem::path& path, std::string_view bytes);

// Renames an unreadable file to "<name>.corrupt-<UTC timestamp>" beside it (with a counter when
// that name is taken) so it is kept for the user and not overwritten. Returns the new path;
// throws FileError.
std::filesystem::path moveAside(const std::filesystem::path& path);

// Creates `directory` and any missing parents with `mode` (the folders that already exist keep
// theirs). Throws FileError.
void createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

// Makes an existing folder of the program's own private: one owned by this user gets mode 0700
// (whatever made it before); one owned by another user, or something other than a folder, is
// refused with a FileError that says what to do. A missing folder is left to be created when
// needed (createDirectories, 0700).
void makeOwnFolderPrivate(const std::filesystem::path& directory);

// Appends `bytes` to an open log file (retrying short writes), then empties the file once it has
// grown past `sizeLimitBytes`, so a diagnostic file never grows without bound. Best effort: a
// failed write is dropped.
void appendToCappedLog(int fd, std::string_view bytes, off_t sizeLimitBytes);

} // namespace corvel
