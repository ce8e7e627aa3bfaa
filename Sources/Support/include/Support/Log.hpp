// The one diagnostic log. Every line goes to syslog and, when the debug log is switched on, to
// "velmarin.log" in the support folder. Lines start with their area and a colon and carry
// lengths, counts and key=value pairs, never the user's text.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class Defaults;

// Logs one finished line. Callable from any thread; never fails.
void clog(std::string_view message);

// A developer's timing mark: "latency: <stage> t=<ms>" in the debug log only (never syslog, and
// nothing at all while the debug log is off), t being CLOCK_MONOTONIC in milliseconds, the clock
// every process of the machine shares, so a driver outside the app can line its keys up with it.
void latencyMark(std::string_view stage);

// The debug log file: one entry per line, "[Velmarin] " + message + "\n", emptied when it grows
// past sizeLimitBytes. Whether the process has one is decided once, at the first log call.
class DebugLogFile {
public:
    static constexpr long long sizeLimitBytes = 8'388'608;

    // Opens (creating when missing) the file at `url`; a failure leaves it without a handle and
    // every append does nothing.
    explicit DebugLogFile(std::filesystem::path url);
    ~DebugLogFile();
    DebugLogFile(const DebugLogFile&) = delete;
    DebugLogFile& operator=(const DebugLogFile&) = delete;

    const std::filesystem::path& url() const { return url_; }
    bool hasHandle() const { return fd_ >= 0; }
    void append(std::string_view message);

    // Creates the folder, then opens the file write-only for appending, mode 0600 when created,
    // refusing a symbolic link at the path. The descriptor, or nothing.
    static std::optional<int> open(const std::filesystem::path& url);

    // The process-wide file, or null when the debug log is off for this process.
    static DebugLogFile* shared();
    // The switch: CORVEL_DEBUG present (any value, even empty; pass its value or null) or the
    // Boolean "debugLogging" in `defaults`.
    static bool isSwitchedOn(const char* environmentValue, const Defaults& defaults);

private:
    std::filesystem::path url_;
    std::mutex lock_;
    int fd_ = -1;
};

// Where log lines go instead of syslog while a sink is installed (tests, developer modes).
// Returns the previous sink. The debug file is unaffected.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

// Collects log lines for the lifetime of the object (installs a sink, restores the previous one).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
    LogSink previous_;
};

} // namespace corvel
