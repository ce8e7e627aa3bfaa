// The setup's steps, choices, download and Accessibility wait.
#include "Onboarding/OnboardingViewModel.hpp"

#include "ModelManager/ModelCatalog.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {
namespace {

// "a, b, c and 4 more": a list of file names short enough for one paragraph.
std::string listedBriefly(const std::vector<std::string>& names) {
    constexpr size_t shownAtMost = 4;
    std::string out;
    for (size_t i = 0; i < names.size() && i < shownAtMost; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > shownAtMost) out += " and " + std::to_string(names.size() - shownAtMost) + " more";
    return out;
}

} // namespace

std::shared_ptr<OnboardingViewModel> OnboardingViewModel::create(MainQueue& queue, SystemProfile profile,
                                                                 SystemCompatibility compatibility,
                                                                 ModelRecommendation recommendation,
                                                                 Initial initial, Callbacks callbacks) {
    return std::shared_ptr<OnboardingViewModel>(
        new OnboardingViewModel(queue, std::move(profile), compatibility, std::move(recommendation),
                                std::move(initial), std::move(callbacks)));
}

OnboardingViewModel::OnboardingViewModel(MainQueue& queue, SystemProfile profile,
                                         SystemCompatibility compatibility,
                                         ModelRecommendation recommendation, Initial initial,
                                         Callbacks callbacks)
    : queue_(queue), profile_(std::move(profile)), compatibility_(compatibility),
      recommendation_(std::move(recommendation)), step_(initial.startingStep),
      selectedModelId_(initial.selectedModelId.value_or(recommendation_.recommendedModelId)),
      selectedPreset_(initial.preset.value_or(ConfidencePresets::defaultPreset(selectedModelId_))),
      personalizationChoice_(initial.personalization.value_or(false)),
      launchAtLoginChoice_(initial.launchAtLogin.value_or(true)),
      surroundingContextChoice_(initial.surroundingContext),
      downloadConfirmed_(isDownloadStep(initial.startingStep)), callbacks_(std::move(callbacks)) {
    // A model the page offers no row for (a custom model active when the setup runs again, or
    // chosen before a restart) is shown as the custom choice it is, so the page has it selected.
    const auto offered = offeredModelIds();
    if (initial.selectedModelId && !initial.selectedModelId->empty() &&
        std::find(offered.begin(), offered.end(), selectedModelId_) == offered.end()) {
        usingCustomModel_ = true;
        customModelText_ = selectedModelId_;
    }
}

OnboardingViewModel::~OnboardingViewModel() {
    pollTimer_.cancel();
    // A download still running when the window goes away is left to finish in the models
    // folder; its reports find no view model and are dropped.
}

bool OnboardingViewModel::isDownloadStep(OnboardingStep step) {
    return step == OnboardingStep::preferences || step == OnboardingStep::permission ||
           step == OnboardingStep::preparation;
}

std::string OnboardingViewModel::normalizedModelId(const std::string& text) {
    // White space and line breaks at either end, Unicode ones included; nothing inside is touched.
    const auto isSpace = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
               c == 0x3000;
    };
    const std::u32string scalars = text::toScalars(text);
    size_t begin = 0, end = scalars.size();
    while (begin < end && isSpace(scalars[begin]))
        ++begin;
    while (end > begin && isSpace(scalars[end - 1]))
        --end;
    if (begin == 0 && end == scalars.size()) return text;
    return text::fromScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

std::vector<std::string> OnboardingViewModel::offeredModelIds() const {
    std::vector<std::string> ids{recommendation_.recommendedModelId};
    if (recommendation_.alternativeModelId) ids.push_back(*recommendation_.alternativeModelId);
    return ids;
}

bool OnboardingViewModel::customModelIdIsValid() const {
    const std::string id = normalizedModelId(customModelText_);
    if (id.find(' ') != std::string::npos) return false;
    const auto slash = id.find('/');
    if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) return false;
    return slash > 0 && slash + 1 < id.size();
}

std::string OnboardingViewModel::languageSummary() const {
    return callbacks_.languageSummary ? callbacks_.languageSummary() : std::string("Auto-detect");
}

void OnboardingViewModel::changed() {
    if (onChange_) onChange_();
}

void OnboardingViewModel::setPersonalizationChoice(bool on) {
    if (personalizationChoice_ == on) return;
    personalizationChoice_ = on;
    changed();
}

void OnboardingViewModel::setLaunchAtLoginChoice(bool on) {
    if (launchAtLoginChoice_ == on) return;
    launchAtLoginChoice_ = on;
    changed();
}

void OnboardingViewModel::setSurroundingContextChoice(bool on) {
    if (surroundingContextChoice_ == on) return;
    surroundingContextChoice_ = on;
    changed();
}

void OnboardingViewModel::persist() {
    if (!callbacks_.saveState) return;
    OnboardingState s;
    s.version = OnboardingState::currentVersion;
    s.currentStep = step_;
    s.selectedModelId = selectedModelId_;
    s.selectedConfidencePreset = selectedPreset_;
    s.personalizationChoice = personalizationChoice_;
    s.launchAtLoginChoice = launchAtLoginChoice_;
    s.downloadConfirmed = downloadConfirmed_;
    callbacks_.saveState(s);
}

void OnboardingViewModel::enter(OnboardingStep step) {
    step_ = step;
    persist();
    changed();
}

void OnboardingViewModel::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = std::move(phase);
    changed();
}

void OnboardingViewModel::continueFromWelcome() {
    enter(OnboardingStep::model);
}
void OnboardingViewModel::backToWelcome() {
    enter(OnboardingStep::welcome);
}

void OnboardingViewModel::selectModel(const std::string& id) {
    const auto offered = offeredModelIds();
    if (std::find(offered.begin(), offered.end(), id) == offered.end()) return;
    usingCustomModel_ = false;
    selectedModelId_ = id;
    changed();
}

void OnboardingViewModel::useCustomModel() {
    usingCustomModel_ = true;
    selectedModelId_ = normalizedModelId(customModelText_);
    changed();
}

void OnboardingViewModel::setCustomModelText(const std::string& text) {
    customModelText_ = text;
    if (usingCustomModel_) selectedModelId_ = normalizedModelId(text);
    changed();
}

void OnboardingViewModel::downloadAndContinue() {
    if (!canDownloadSelectedModel()) return;
    if (callbacks_.persistModel) callbacks_.persistModel(selectedModelId_);
    downloadConfirmed_ = true;
    downloadAttempts_ = 0;
    startDownload();
    enter(OnboardingStep::preferences);
}

bool OnboardingViewModel::hasCopyOnDisk(const std::string& id) const {
    return !id.empty() && callbacks_.localCopy && callbacks_.localCopy(id).complete;
}

std::optional<std::string> OnboardingViewModel::sizeLine(const std::string& id) const {
    const auto model = ModelCatalog::model(id);
    if (!model) return std::nullopt;
    if (hasCopyOnDisk(id)) return "Found on this computer";
    return "About " + oneDecimal(model->approxSizeGB) + " GB download";
}

std::string OnboardingViewModel::modelPageAction() const {
    const bool chosenOnDisk = canDownloadSelectedModel() && hasCopyOnDisk(selectedModelId_);
    return chosenOnDisk ? "Continue" : "Download and continue";
}

void OnboardingViewModel::backToModel() {
    enter(OnboardingStep::model);
}

void OnboardingViewModel::continueFromPreferences() {
    if (callbacks_.applyPersonalization) callbacks_.applyPersonalization(personalizationChoice_);
    if (callbacks_.applyLaunchAtLogin) callbacks_.applyLaunchAtLogin(launchAtLoginChoice_);
    if (callbacks_.applySurroundingContext) callbacks_.applySurroundingContext(surroundingContextChoice_);
    enter(OnboardingStep::permission);
}

void OnboardingViewModel::backToPreferences() {
    enter(OnboardingStep::preferences);
}

void OnboardingViewModel::openAccessibilitySettings() {
    if (callbacks_.requestAndOpenAccessibility) callbacks_.requestAndOpenAccessibility();
}

void OnboardingViewModel::continueFromPermission() {
    if (!canContinueFromPermission()) return;
    enter(OnboardingStep::preparation);
}

void OnboardingViewModel::retryDownload() {
    startDownload();
}

void OnboardingViewModel::cancelDownload() {
    ++downloadSerial_; // every report of the old task is dropped from here on
    if (downloadRunning_ && cancelRunning_) cancelRunning_();
    cancelRunning_ = nullptr;
    downloadRunning_ = false;
}

void OnboardingViewModel::changeModel() {
    cancelDownload();
    downloadStarted_ = false;
    foundOnDisk_ = false;
    downloadAttempts_ = 0;
    lastFailureAt_.reset();
    phase_ = Phase::idle();
    enter(OnboardingStep::model);
}

void OnboardingViewModel::continueToCompletion() {
    if (!canFinish()) return;
    enter(OnboardingStep::completion);
}

void OnboardingViewModel::finishSetup() {
    pollTimer_.cancel();
    pollTimer_ = WorkHandle();
    if (callbacks_.finish) callbacks_.finish();
}

void OnboardingViewModel::quit() {
    if (callbacks_.quit) callbacks_.quit();
}

void OnboardingViewModel::ensureDownloadRunning() {
    if (!downloadConfirmed_ || !isDownloadStep(step_) || phase_.kind != Phase::Kind::idle || downloadStarted_)
        return;
    startDownload();
}

void OnboardingViewModel::startDownload() {
    const std::string id = selectedModelId_;
    const LocalCopy copy = callbacks_.localCopy ? callbacks_.localCopy(id) : LocalCopy{};
    // A complete copy in the models folder is what the program loads without the network: the
    // model is ready, nothing is asked of the network and no free space is needed.
    if (copy.complete) {
        cancelDownload();
        downloadStarted_ = true;
        foundOnDisk_ = true;
        clog("onboarding: the model is already in the models folder");
        setPhase(Phase::ready());
        return;
    }
    foundOnDisk_ = false;
    ++downloadAttempts_;
    attemptStartedAt_ = queue_.clock().now();
    // The free space is read again now: the user may have made room since the window opened.
    const std::optional<int64_t> free =
        callbacks_.availableDiskBytes ? callbacks_.availableDiskBytes() : profile_.availableDiskBytes;
    if (auto message = ModelDiskRequirement::shortfallMessage(id, free, diskSafetyMarginGB)) {
        showFailure(std::move(*message));
        return;
    }
    cancelDownload();
    setPhase(Phase::downloading(0));
    downloadStarted_ = true;
    if (!callbacks_.downloadModel) {
        failAttempt(downloadSerial_, "Downloading isn't available in this build.");
        return;
    }
    downloadRunning_ = true;
    const uint64_t serial = downloadSerial_;
    // Where a copy placed by hand is found, told with every failure: the way to finish offline.
    std::string placement;
    if (copy.placementFolder && !copy.missing.empty())
        placement = "\n\nThe copy in " + *copy.placementFolder + " is incomplete. Missing: " +
                    listedBriefly(copy.missing) + ".";
    if (copy.placementFolder)
        placement += "\n\nWithout the network: put a complete copy of the model (config.json, tokenizer.json and "
                     "the .safetensors files) in " +
                     *copy.placementFolder + " and choose Retry download.";
    std::weak_ptr<OnboardingViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    clog("onboarding: download started");
    auto progress = [weak, queue, serial](double fraction) {
        queue->post([weak, serial, fraction] {
            auto self = weak.lock();
            if (!self || self->downloadSerial_ != serial || self->phase_.kind != Phase::Kind::downloading)
                return;
            self->setPhase(Phase::downloading(std::clamp(fraction, 0.0, 1.0)));
        });
    };
    auto done = [weak, queue, serial, placement, id](DownloadOutcome outcome) {
        queue->post([weak, serial, placement, id, outcome = std::move(outcome)] {
            auto self = weak.lock();
            if (!self || self->downloadSerial_ != serial) return;
            self->downloadRunning_ = false;
            self->cancelRunning_ = nullptr;
            if (outcome.cancelled) return;
            if (outcome.error) {
                clog("onboarding: download failed");
                self->failAttempt(serial, *outcome.error + placement);
            } else if (auto missing = self->missingAfterDownload(id)) {
                // The repository itself lacks what the model needs: a copy that cannot load is
                // not ready, and the page says what is missing.
                clog("onboarding: download finished with an incomplete copy");
                self->failAttempt(serial, std::move(*missing));
            } else {
                clog("onboarding: download finished");
                self->setPhase(Phase::ready());
            }
        });
    };
    cancelRunning_ = callbacks_.downloadModel(id, std::move(progress), std::move(done));
}

std::optional<std::string> OnboardingViewModel::missingAfterDownload(const std::string& id) const {
    if (!callbacks_.localCopy) return std::nullopt;
    const LocalCopy copy = callbacks_.localCopy(id);
    if (copy.complete || copy.missing.empty()) return std::nullopt;
    return "The download finished, but the model is incomplete" +
           (copy.placementFolder ? " in " + *copy.placementFolder : std::string()) +
           ". Missing: " + listedBriefly(copy.missing) + ".";
}

void OnboardingViewModel::failAttempt(uint64_t serial, std::string message) {
    const double shown = queue_.clock().now() - attemptStartedAt_;
    if (shown >= minimumAttemptSeconds) {
        showFailure(std::move(message));
        return;
    }
    std::weak_ptr<OnboardingViewModel> weak = weak_from_this();
    queue_.postAfter(minimumAttemptSeconds - shown, [weak, serial, message = std::move(message)]() mutable {
        auto self = weak.lock();
        if (self && self->downloadSerial_ == serial) self->showFailure(std::move(message));
    });
}

void OnboardingViewModel::showFailure(std::string message) {
    lastFailureAt_ = queue_.clock().wallNow();
    setPhase(Phase::failed(std::move(message)));
}

void OnboardingViewModel::setGranted(bool granted) {
    if (accessibilityGranted_ == granted) return;
    accessibilityGranted_ = granted;
    changed();
}

void OnboardingViewModel::startAccessibilityPolling() {
    setGranted(callbacks_.isAccessibilityTrusted && callbacks_.isAccessibilityTrusted());
    if (pollTimer_.isValid()) return;
    schedulePoll();
}

void OnboardingViewModel::schedulePoll() {
    std::weak_ptr<OnboardingViewModel> weak = weak_from_this();
    pollTimer_ = queue_.postAfter(accessibilityPollInterval, [weak] {
        auto self = weak.lock();
        if (!self || !self->pollTimer_.isValid()) return;
        self->setGranted(self->callbacks_.isAccessibilityTrusted &&
                         self->callbacks_.isAccessibilityTrusted());
        if (self->pollTimer_.isValid()) self->schedulePoll();
    });
}

} // namespace corvel
