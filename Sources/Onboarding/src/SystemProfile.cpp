// Facts about this machine from the kernel's files and system calls; every probe that fails gives
// the safe value (unsupported processor, no chip name, no free-space figure).
#include "Onboarding/SystemProfile.hpp"

#include "ModelManager/ModelCatalog.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace corvel {

namespace {

std::optional<std::string> readText(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (...) {
        return std::nullopt;
    }
}

// The value after "key:" on the first line that starts with the key.
std::optional<std::string> fieldValue(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (text::trimmed(std::string_view(line).substr(0, colon)) != key) continue;
        return text::trimmed(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

std::optional<uint64_t> memTotalBytes(const std::filesystem::path& meminfo) {
    const auto text = readText(meminfo);
    if (!text) return std::nullopt;
    const auto value = fieldValue(*text, "MemTotal");
    if (!value) return std::nullopt;
    uint64_t kib = 0;
    size_t digits = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') break;
        if (kib > (UINT64_MAX / 1024 - 9) / 10) return std::nullopt;
        kib = kib * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return kib * 1024;
}

std::optional<std::string> osReleaseName(const std::filesystem::path& path) {
    const auto text = readText(path);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty() || !text::isValidUtf8(value) || value.size() > 200) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

} // namespace

OperatingSystemVersion OperatingSystemVersion::parse(std::string_view release) {
    int64_t parts[3] = {0, 0, 0};
    size_t i = 0;
    for (int p = 0; p < 3; ++p) {
        int64_t value = 0;
        size_t digits = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && digits < 9) {
            value = value * 10 + (release[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) break;
        parts[p] = value;
        if (i >= release.size() || release[i] != '.') break;
        ++i;
    }
    return {parts[0], parts[1], parts[2]};
}

std::optional<double> SystemProfile::availableDiskGB() const {
    if (!availableDiskBytes) return std::nullopt;
    return static_cast<double>(*availableDiskBytes) / 1'000'000'000.0;
}

double SystemProfile::physicalMemoryGiB() const {
    return static_cast<double>(physicalMemoryBytes) / 1073741824.0;
}

// One rule for every processor the runtime builds for: it runs everywhere, on its vector kernels
// where AVX2 and FMA exist and on the portable path everywhere else (64-bit Arm included).
bool LiveSystemProfileProvider::processorIsSupported() {
#if defined(__x86_64__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

bool LiveSystemProfileProvider::processorIsSlow() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
    return true;
#endif
}

std::optional<int64_t> LiveSystemProfileProvider::availableBytes(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path probe =
        path.empty() ? std::filesystem::path("/") : std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    for (int depth = 0; depth < 256; ++depth) {
        struct statvfs info {};
        if (::statvfs(probe.c_str(), &info) == 0) {
            const unsigned long long bytes = static_cast<unsigned long long>(info.f_bavail) *
                                             static_cast<unsigned long long>(info.f_frsize);
            if (bytes > static_cast<unsigned long long>(INT64_MAX)) return INT64_MAX;
            return static_cast<int64_t>(bytes);
        }
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (!probe.has_relative_path()) return std::nullopt;
        probe = probe.parent_path();
    }
    return std::nullopt;
}

SystemProfile LiveSystemProfileProvider::currentProfile() const {
    SystemProfile p;
    std::string release;
    if (sources_.kernelRelease) {
        release = *sources_.kernelRelease;
    } else if (struct utsname u{}; ::uname(&u) == 0) {
        release = u.release;
    }
    p.operatingSystemVersion = OperatingSystemVersion::parse(release);
    p.hasSupportedProcessor = sources_.processorSupported.value_or(processorIsSupported());
    p.processorIsSlow = sources_.processorSlow.value_or(processorIsSlow());
    if (const auto cpu = readText(sources_.cpuinfo)) {
        auto name = fieldValue(*cpu, "model name");
        if (!name) name = fieldValue(*cpu, "Model"); // Arm boards
        if (name && !name->empty() && name->size() <= 200)
            p.chipName = text::isValidUtf8(*name) ? *name : text::fromScalars(text::toScalars(*name));
    }
    if (const auto bytes = memTotalBytes(sources_.meminfo)) {
        p.physicalMemoryBytes = *bytes;
    } else {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && pageSize > 0)
            p.physicalMemoryBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }
    p.availableDiskBytes = availableBytes(diskProbe_);
    if (const auto profile = readText(sources_.platformProfile))
        p.isLowPowerModeEnabled = text::trimmed(*profile) == "low-power";
    p.distributionName = osReleaseName(sources_.osRelease);
    return p;
}

SystemCompatibility CompatibilityPolicy::evaluate(const SystemProfile& profile) const {
    if (!profile.hasSupportedProcessor) return SystemCompatibility::unsupportedArchitecture();
    if (profile.operatingSystemVersion.major < minimumMajorVersion)
        return SystemCompatibility::unsupportedOS(minimumMajorVersion);
    return SystemCompatibility::supported();
}

std::string oneDecimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

namespace ModelDiskRequirement {

std::optional<double> requiredGB(const std::string& modelId, double safetyMarginGB) {
    const auto model = ModelCatalog::model(modelId);
    if (!model) return std::nullopt;
    return model->approxSizeGB + safetyMarginGB;
}

bool fits(const std::string& modelId, std::optional<int64_t> availableDiskBytes, double safetyMarginGB) {
    if (!availableDiskBytes) return true;
    const auto required = requiredGB(modelId, safetyMarginGB);
    if (!required) return true;
    return *required <= static_cast<double>(*availableDiskBytes) / 1'000'000'000.0;
}

std::optional<std::string> shortfallMessage(const std::string& modelId,
                                            std::optional<int64_t> availableDiskBytes,
                                            double safetyMarginGB) {
    if (fits(modelId, availableDiskBytes, safetyMarginGB)) return std::nullopt;
    return "This model needs about " + oneDecimal(*requiredGB(modelId, safetyMarginGB)) +
           " GB free, but only " + oneDecimal(static_cast<double>(*availableDiskBytes) / 1'000'000'000.0) +
           " GB is available. Free up some space, or choose the smaller model.";
}

} // namespace ModelDiskRequirement

std::optional<std::string> ModelRecommendation::warning(const std::string& modelId) const {
    const auto it = warningsByModelId.find(modelId);
    if (it == warningsByModelId.end()) return std::nullopt;
    return it->second;
}

std::string ModelRecommendationPolicy::baseModelId() {
    return std::string(ModelCatalog::defaultModelId);
}

ModelRecommendation ModelRecommendationPolicy::recommend(const SystemProfile& profile) const {
    ModelRecommendation r;
    r.recommendedModelId = baseModelId();
    // Not "fast" where the portable path runs: there it is simply the lightest choice.
    r.reason = profile.processorIsSlow ? "Gemma E2B is the lightest model, the best fit for this computer."
                                       : "Gemma E2B runs fast and light on this computer.";
    const auto free = profile.availableDiskGB();
    const auto model = ModelCatalog::model(r.recommendedModelId);
    std::string warning;
    if (free && model && *free < diskSafetyMarginGB + model->approxSizeGB) {
        warning = "Needs about " + oneDecimal(diskSafetyMarginGB + model->approxSizeGB) +
                  " GB free (with room to spare); only " + oneDecimal(*free) + " GB available.";
    }
    if (profile.processorIsSlow) {
        if (!warning.empty()) warning += " ";
        warning += slowProcessorWarning;
    }
    if (!warning.empty()) r.warningsByModelId[r.recommendedModelId] = std::move(warning);
    return r;
}

} // namespace corvel
