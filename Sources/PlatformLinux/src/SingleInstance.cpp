#include "PlatformLinux/SingleInstance.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvel {
namespace fs = std::filesystem;

namespace {

constexpr const char* folderName = "velmarin";
constexpr size_t maxRequestBytes = 128;

// A folder or file that only this user can reach: owned by the user, no access for others.
bool isPrivate(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

bool peerIsThisUser(int fd) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void setTimeouts(int fd, double seconds) {
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line, without its line break, of at most maxRequestBytes; nothing on a timeout or error.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < maxRequestBytes) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

bool address(const fs::path& path, sockaddr_un& out) {
    out = {};
    out.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof out.sun_path) return false;
    std::memcpy(out.sun_path, s.c_str(), s.size() + 1);
    return true;
}

} // namespace

SingleInstance::SingleInstance(fs::path runtimeDirectory, std::string display, fs::path fallbackParent)
    : runtimeDirectory_(std::move(runtimeDirectory)), fallbackParent_(std::move(fallbackParent)) {
    // ":0" and ":0.0" name the same display: the screen number after the dot is left out.
    if (const size_t colon = display.rfind(':'); colon != std::string::npos) {
        if (const size_t dot = display.find('.', colon); dot != std::string::npos) display.erase(dot);
    }
    for (char c : display)
        key_ += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    if (key_.empty()) key_ = "default";
}

SingleInstance::~SingleInstance() {
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlinkat(folderFd_, socketPath().filename().c_str(), 0);
    }
    if (lockFd_ >= 0) ::close(lockFd_); // releases the lock
    if (folderFd_ >= 0) ::close(folderFd_);
}

fs::path SingleInstance::socketPath() const { return folder_ / ("instance-" + key_ + ".sock"); }

int SingleInstance::openPrivateFolder(int parent, const fs::path& path) {
    const std::string name = path.filename().string();
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        problem_ = "cannot make the lock folder " + path.string() + ": " + std::strerror(errno);
        return -1;
    }
    // O_NOFOLLOW: a symbolic link put in place of the folder is refused, not followed.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !isPrivate(st)) {
        problem_ = "the lock folder " + path.string() + " is not a private folder of this user (owned by them, " +
                   "mode 700, not a link)";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool SingleInstance::openFolder() {
    if (folderFd_ >= 0) return true;
    std::string why;
    int runtime = -1;
    struct stat st {};
    if (runtimeDirectory_.empty() || !runtimeDirectory_.is_absolute()) {
        why = "XDG_RUNTIME_DIR is not set";
    } else {
        // A runtime folder that is named but missing is made, private, as the toolkit makes it
        // once the program runs: a later start must find the lock where this one takes it.
        struct stat existing {};
        if (::lstat(runtimeDirectory_.c_str(), &existing) != 0 && errno == ENOENT) {
            fs::path made;
            for (const auto& part : runtimeDirectory_) {
                made /= part;
                if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) break;
            }
        }
        runtime = ::open(runtimeDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (runtime < 0 || ::fstat(runtime, &st) != 0 || !isPrivate(st)) {
            why = "the runtime folder (XDG_RUNTIME_DIR) is missing or not private to this user";
            if (runtime >= 0) ::close(runtime);
            runtime = -1;
        }
    }
    if (runtime >= 0) {
        folder_ = runtimeDirectory_ / folderName;
        folderFd_ = openPrivateFolder(runtime, folder_);
        ::close(runtime);
        return folderFd_ >= 0;
    }
    // No runtime folder to use: a folder of this user's own in the shared temporary folder, whose
    // sticky bit keeps others from replacing it once it is there. One that someone else put in
    // its place first is refused above, never used.
    folder_ = fallbackParent_ / (std::string(folderName) + "-" + std::to_string(::geteuid()));
    const int parent = ::open(fallbackParent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        problem_ = why + ", and " + fallbackParent_.string() + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    folderFd_ = openPrivateFolder(parent, folder_);
    ::close(parent);
    if (folderFd_ < 0) {
        problem_ = why + "; " + problem_;
        return false;
    }
    problem_ = why + "; the lock is in " + folder_.string();
    return true;
}

SingleInstance::Claim SingleInstance::claim() {
    if (!openFolder()) return Claim::unavailable;
    const std::string lockName = "instance-" + key_ + ".lock";
    lockFd_ = ::openat(folderFd_, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (lockFd_ < 0 || ::fstat(lockFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        problem_ = "the lock file in " + folder().string() + " cannot be used";
        return Claim::unavailable;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Claim::heldByAnother;
        problem_ = std::string("cannot take the lock: ") + std::strerror(errno);
        return Claim::unavailable;
    }
    // The lock is ours: a socket left by a copy that ended without cleaning up is replaced.
    sockaddr_un addr;
    if (!address(socketPath(), addr)) {
        problem_ = "the socket path is too long";
        return Claim::acquired;
    }
    ::unlinkat(folderFd_, socketPath().filename().c_str(), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        problem_ = std::string("cannot listen for a second start: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return Claim::acquired;
    }
    listener_ = fd;
    return Claim::acquired;
}

std::optional<std::string> SingleInstance::takeRequest(const std::function<std::string(const std::string&)>& answer) {
    if (listener_ < 0) return std::nullopt;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> request;
    if (peerIsThisUser(fd)) {
        setTimeouts(fd, 0.5);
        request = readLine(fd);
        if (request) {
            std::string reply = answer ? answer(*request) : std::string("ok");
            // One short line, whatever the answer holds.
            reply = reply.substr(0, std::min(reply.find_first_of("\r\n"), size_t{200}));
            if (reply.empty()) reply = "ok";
            reply += "\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
    return request;
}

std::optional<std::string> SingleInstance::askRunningCopy(const std::string& request, double seconds) {
    if (!openFolder()) return std::nullopt;
    sockaddr_un addr;
    if (!address(socketPath(), addr)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::optional<std::string> answered;
            if (peerIsThisUser(fd)) {
                const double left =
                    std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                setTimeouts(fd, std::max(left, 0.5));
                const std::string line = request + "\n";
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
                    answered = readLine(fd);
                }
            }
            ::close(fd);
            return answered;
        }
        ::close(fd);
        // The running copy may still be starting: it takes the lock before it listens.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace corvel
