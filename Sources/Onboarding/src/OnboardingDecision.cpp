#include "Onboarding/OnboardingDecision.hpp"

#include "Onboarding/EULAAcceptance.hpp"
#include "Support/Defaults.hpp"

#include <system_error>

namespace corvel {

OnboardingDecision resolveOnboarding(const std::optional<OnboardingState>& persisted,
                                     const ExistingInstallSignals& signals) {
    if (!persisted)
        return signals.hasAnyEvidenceOfPriorUse() ? OnboardingDecision::alreadyOnboarded()
                                                  : OnboardingDecision::showOnboarding(OnboardingStep::welcome);
    if (!persisted->isComplete()) return OnboardingDecision::resume(persisted->currentStep);
    return OnboardingDecision::alreadyOnboarded();
}

namespace InstallSignals {

bool directoryHasContents(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return false;
    return it != std::filesystem::directory_iterator();
}

ExistingInstallSignals detect(Defaults& defaults, const std::filesystem::path& modelsDirectory,
                              const std::filesystem::path& personalizationFile) {
    ExistingInstallSignals s;
    s.hasActiveModelPreference = defaults.string("activeModelId").has_value();
    s.hasDownloadedModelFiles = directoryHasContents(modelsDirectory);
    s.hasAcceptedEULA = EULAAcceptance{&defaults}.acceptedVersion().has_value();
    std::error_code ec;
    s.hasPersonalizationData = std::filesystem::symlink_status(personalizationFile, ec).type() !=
                                   std::filesystem::file_type::not_found &&
                               !ec;
    s.hasFirstRunSentinel = defaults.boolValue("didSetDefaultLoginItem").value_or(false) ||
                            defaults.boolValue("didSeedWritingLanguages").value_or(false);
    return s;
}

} // namespace InstallSignals
} // namespace corvel
