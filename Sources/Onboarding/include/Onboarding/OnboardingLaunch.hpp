// What the onboarding window is opened with: where it starts, its initial values and the
// callbacks through which every choice reaches the app. The app shell fills it in; the window
// needs nothing else from the shell.
#pragma once

#include "ModelManager/ConfidencePreset.hpp"
#include "Onboarding/OnboardingState.hpp"
#include "Onboarding/OnboardingViewModel.hpp"

#include <functional>
#include <optional>
#include <string>

namespace corvel {

struct OnboardingLaunch {
    OnboardingStep startingStep = OnboardingStep::welcome;
    bool isRerun = false;
    std::optional<std::string> initialSelectedModelId;
    std::optional<ConfidencePreset> initialPreset;
    std::optional<bool> initialPersonalization;
    std::optional<bool> initialLaunchAtLogin;
    bool initialSurroundingContext = false;

    // The app's side of every choice; the window adds what only it knows (the free-space probe
    // and the download through the shared registry).
    OnboardingViewModel::Callbacks callbacks;
    // A rerun's window may be closed (its close button, Esc): this is called then, and nothing the
    // user chose in it takes effect.
    std::function<void()> closedWithoutFinishing;
};

} // namespace corvel
