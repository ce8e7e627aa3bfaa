// The first-run setup's progress: the steps, the one record that says where the user is, and its
// store (JSON bytes under "onboardingStateV1" in the user defaults). No windows here.
#pragma once

#include "ModelManager/ConfidencePreset.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

class Defaults;

enum class OnboardingStep { welcome, model, behaviour, preferences, permission, preparation, completion };
inline constexpr std::array<OnboardingStep, 7> allOnboardingSteps{
    OnboardingStep::welcome,    OnboardingStep::model,       OnboardingStep::behaviour, OnboardingStep::preferences,
    OnboardingStep::permission, OnboardingStep::preparation, OnboardingStep::completion};
std::string_view toString(OnboardingStep step);
std::optional<OnboardingStep> onboardingStepFromString(std::string_view raw);

struct OnboardingState {
    using Date = std::chrono::system_clock::time_point;
    static constexpr int64_t currentVersion = 1;

    int64_t version = currentVersion;
    OnboardingStep currentStep = OnboardingStep::welcome;
    std::optional<std::string> selectedModelId;
    std::optional<ConfidencePreset> selectedConfidencePreset;
    std::optional<bool> personalizationChoice;
    std::optional<bool> launchAtLoginChoice;
    bool downloadConfirmed = false;
    std::optional<Date> completedAt;

    bool isComplete() const { return completedAt.has_value(); }
    static OnboardingState fresh();
    static OnboardingState completed(Date at);
    bool operator==(const OnboardingState&) const = default;

    // The stored JSON form: optionals left out when absent, "completedAt" in seconds since
    // 2001-01-01 00:00:00 UTC. decode answers nothing for anything it cannot read.
    std::string encode() const;
    static std::optional<OnboardingState> decode(std::string_view json);
};

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC, the stored dates' reference.
inline constexpr double referenceDateOffsetSeconds = 978307200.0;

class OnboardingStateStore {
  public:
    static constexpr const char* key = "onboardingStateV1";
    explicit OnboardingStateStore(Defaults& defaults) : defaults_(defaults) {}

    // Nothing stored, a value that is not bytes, or bytes that don't decode: nothing.
    std::optional<OnboardingState> state() const;
    void save(const OnboardingState& state);
    // Any bytes are stored under the key, decodable or not.
    bool hasState() const;
    void reset();

  private:
    Defaults& defaults_;
};

} // namespace corvel
