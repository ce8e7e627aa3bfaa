// The setup window: its root view either refuses a machine the program can't run on or shows
// the page of the view model's current step, and is redrawn whenever the view model changes.
// The app shell opens it (at start-up or from "Run Setup Again…") and closes it when the setup
// finishes. Main thread only.
#pragma once

#include "MLXPredictor/ModelDownloadRegistry.hpp"
#include "Onboarding/OnboardingLaunch.hpp"
#include "Onboarding/OnboardingViewModel.hpp"
#include "Support/MainQueue.hpp"

#include <filesystem>
#include <memory>

class QWidget;

namespace corvel::OnboardingWindow {

inline constexpr int contentWidth = 520;
inline constexpr int contentHeight = 480;

// The root view over a view model (kept alive by the view).
QWidget* makeView(std::shared_ptr<OnboardingViewModel> viewModel);

// The shell's launch as the view model's callbacks (all but the download); the free space is read
// on `modelsDirectory`'s volume at every start.
OnboardingViewModel::Callbacks callbacks(const OnboardingLaunch& launch,
                                         const std::filesystem::path& modelsDirectory);
// The setup's download through the program's one download registry (the settings window and
// the runner use the same): a download of the same model already running is followed rather than
// started twice; stopping it asks the registry to cancel.
OnboardingViewModel::DownloadModel registryDownload(ModelDownloadRegistry& registry);

// A live profile of this machine and the view model the window shows for `launch`, downloading
// through `registry`.
std::shared_ptr<OnboardingViewModel> makeViewModel(const OnboardingLaunch& launch, MainQueue& queue,
                                                   const std::filesystem::path& modelsDirectory,
                                                   ModelDownloadRegistry& registry);

// Opens the window (or only brings an open one forward, keeping its step).
void present(const OnboardingLaunch& launch, MainQueue& queue, const std::filesystem::path& modelsDirectory,
             ModelDownloadRegistry& registry);
// Closes and forgets the window and its view model.
void close();
QWidget* existing();

// The root view over `viewModel` at the window's content size, as PNG.
bool snapshot(std::shared_ptr<OnboardingViewModel> viewModel, const std::filesystem::path& path);

} // namespace corvel::OnboardingWindow
