// One snapshot of the machine taken when the setup window opens, whether the program can run on
// it, which model to recommend, and whether a model still fits on the disk before a download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvel {

struct OperatingSystemVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
    // "6.8.0-45-generic" reads as 6.8.0; missing or unreadable parts are 0.
    static OperatingSystemVersion parse(std::string_view release);
};

struct SystemProfile {
    // The running kernel's release.
    OperatingSystemVersion operatingSystemVersion;
    // The processor runs the model at all: 64-bit x86 or 64-bit Arm.
    bool hasSupportedProcessor = false;
    // The model runs on the portable path here, without the vector kernels (AVX2 and FMA) that
    // make suggestions quick: 64-bit x86 without them, and 64-bit Arm. Suggestions are slow.
    bool processorIsSlow = false;
    std::optional<std::string> chipName;
    uint64_t physicalMemoryBytes = 0;
    // Free space for an unprivileged user on the volume of the probe location.
    std::optional<int64_t> availableDiskBytes;
    // The firmware's platform profile is "low-power".
    bool isLowPowerModeEnabled = false;
    // The distribution's PRETTY_NAME from os-release, for display only.
    std::optional<std::string> distributionName;

    std::optional<double> availableDiskGB() const;
    double physicalMemoryGiB() const;
    bool operator==(const SystemProfile&) const = default;
};

class SystemProfileProviding {
  public:
    virtual ~SystemProfileProviding() = default;
    virtual SystemProfile currentProfile() const = 0;
};

// Where the live provider reads its facts; tests point it at a fixture tree.
struct SystemFactSources {
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path osRelease = "/etc/os-release";
    std::filesystem::path platformProfile = "/sys/firmware/acpi/platform_profile";
    // Empty: the running kernel's release (uname).
    std::optional<std::string> kernelRelease;
    // Empty: the running processor's own features.
    std::optional<bool> processorSupported;
    std::optional<bool> processorSlow;
};

class LiveSystemProfileProvider final : public SystemProfileProviding {
  public:
    explicit LiveSystemProfileProvider(std::filesystem::path diskProbe, SystemFactSources sources = {})
        : diskProbe_(std::move(diskProbe)), sources_(std::move(sources)) {}
    SystemProfile currentProfile() const override;
    // Free bytes for an unprivileged user on the volume holding `path`, or on that of its nearest
    // existing parent (the models folder may not exist yet); nothing when it cannot be read.
    static std::optional<int64_t> availableBytes(const std::filesystem::path& path);
    // This processor's own features.
    static bool processorIsSupported();
    // The model's fast vector kernels cannot run on this processor (see SystemProfile).
    static bool processorIsSlow();

  private:
    std::filesystem::path diskProbe_;
    SystemFactSources sources_;
};

class StaticSystemProfileProvider final : public SystemProfileProviding {
  public:
    explicit StaticSystemProfileProvider(SystemProfile profile) : profile(std::move(profile)) {}
    SystemProfile currentProfile() const override { return profile; }
    SystemProfile profile;
};

struct SystemCompatibility {
    enum class Kind { supported, unsupportedArchitecture, unsupportedOS };
    Kind kind = Kind::supported;
    int64_t minimumMajorVersion = 0; // unsupportedOS only
    static SystemCompatibility supported() { return {}; }
    static SystemCompatibility unsupportedArchitecture() { return {Kind::unsupportedArchitecture, 0}; }
    static SystemCompatibility unsupportedOS(int64_t minimum) { return {Kind::unsupportedOS, minimum}; }
    bool operator==(const SystemCompatibility& o) const {
        return kind == o.kind &&
               (kind != Kind::unsupportedOS || minimumMajorVersion == o.minimumMajorVersion);
    }
};

struct CompatibilityPolicy {
    // Kernels before 5 lack what the desktop services rely on (and no supported distribution
    // ships one any more).
    static constexpr int64_t defaultMinimumMajorVersion = 5;
    int64_t minimumMajorVersion = defaultMinimumMajorVersion;

    SystemCompatibility evaluate(const SystemProfile& profile) const;
    bool isSupported(const SystemProfile& profile) const {
        return evaluate(profile).kind == SystemCompatibility::Kind::supported;
    }
};

namespace ModelDiskRequirement {
// The catalog's download size plus the margin; nothing for a model the catalog doesn't know.
std::optional<double> requiredGB(const std::string& modelId, double safetyMarginGB);
bool fits(const std::string& modelId, std::optional<int64_t> availableDiskBytes, double safetyMarginGB);
std::optional<std::string> shortfallMessage(const std::string& modelId,
                                            std::optional<int64_t> availableDiskBytes, double safetyMarginGB);
} // namespace ModelDiskRequirement

struct ModelRecommendation {
    std::string recommendedModelId;
    std::optional<std::string> alternativeModelId;
    std::string reason;
    std::map<std::string, std::string> warningsByModelId;

    std::optional<std::string> warning(const std::string& modelId) const;
    bool operator==(const ModelRecommendation&) const = default;
};

// Told on the recommended model when the processor runs the portable path.
inline constexpr const char* slowProcessorWarning =
    "This processor lacks AVX2 and FMA, which Velmarin's fast path needs, so suggestions will be slow.";

struct ModelRecommendationPolicy {
    double e4bOfferFloorGiB = 12;
    double e4bPrimaryFloorGiB = 24;
    double diskSafetyMarginGB = 3;

    static std::string baseModelId();
    ModelRecommendation recommend(const SystemProfile& profile) const;
};

// "%.1f" the way the windows show sizes: one decimal, C locale.
std::string oneDecimal(double value);

} // namespace corvel
