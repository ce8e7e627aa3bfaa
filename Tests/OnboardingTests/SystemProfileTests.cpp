// The machine snapshot from fixture files, compatibility, the disk check and the recommendation
// over several machine profiles.
#include "ModelManager/ModelCatalog.hpp"
#include "Onboarding/SystemProfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("sysprofile-" + std::to_string(::getpid()));
    Fixture() { fs::create_directories(dir); }
    ~Fixture() { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
};

SystemProfile machine(bool cpu, int64_t kernelMajor, double memGiB, std::optional<int64_t> free) {
    SystemProfile p;
    p.hasSupportedProcessor = cpu;
    p.operatingSystemVersion = {kernelMajor, 1, 0};
    p.physicalMemoryBytes = static_cast<uint64_t>(memGiB * 1073741824.0);
    p.availableDiskBytes = free;
    return p;
}

const std::string base = std::string(ModelCatalog::defaultModelId);

} // namespace

TEST(SystemProfile, LiveProviderReadsTheKernelFilesAndFailsTowardsSafeValues) {
    Fixture f;
    SystemFactSources s;
    s.meminfo = f.write("meminfo", "MemFree:  100 kB\nMemTotal:       16315392 kB\n");
    s.cpuinfo =
        f.write("cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U w/ Radeon\nflags : avx2\n");
    s.osRelease = f.write("os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n");
    s.platformProfile = f.write("profile", "low-power\n");
    s.kernelRelease = "6.12.48+deb13-amd64";
    s.processorSupported = true;
    const SystemProfile p = LiveSystemProfileProvider(f.dir / "models" / "not-yet", s).currentProfile();
    EXPECT_EQ(p.operatingSystemVersion, (OperatingSystemVersion{6, 12, 48}));
    EXPECT_TRUE(p.hasSupportedProcessor);
    EXPECT_EQ(p.chipName, "AMD Ryzen 7 7840U w/ Radeon");
    EXPECT_EQ(p.physicalMemoryBytes, 16315392ull * 1024);
    ASSERT_TRUE(p.availableDiskBytes.has_value()); // measured on the nearest existing parent
    EXPECT_GT(*p.availableDiskBytes, 0);
    EXPECT_TRUE(p.isLowPowerModeEnabled);
    EXPECT_EQ(p.distributionName, "Debian GNU/Linux 13 (trixie)");

    SystemFactSources missing;
    missing.meminfo = missing.cpuinfo = missing.osRelease = missing.platformProfile = f.dir / "absent";
    missing.kernelRelease = "garbage";
    missing.processorSupported = false;
    const SystemProfile q = LiveSystemProfileProvider("", missing).currentProfile();
    EXPECT_EQ(q.operatingSystemVersion, (OperatingSystemVersion{0, 0, 0}));
    EXPECT_FALSE(q.chipName.has_value());
    EXPECT_GT(q.physicalMemoryBytes, 0u); // sysconf stands in for meminfo
    EXPECT_FALSE(q.isLowPowerModeEnabled);
    EXPECT_FALSE(q.distributionName.has_value());
}

TEST(SystemProfile, KernelReleasesAndDerivedUnits) {
    EXPECT_EQ(OperatingSystemVersion::parse("5.15.0-122-generic"), (OperatingSystemVersion{5, 15, 0}));
    EXPECT_EQ(OperatingSystemVersion::parse("6.8"), (OperatingSystemVersion{6, 8, 0}));
    EXPECT_EQ(OperatingSystemVersion::parse(""), (OperatingSystemVersion{0, 0, 0}));
    SystemProfile p = machine(true, 6, 8, 12'460'000'000);
    EXPECT_DOUBLE_EQ(*p.availableDiskGB(), 12.46);
    EXPECT_DOUBLE_EQ(p.physicalMemoryGiB(), 8.0);
    p.availableDiskBytes.reset();
    EXPECT_FALSE(p.availableDiskGB().has_value());
    EXPECT_EQ(StaticSystemProfileProvider(p).currentProfile(), p);
}

TEST(CompatibilityPolicy, ProcessorIsCheckedBeforeTheSystemVersion) {
    struct Case {
        bool cpu;
        int64_t major;
        int64_t minimum;
        SystemCompatibility expected;
    };
    const Case cases[] = {
        {false, 4, 5,
         SystemCompatibility::unsupportedArchitecture()}, // old and unsupported CPU: the CPU wins
        {true, 4, 5, SystemCompatibility::unsupportedOS(5)},
        {true, 5, 5, SystemCompatibility::supported()},
        {true, 6, 5, SystemCompatibility::supported()},
        {true, 13, 14, SystemCompatibility::unsupportedOS(14)},
        {true, 14, 14, SystemCompatibility::supported()},
    };
    for (const auto& c : cases) {
        const CompatibilityPolicy policy{c.minimum};
        const auto p = machine(c.cpu, c.major, 16, std::nullopt);
        EXPECT_EQ(policy.evaluate(p), c.expected) << c.major;
        EXPECT_EQ(policy.isSupported(p), c.expected.kind == SystemCompatibility::Kind::supported);
    }
    EXPECT_EQ(CompatibilityPolicy{}.minimumMajorVersion, 5);
}

TEST(ModelDiskRequirement, EqualSpaceFitsAndTheShortfallNamesBothFigures) {
    EXPECT_DOUBLE_EQ(*ModelDiskRequirement::requiredGB(base, 3), 6.5);
    EXPECT_TRUE(ModelDiskRequirement::fits(base, 6'500'000'000, 3));
    EXPECT_FALSE(ModelDiskRequirement::shortfallMessage(base, 6'500'000'000, 3).has_value());
    EXPECT_FALSE(ModelDiskRequirement::fits(base, 6'400'000'000, 3));
    EXPECT_EQ(
        ModelDiskRequirement::shortfallMessage(base, 6'400'000'000, 3),
        "This model needs about 6.5 GB free, but only 6.4 GB is available. Free up some space, or choose the "
        "smaller model.");
    // Unknown sizes never block.
    EXPECT_FALSE(ModelDiskRequirement::requiredGB("someone/custom", 3).has_value());
    EXPECT_TRUE(ModelDiskRequirement::fits("someone/custom", 0, 3));
    EXPECT_TRUE(ModelDiskRequirement::fits(base, std::nullopt, 3));
}

TEST(ModelRecommendationPolicy, SameModelForEveryMemorySizeAndAWarningOnlyWhenTheDiskIsShort) {
    const ModelRecommendationPolicy policy{12, 24, 3};
    struct Case {
        double memGiB;
        std::optional<int64_t> free;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {8, 500'000'000'000, std::nullopt},
        {64, 500'000'000'000, std::nullopt},
        {16, 6'500'000'000, std::nullopt},
        {16, 6'400'000'000, "Needs about 6.5 GB free (with room to spare); only 6.4 GB available."},
        {4, 1'000'000'000, "Needs about 6.5 GB free (with room to spare); only 1.0 GB available."},
        {32, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = policy.recommend(machine(true, 6, c.memGiB, c.free));
        EXPECT_EQ(r.recommendedModelId, base);
        EXPECT_FALSE(r.alternativeModelId.has_value());
        EXPECT_EQ(r.reason, "Gemma E2B runs fast and light on this computer.");
        EXPECT_EQ(r.warning(base), c.warning) << c.memGiB;
        EXPECT_LE(r.warningsByModelId.size(), 1u);
    }
    EXPECT_EQ(policy.recommend(machine(true, 6, 8, 1)), policy.recommend(machine(true, 6, 64, 1)));
}

// One rule for every processor the runtime builds for: 64-bit x86 without AVX2 and FMA runs the
// same portable path as 64-bit Arm. Neither is refused; both are warned that suggestions are slow.
TEST(CompatibilityPolicy, ASlowProcessorIsWarnedAboutNotRefused) {
    SystemProfile slow = machine(true, 6, 16, 500'000'000'000);
    slow.processorIsSlow = true;
    EXPECT_EQ(CompatibilityPolicy{}.evaluate(slow), SystemCompatibility::supported());
    const ModelRecommendationPolicy policy{12, 24, 3};
    EXPECT_EQ(policy.recommend(slow).warning(base), std::string(slowProcessorWarning));
    EXPECT_EQ(policy.recommend(slow).reason.find("fast"), std::string::npos) << "a slow processor is not told it is fast";
    slow.availableDiskBytes = 1'000'000'000;
    const auto both = policy.recommend(slow).warning(base);
    ASSERT_TRUE(both);
    EXPECT_NE(both->find("only 1.0 GB available."), std::string::npos) << *both;
    EXPECT_NE(both->find(slowProcessorWarning), std::string::npos) << *both;

    // The running machine: whatever it is, if the program was built for it, it is supported.
    EXPECT_TRUE(LiveSystemProfileProvider::processorIsSupported());
    Fixture f;
    SystemFactSources s;
    s.processorSlow = true;
    EXPECT_TRUE(LiveSystemProfileProvider(f.dir, s).currentProfile().processorIsSlow);
    s.processorSlow = false;
    EXPECT_FALSE(LiveSystemProfileProvider(f.dir, s).currentProfile().processorIsSlow);
}
