// syslog output, the optional debug log file and the sink that tests capture lines with.
#include "Support/Log.hpp"

#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"
#include "Support/Files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace corvel {

namespace {

std::mutex sinkMutex;
std::shared_ptr<const LogSink> sink;

std::once_flag syslogOnce;
std::once_flag sharedOnce;
std::unique_ptr<DebugLogFile> sharedFile;
// Set while this thread decides the debug file: anything it logs on the way (the defaults
// store reporting a bad file, say) goes to syslog only instead of re-entering the decision.
thread_local bool deciding = false;

void writeSyslog(std::string_view message) {
    std::call_once(syslogOnce, [] { ::openlog("velmarin", LOG_PID, LOG_USER); });
    // setlogmask(0) reads the mask without changing it; skip formatting when info is masked.
    if ((::setlogmask(0) & LOG_MASK(LOG_INFO)) == 0) return;
    ::syslog(LOG_INFO, "%.*s", static_cast<int>(message.size()), message.data());
}

} // namespace

void clog(std::string_view message) {
    std::shared_ptr<const LogSink> current;
    {
        std::lock_guard lock(sinkMutex);
        current = sink;
    }
    if (current && *current)
        (*current)(message);
    else
        writeSyslog(message);

    if (deciding) return;
    if (DebugLogFile* file = DebugLogFile::shared()) file->append(message);
}

void latencyMark(std::string_view stage) {
    if (deciding) return;
    DebugLogFile* file = DebugLogFile::shared();
    if (!file) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, " t=%.3f", static_cast<double>(now.tv_sec) * 1e3 + now.tv_nsec / 1e6);
    std::string line = "latency: ";
    line.append(stage).append(stamp);
    file->append(line);
}

LogSink setLogSink(LogSink newSink) {
    std::lock_guard lock(sinkMutex);
    LogSink previous = sink ? *sink : LogSink{};
    sink = newSink ? std::make_shared<const LogSink>(std::move(newSink)) : nullptr;
    return previous;
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    previous_ = setLogSink([state = state_](std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
    });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

DebugLogFile::DebugLogFile(std::filesystem::path url) : url_(std::move(url)) {
    if (auto fd = open(url_)) fd_ = *fd;
}

DebugLogFile::~DebugLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> DebugLogFile::open(const std::filesystem::path& url) {
    try {
        createDirectories(url.parent_path(), 0700);
    } catch (...) {
        // The open below reports whether the folder is usable.
    }
    // Non-blocking: a FIFO at the path fails here instead of holding up the first log line.
    int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return std::nullopt;
    // The file is emptied at the size limit: only a plain file with no other name may be.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

void DebugLogFile::append(std::string_view message) {
    std::lock_guard lock(lock_);
    if (fd_ < 0) return;
    std::string entry;
    entry.reserve(message.size() + 12);
    entry.append("[Velmarin] ").append(message).push_back('\n');
    appendToCappedLog(fd_, entry, sizeLimitBytes);
}

bool DebugLogFile::isSwitchedOn(const char* environmentValue, const Defaults& defaults) {
    if (environmentValue != nullptr) return true;
    return defaults.boolValue("debugLogging").value_or(false);
}

DebugLogFile* DebugLogFile::shared() {
    std::call_once(sharedOnce, [] {
        deciding = true;
        struct Reset {
            ~Reset() { deciding = false; }
        } reset;
        if (!isSwitchedOn(std::getenv("CORVEL_DEBUG"), standardDefaults())) return;
        sharedFile = std::make_unique<DebugLogFile>(CorvelPaths::debugLogFile());
    });
    return sharedFile.get();
}

} // namespace corvel
