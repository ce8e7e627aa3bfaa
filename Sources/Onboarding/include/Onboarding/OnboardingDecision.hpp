// Whether the first-run setup opens at launch, resumes, or is skipped for someone who used the
// program before the setup existed; the traces of that earlier use and how they are found.
#pragma once

#include "Onboarding/OnboardingState.hpp"

#include <filesystem>
#include <optional>
#include <variant>

namespace corvel {

class Defaults;

struct ExistingInstallSignals {
    bool hasActiveModelPreference = false;
    bool hasDownloadedModelFiles = false;
    bool hasAcceptedEULA = false;
    bool hasPersonalizationData = false;
    bool hasFirstRunSentinel = false;
    bool hasAnyEvidenceOfPriorUse() const {
        return hasActiveModelPreference || hasDownloadedModelFiles || hasAcceptedEULA || hasPersonalizationData ||
               hasFirstRunSentinel;
    }
    bool operator==(const ExistingInstallSignals&) const = default;
};

struct OnboardingDecision {
    enum class Kind { showOnboarding, resume, alreadyOnboarded };
    Kind kind = Kind::alreadyOnboarded;
    OnboardingStep step = OnboardingStep::welcome; // for showOnboarding and resume

    static OnboardingDecision showOnboarding(OnboardingStep s) { return {Kind::showOnboarding, s}; }
    static OnboardingDecision resume(OnboardingStep s) { return {Kind::resume, s}; }
    static OnboardingDecision alreadyOnboarded() { return {Kind::alreadyOnboarded, OnboardingStep::welcome}; }
    bool operator==(const OnboardingDecision& o) const {
        return kind == o.kind && (kind == Kind::alreadyOnboarded || step == o.step);
    }
};

OnboardingDecision resolveOnboarding(const std::optional<OnboardingState>& persisted,
                                     const ExistingInstallSignals& signals);

namespace InstallSignals {
// The folder lists at least one entry (hidden ones count); a listing that fails counts as empty.
bool directoryHasContents(const std::filesystem::path& folder);
ExistingInstallSignals detect(Defaults& defaults, const std::filesystem::path& modelsDirectory,
                              const std::filesystem::path& personalizationFile);
} // namespace InstallSignals

} // namespace corvel
