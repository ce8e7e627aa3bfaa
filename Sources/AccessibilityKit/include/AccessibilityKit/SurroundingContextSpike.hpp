// Opt-in diagnostic of the surrounding-context reader: with the user default
// "surroundingContextSpike" on, the first prediction pass in each app measures the walks on that
// app's window, logs the measurements and appends a full report (which holds on-screen text of the
// conversation) to "surrounding-context-spike.log" in the support folder. Off by default: then
// nothing is measured, logged or created.
#pragma once

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "Platform/Desktop.hpp"
#include "Support/MainQueue.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvel {

// The spike file: records appended under a lock, each "[" + UTC time + "]\n" + text + "\n\n".
// Opened write-only for appending, created with mode 0600, refusing a symbolic link (or anything
// but a regular file) at the path; emptied once a write leaves it past 8 MiB.
class SpikeFile {
  public:
    static constexpr long long sizeLimitBytes = 8'388'608;

    // A failure to create the folder or open the file leaves it without a handle; appends then
    // do nothing.
    explicit SpikeFile(std::filesystem::path url, const Clock& clock = SystemClock::shared());
    ~SpikeFile();
    SpikeFile(const SpikeFile&) = delete;
    SpikeFile& operator=(const SpikeFile&) = delete;

    bool hasHandle() const { return fd_ >= 0; }
    void append(std::string_view text);

  private:
    std::mutex lock_;
    int fd_ = -1;
    const Clock& clock_;
};

namespace SurroundingContextSpike {

inline constexpr std::string_view defaultsKey = "surroundingContextSpike";

// The default's value in the standard defaults (false when absent), read once per process.
bool isEnabled();
// Appends to the process's spike file when the spike is enabled (the file is opened at the first
// record); otherwise nothing.
void record(std::string_view text);

} // namespace SurroundingContextSpike

// One capture per app label and process, run synchronously on the main thread by the prediction
// pass. The reads block the main thread, which is why the whole thing is opt-in.
class SurroundingContextSpikeCapture {
  public:
    struct Hooks {
        // Both default to the process-wide SurroundingContextSpike functions.
        std::function<bool()> isEnabled;
        std::function<void(std::string_view)> record;
    };
    // Inserts the key into the caller's once-set; true when it was not there yet.
    using MarkOnce = std::function<bool(const std::string& key)>;

    static constexpr int maxChars = 1500;
    static constexpr size_t fingerprintShownGraphemes = 60;

    SurroundingContextSpikeCapture(Desktop& desktop, AccessibilityContext& reader, Hooks hooks = {});

    // `app` is the field's bundle identifier, or "?" when it has none. The once-key is
    // "contextSpike:" + app.
    void capture(const std::string& app, const MarkOnce& markOnce);
    void capture(const std::string& app, std::set<std::string>& loggedOnce);

    // A short, stable hash of a fingerprint for log lines ("#" and 8 hex digits), so the
    // on-screen text a fingerprint holds never reaches the log.
    static std::string fingerprintHash(std::string_view fingerprint);

  private:
    Desktop& desktop_;
    AccessibilityContext& reader_;
    Hooks hooks_;
};

} // namespace corvel
