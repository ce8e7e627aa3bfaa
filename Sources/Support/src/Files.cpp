// Whole-file reads, atomic replacement and keeping unreadable files aside.
#include "Support/Files.hpp"

#include "Support/Errors.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <signal.h>
#include <utility>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::error_code code) {
    throw FileError(what + " “" + path.string() + "”: " + code.message(), path, code);
}

// Closes on scope exit unless released.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int closeNow() {
        int rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(10, '0');
    for (auto& c : s) c = digits[rng() % 36];
    return s;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

fs::path folderOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// renameat2 with RENAME_NOREPLACE: never clobbers a file that appears between our check and
// the rename. Falls back to a checked rename on file systems that lack the flag.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// Temporary files are "." + name + ".tmp-" + writer's pid + "-" + random; older versions of the
// program left the pid out.
std::string temporaryPrefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// A save killed between creating its temporary file and the rename leaves that file behind;
// the next successful save of the same file removes the ones whose writer is gone. A writer
// that still runs (this process included) may be in the middle of its own save.
constexpr auto staleUnnamedTemporaryAge = std::chrono::hours(1);

bool isStaleTemporary(const fs::path& folder, const std::string& name, const std::string& prefix) {
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash != std::string::npos && dash > 0 && dash <= 10 &&
        rest.find_first_not_of("0123456789") == dash) {
        const long long pid = std::stoll(rest.substr(0, dash));
        if (pid == ::getpid()) return false;
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    struct stat st;
    if (::fstatat(AT_FDCWD, (folder / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age > staleUnnamedTemporaryAge;
}

void removeStaleTemporaries(const fs::path& folder, const fs::path& path) {
    const std::string prefix = temporaryPrefix(path);
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (isStaleTemporary(folder, name, prefix)) ::unlink((folder / name).c_str());
    }
}

} // namespace

void atomicWrite(const fs::path& path, std::string_view bytes, mode_t mode) {
    if (path.filename().empty()) fail("Couldn't save", path, std::make_error_code(std::errc::is_a_directory));
    const fs::path folder = folderOf(path);

    Fd tmp;
    fs::path tmpPath;
    for (int attempt = 0; attempt < 16 && tmp.fd < 0; ++attempt) {
        tmpPath = folder / (temporaryPrefix(path) + std::to_string(::getpid()) + "-" + randomSuffix());
        tmp.fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (tmp.fd < 0 && errno != EEXIST) fail("Couldn't save", path, lastError());
    }
    if (tmp.fd < 0) fail("Couldn't save", path, std::make_error_code(std::errc::file_exists));

    auto abandon = [&](std::error_code code) {
        tmp.closeNow();
        ::unlink(tmpPath.c_str());
        fail("Couldn't save", path, code);
    };
    // The umask may have narrowed the mode given to open(); the caller's mode is the contract.
    if (::fchmod(tmp.fd, mode) != 0) abandon(lastError());
    if (!writeAll(tmp.fd, bytes)) abandon(lastError());
    if (::fsync(tmp.fd) != 0) abandon(lastError());
    if (tmp.closeNow() != 0) {
        auto code = lastError();
        ::unlink(tmpPath.c_str());
        fail("Couldn't save", path, code);
    }
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
        auto code = lastError();
        ::unlink(tmpPath.c_str());
        fail("Couldn't save", path, code);
    }
    // Make the rename itself durable. The new contents are in place either way, so a failure
    // here is not reported.
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
    removeStaleTemporaries(folder, path);
}

namespace {

// What is at a path, in words, for the message that refuses it.
const char* kindOfNonRegularFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

[[noreturn]] void refuse(const fs::path& path, mode_t mode) {
    const auto code = S_ISDIR(mode) ? std::make_error_code(std::errc::is_a_directory)
                                    : std::make_error_code(std::errc::invalid_argument);
    throw FileError("Couldn't read “" + path.string() + "”: it is " + kindOfNonRegularFile(mode) +
                        ", not a regular file; remove it or put a regular file in its place",
                    path, code);
}

[[noreturn]] void refuseSize(const fs::path& path, std::uint64_t maxBytes) {
    throw FileError("Couldn't read “" + path.string() + "”: it is larger than " + std::to_string(maxBytes) +
                        " bytes, more than such a file ever holds",
                    path, std::make_error_code(std::errc::file_too_large));
}

} // namespace

ReadableFile::ReadableFile(fs::path path, int fd, const struct stat& status)
    : path_(std::move(path)), fd_(fd), status_(status) {}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

ReadableFile ReadableFile::open(const fs::path& path, Links links) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    Fd f;
    f.fd = ::open(path.c_str(), flags);
    if (f.fd < 0) {
        const std::error_code code = lastError();
        if (code.value() == ELOOP && links == Links::refuse) refuse(path, S_IFLNK);
        // A socket cannot be opened at all (ENXIO): say what is there rather than the bare errno.
        struct stat st {};
        if (code.value() == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse(path, st.st_mode);
        fail("Couldn't read", path, code);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) fail("Couldn't read", path, lastError());
    if (!S_ISREG(st.st_mode)) refuse(path, st.st_mode);
    // Back to blocking reads: a regular file never waits, and some file systems (FUSE) answer
    // EAGAIN to a non-blocking read.
    const int current = ::fcntl(f.fd, F_GETFL);
    if (current >= 0) (void)::fcntl(f.fd, F_SETFL, current & ~O_NONBLOCK);
    ReadableFile file(path, f.fd, st);
    f.fd = -1;
    return file;
}

std::string ReadableFile::readAll(std::uint64_t maxBytes) {
    if (size() > maxBytes) refuseSize(path_, maxBytes);
    std::string out;
    out.reserve(static_cast<size_t>(size()));
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Couldn't read", path_, lastError());
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (out.size() + static_cast<size_t>(n) > maxBytes) refuseSize(path_, maxBytes);
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

void ReadableFile::readExactly(char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Couldn't read", path_, lastError());
        }
        if (n == 0) fail("Couldn't read", path_, std::make_error_code(std::errc::io_error));
        done += static_cast<size_t>(n);
    }
}

std::string readFile(const fs::path& path, std::uint64_t maxBytes, Links links) {
    return ReadableFile::open(path, links).readAll(maxBytes);
}

void writeOutputFile(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            throw FileError("Refusing to write “" + path.string() + "”: it is a symbolic link", path,
                            std::make_error_code(std::errc::too_many_symbolic_link_levels));
        if (!S_ISREG(st.st_mode))
            throw FileError("Refusing to write “" + path.string() + "”: it is " + kindOfNonRegularFile(st.st_mode) +
                                ", not a regular file",
                            path, std::make_error_code(std::errc::invalid_argument));
        if (st.st_uid != ::geteuid())
            throw FileError("Refusing to replace “" + path.string() + "”: it belongs to another user", path,
                            std::make_error_code(std::errc::permission_denied));
    }
    atomicWrite(path, bytes, 0644);
}

fs::path moveAside(const fs::path& path) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.filename().string() + ".corrupt-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        fs::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        if (renameNoReplace(path, target) == 0) return target;
        if (errno != EEXIST) fail("Couldn't move aside", path, lastError());
    }
    fail("Couldn't move aside", path, std::make_error_code(std::errc::file_exists));
}

bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void createDirectories(const fs::path& directory, mode_t mode) {
    if (directory.empty()) return;
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        fail("Couldn't create the folder", directory, std::make_error_code(std::errc::not_a_directory));
    }
    fs::path parent = directory.parent_path();
    if (!parent.empty() && parent != directory) createDirectories(parent, mode);
    if (::mkdir(directory.c_str(), mode) != 0) {
        if (errno == EEXIST && ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        fail("Couldn't create the folder", directory, lastError());
    }
    // mkdir applies the umask; the folder must end up exactly as private as asked.
    ::chmod(directory.c_str(), mode);
}

namespace {
// `inTheWay` is something other than a folder at `directory` or at one of the folders above it.
FileError notAFolder(const fs::path& inTheWay, const fs::path& directory) {
    const std::string where = inTheWay == directory ? "there" : "in “" + directory.string() + "”";
    return FileError("“" + inTheWay.string() + "” is not a folder; Velmarin keeps its files " + where +
                         ". Move it away, then start Velmarin again.",
                     inTheWay, std::make_error_code(std::errc::not_a_directory));
}
} // namespace

void makeOwnFolderPrivate(const fs::path& directory) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        const std::error_code code = lastError();
        if (code.value() == ENOTDIR) {
            // A file stands where one of the folders above should be: the nearest one that exists
            // is it.
            for (fs::path up = directory.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
                struct stat above {};
                if (::stat(up.c_str(), &above) != 0) continue;
                if (!S_ISDIR(above.st_mode)) throw notAFolder(up, directory);
                break;
            }
        }
        fail("Couldn't check the folder", directory, code);
    }
    if (!S_ISDIR(st.st_mode)) throw notAFolder(directory, directory);
    if (st.st_uid != ::geteuid())
        throw FileError("“" + directory.string() + "” belongs to another user (uid " + std::to_string(st.st_uid) +
                            "); Velmarin keeps private files there and won't use it. Give it to your user "
                            "(chown) or remove it, then start Velmarin again.",
                        directory, std::make_error_code(std::errc::permission_denied));
    if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
        const std::error_code code = lastError();
        throw FileError("Couldn't make the folder private “" + directory.string() + "”: " + code.message() +
                            ". Velmarin keeps private files there and uses the folder only when no one else can "
                            "open it. Make it private (chmod 700; a read-only file system must be made writable "
                            "first), then start Velmarin again.",
                        directory, code);
    }
}

void appendToCappedLog(int fd, std::string_view bytes, off_t sizeLimitBytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset > sizeLimitBytes) {
        (void)::ftruncate(fd, 0);
        (void)::lseek(fd, 0, SEEK_SET);
    }
}

} // namespace corvel
