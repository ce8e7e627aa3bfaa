// The state machine behind the setup window: the current step, the chosen model, its download
// with progress and failure, the three preference choices, the Accessibility wait (polled once a
// second), and the saving of progress at every step change. Everything it does outside itself
// goes through the callbacks it is given, so a first run and a rerun share it. Main thread only.
#pragma once

#include "ModelManager/ConfidencePreset.hpp"
#include "Onboarding/OnboardingState.hpp"
#include "Onboarding/SystemProfile.hpp"
#include "Support/MainQueue.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

class OnboardingViewModel : public std::enable_shared_from_this<OnboardingViewModel> {
  public:
    struct Phase {
        enum class Kind { idle, downloading, ready, failed };
        Kind kind = Kind::idle;
        double fraction = 0; // downloading
        std::string message; // failed
        static Phase idle() { return {}; }
        static Phase downloading(double f) { return {Kind::downloading, f, {}}; }
        static Phase ready() { return {Kind::ready, 0, {}}; }
        static Phase failed(std::string m) { return {Kind::failed, 0, std::move(m)}; }
        bool operator==(const Phase& o) const {
            if (kind != o.kind) return false;
            if (kind == Kind::downloading) return fraction == o.fraction;
            if (kind == Kind::failed) return message == o.message;
            return true;
        }
    };

    // What the models folder holds for a model.
    struct LocalCopy {
        bool complete = false;
        std::optional<std::string> placementFolder; // shown to the user, e.g. "~/.local/share/…/main"
        // What a copy that is there but incomplete lacks (ModelCacheManager::missingFiles); empty
        // when the placement folder holds nothing.
        std::vector<std::string> missing;
    };

    // How a download ends; delivered once.
    struct DownloadOutcome {
        bool cancelled = false;
        std::optional<std::string> error; // user-facing text; none with !cancelled means success
    };
    // Starts downloading `id`; progress (fraction 0..1) and the outcome may be reported from any
    // thread. Answers a function that asks the download to stop.
    using DownloadModel =
        std::function<std::function<void()>(const std::string& id, std::function<void(double)> progress,
                                            std::function<void(DownloadOutcome)> done)>;

    struct Callbacks {
        std::function<void(const std::string&)> persistModel;
        std::function<void(ConfidencePreset, const std::string&)> persistConfidencePreset;
        std::function<void(bool)> applyPersonalization;
        std::function<void(bool)> applyLaunchAtLogin;
        std::function<void(bool)> applySurroundingContext;
        std::function<bool()> isAccessibilityTrusted;
        std::function<void()> requestAndOpenAccessibility;
        std::function<std::string()> languageSummary;
        std::function<void(const OnboardingState&)> saveState;
        std::function<void()> finish;
        std::function<void()> quit;
        DownloadModel downloadModel;
        // Free bytes on the models' volume, read at every download start so freeing space and
        // retrying works; absent: the profile's figure from when the window opened.
        std::function<std::optional<int64_t>()> availableDiskBytes;
        // Whether a complete copy of the model is already in the models folder (then nothing is
        // downloaded), and where a copy placed by hand would be found (for the failure text).
        std::function<LocalCopy(const std::string& id)> localCopy;
    };

    struct Initial {
        OnboardingStep startingStep = OnboardingStep::welcome;
        std::optional<std::string> selectedModelId;
        std::optional<ConfidencePreset> preset;
        std::optional<bool> personalization;
        std::optional<bool> launchAtLogin;
        bool surroundingContext = false;
    };

    static constexpr double accessibilityPollInterval = 1.0;
    static constexpr double diskSafetyMarginGB = 3;
    // A download attempt that fails shows its progress row at least this long, so a retry that
    // fails at once is still seen to run.
    static constexpr double minimumAttemptSeconds = 0.8;

    static std::shared_ptr<OnboardingViewModel> create(MainQueue& queue, SystemProfile profile,
                                                       SystemCompatibility compatibility,
                                                       ModelRecommendation recommendation, Initial initial,
                                                       Callbacks callbacks);
    ~OnboardingViewModel();
    OnboardingViewModel(const OnboardingViewModel&) = delete;
    OnboardingViewModel& operator=(const OnboardingViewModel&) = delete;

    // Called after any published value changed (the window redraws).
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // --- Published state ---
    const SystemProfile& profile() const { return profile_; }
    const SystemCompatibility& compatibility() const { return compatibility_; }
    const ModelRecommendation& recommendation() const { return recommendation_; }
    OnboardingStep step() const { return step_; }
    const std::string& selectedModelId() const { return selectedModelId_; }
    ConfidencePreset selectedPreset() const { return selectedPreset_; }
    const std::string& customModelText() const { return customModelText_; }
    bool usingCustomModel() const { return usingCustomModel_; }
    bool personalizationChoice() const { return personalizationChoice_; }
    bool launchAtLoginChoice() const { return launchAtLoginChoice_; }
    bool surroundingContextChoice() const { return surroundingContextChoice_; }
    const Phase& phase() const { return phase_; }
    bool accessibilityGranted() const { return accessibilityGranted_; }
    bool downloadConfirmed() const { return downloadConfirmed_; }
    bool hasDownloadTask() const { return downloadRunning_ || downloadStarted_; }
    bool isPolling() const { return pollTimer_.isValid(); }
    // The model is ready because a complete copy was already on disk (nothing was downloaded).
    bool foundOnDisk() const { return foundOnDisk_; }
    // Download attempts for the current model since it was chosen (a retry counts one more), and
    // the wall-clock time the last one failed.
    int downloadAttempts() const { return downloadAttempts_; }
    std::optional<std::chrono::system_clock::time_point> lastFailureAt() const { return lastFailureAt_; }

    // The switches bind straight to these; the choices take effect on continueFromPreferences().
    void setPersonalizationChoice(bool on);
    void setLaunchAtLoginChoice(bool on);
    void setSurroundingContextChoice(bool on);

    // --- Queries ---
    std::vector<std::string> offeredModelIds() const;
    bool isRecommended(const std::string& id) const { return id == recommendation_.recommendedModelId; }
    std::optional<std::string> warning(const std::string& id) const { return recommendation_.warning(id); }
    bool customModelIdIsValid() const;
    bool canDownloadSelectedModel() const { return !usingCustomModel_ || customModelIdIsValid(); }
    // A complete copy of the model is in the models folder: choosing it downloads nothing.
    bool hasCopyOnDisk(const std::string& id) const;
    // The model row's size line: "Found on this computer" for a model with a complete copy on
    // disk, else "About <size> GB download"; nothing for a model the catalog does not know.
    std::optional<std::string> sizeLine(const std::string& id) const;
    // The model page's button: "Continue" when the chosen model is on disk already, else
    // "Download and continue".
    std::string modelPageAction() const;
    bool canContinueFromPermission() const { return accessibilityGranted_; }
    bool canFinish() const { return phase_.kind == Phase::Kind::ready && accessibilityGranted_; }
    std::string languageSummary() const;
    static bool isDownloadStep(OnboardingStep step);
    static std::string normalizedModelId(const std::string& text);

    // --- Operations ---
    void continueFromWelcome();
    void backToWelcome();
    void selectModel(const std::string& id);
    void useCustomModel();
    void setCustomModelText(const std::string& text);
    void downloadAndContinue();
    void backToModel();
    void continueFromPreferences();
    void backToPreferences();
    void openAccessibilitySettings();
    void continueFromPermission();
    void retryDownload();
    void changeModel();
    void continueToCompletion();
    void finishSetup();
    void ensureDownloadRunning();
    void startAccessibilityPolling();
    void quit();

  private:
    OnboardingViewModel(MainQueue& queue, SystemProfile profile, SystemCompatibility compatibility,
                        ModelRecommendation recommendation, Initial initial, Callbacks callbacks);
    void enter(OnboardingStep step);
    void persist();
    void startDownload();
    void cancelDownload();
    void setPhase(Phase phase);
    void failAttempt(uint64_t serial, std::string message);
    // After a download that reported success: what the copy still lacks, as the failure to show.
    std::optional<std::string> missingAfterDownload(const std::string& id) const;
    void showFailure(std::string message);
    void setGranted(bool granted);
    void schedulePoll();
    void changed();

    MainQueue& queue_;
    SystemProfile profile_;
    SystemCompatibility compatibility_;
    ModelRecommendation recommendation_;
    OnboardingStep step_;
    std::string selectedModelId_;
    ConfidencePreset selectedPreset_;
    std::string customModelText_;
    bool usingCustomModel_ = false;
    bool personalizationChoice_;
    bool launchAtLoginChoice_;
    bool surroundingContextChoice_;
    Phase phase_;
    bool accessibilityGranted_ = false;
    bool downloadConfirmed_;
    Callbacks callbacks_;
    std::function<void()> onChange_;

    // The running download: its serial (reports of older ones are dropped) and how to stop it.
    uint64_t downloadSerial_ = 0;
    bool downloadStarted_ = false; // a task was made (it stays "made" after it ends)
    bool downloadRunning_ = false;
    bool foundOnDisk_ = false;
    int downloadAttempts_ = 0;
    double attemptStartedAt_ = 0;
    std::optional<std::chrono::system_clock::time_point> lastFailureAt_;
    std::function<void()> cancelRunning_;
    WorkHandle pollTimer_;
};

} // namespace corvel
