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

std::string readFile(const fs::path& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) fail("Couldn't read", path, lastError());
    struct stat st;
    if (::fstat(f.fd, &st) != 0) fail("Couldn't read", path, lastError());
    if (S_ISDIR(st.st_mode)) fail("Couldn't read", path, std::make_error_code(std::errc::is_a_directory));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Couldn't read", path, lastError());
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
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
