// The opt-in surrounding-context spike: measurements to the log (no on-screen text; the focus
// fingerprint only as a short hash) and a full record, conversation text included, to the spike
// file in the support folder. Nothing happens unless the user default is on.
#include "AccessibilityKit/SurroundingContextSpike.hpp"

#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"
#include "Support/Files.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {
namespace {

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string oneDecimal(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

// App labels come from other apps: keep control characters out of the log's lines.
std::string printable(std::string_view label) {
    std::string out;
    for (size_t i = 0; i < label.size();) {
        size_t begin = i;
        char32_t c = text::nextScalar(label, i);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029)
            out.push_back('?');
        else
            out.append(label.substr(begin, i - begin));
    }
    return out;
}

} // namespace

// --- SpikeFile -------------------------------------------------------------------------------------

SpikeFile::SpikeFile(std::filesystem::path url, const Clock& clock) : clock_(clock) {
    try {
        createDirectories(url.parent_path(), 0700);
    } catch (...) {
        // The open below finds out whether the folder is usable.
    }
    // No-follow refuses a symbolic link at the path; non-blocking keeps a FIFO planted there
    // from stalling the main thread (the open fails without a reader).
    int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    // A second name of another file (a hard link) is not the spike file either.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return;
    }
    // A file that was already there keeps nothing wider than owner access either.
    if ((st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
    fd_ = fd;
}

SpikeFile::~SpikeFile() {
    if (fd_ >= 0) ::close(fd_);
}

void SpikeFile::append(std::string_view textToWrite) {
    std::lock_guard lock(lock_);
    if (fd_ < 0) return;
    std::string record = "[" + utcTimestamp(clock_.wallNow()) + "]\n";
    record.append(textToWrite).append("\n\n");
    appendToCappedLog(fd_, record, sizeLimitBytes);
}

// --- SurroundingContextSpike ---------------------------------------------------------------------------

namespace SurroundingContextSpike {

bool isEnabled() {
    static const bool enabled = standardDefaults().boolValue(std::string(defaultsKey)).value_or(false);
    return enabled;
}

void record(std::string_view textToWrite) {
    if (!isEnabled()) return;
    static const std::unique_ptr<SpikeFile> sink =
        std::make_unique<SpikeFile>(CorvelPaths::surroundingContextSpikeFile());
    sink->append(textToWrite);
}

} // namespace SurroundingContextSpike

// --- SurroundingContextSpikeCapture ---------------------------------------------------------------------

SurroundingContextSpikeCapture::SurroundingContextSpikeCapture(Desktop& desktop, AccessibilityContext& reader,
                                                               Hooks hooks)
    : desktop_(desktop), reader_(reader), hooks_(std::move(hooks)) {
    if (!hooks_.isEnabled) hooks_.isEnabled = &SurroundingContextSpike::isEnabled;
    if (!hooks_.record) hooks_.record = &SurroundingContextSpike::record;
}

std::string SurroundingContextSpikeCapture::fingerprintHash(std::string_view fingerprint) {
    // FNV-1a: stable across runs, so the same view shows the same hash in every log.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : fingerprint) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "#%08x", static_cast<unsigned>((h >> 32) ^ (h & 0xffffffffu)));
    return buffer;
}

void SurroundingContextSpikeCapture::capture(const std::string& app, std::set<std::string>& loggedOnce) {
    capture(app, [&loggedOnce](const std::string& key) { return loggedOnce.insert(key).second; });
}

void SurroundingContextSpikeCapture::capture(const std::string& app, const MarkOnce& markOnce) {
    if (!hooks_.isEnabled()) return;
    if (!markOnce("contextSpike:" + app)) return;
    const std::string label = printable(app);

    std::vector<std::string> timings;
    for (int i = 0; i < 3; ++i) {
        const double start = desktop_.now();
        (void)AccessibilityContext::focusFingerprint(desktop_);
        timings.push_back(oneDecimal((desktop_.now() - start) * 1000));
    }
    clog("contextFingerprint: app=" + label + " ms(cold/warm/warm)=" + text::join(timings, "/"));

    const AccessibilityContext::CollectMetrics metrics = reader_.surroundingContextMeasured(maxChars);
    const AccessibilityContext::ContextReport report = reader_.surroundingContextReport();
    const AccessibilityContext::AncestorReport ancestors = reader_.ancestorContainerReport();
    const std::optional<std::string> fingerprint = AccessibilityContext::focusFingerprint(desktop_);

    const std::string chars =
        metrics.context ? std::to_string(text::graphemeCount(*metrics.context)) : std::string("-1");
    const std::string measured = "container=" + metrics.containerRole +
                                 " isFocused=" + (metrics.containerIsFocused ? "true" : "false") +
                                 " nodes=" + std::to_string(metrics.nodesVisited) + " chars=" + chars +
                                 " elapsed=" + oneDecimal(metrics.elapsedMilliseconds) + "ms ";
    // The file gets the fingerprint's beginning; the log only its hash.
    const std::string shownFingerprint =
        text::prefixGraphemes(fingerprint.value_or("-"), fingerprintShownGraphemes);
    const std::string fileLine = measured + "fp=\u201C" + shownFingerprint + "\u2026\u201D";
    const std::string logLine = measured + "fp=" + (fingerprint ? fingerprintHash(*fingerprint) : "-");

    clog("contextSpike: app=" + label + " " + report.shapeSummary());
    clog("contextAncestors: app=" + label + " " + ancestors.summary());
    clog("contextM1: app=" + label + " " + logLine);

    const std::vector<std::string> blocks = reader_.surroundingContextRawBlocks(maxChars);
    std::string record = "=== app=" + app + " ===\n";
    record += ancestors.summary();
    record += "\n\n--- M1 collect (" + fileLine + ") ---\n";
    record += metrics.context.value_or("<nil>");
    record +=
        "\n\n--- container raw blocks (" + std::to_string(blocks.size()) + ", [F]=inside compose) ---\n";
    record += text::join(blocks, "\n");
    record += "\n\n--- M0 raw blocks ---\n";
    record += report.textDump();
    hooks_.record(record);
}

} // namespace corvel
