// The app shell once no developer flag was given: creates the stores, runs the start-up sequence
// (Edit menu, install signals, agreement gate, onboarding decision), starts normal operation
// exactly once (status item, login-item default, language seeding, prediction stack, coordinator
// start, model preload, grammar and spelling settings, the 1.5 s poll, the surrounding-context
// offer), keeps the status item and its menu current, carries out the menu commands and flushes
// personalization at the end. Main thread only; every side effect goes through ShellHost.
#pragma once

#include "AppConfig/AppConfigStore.hpp"
#include "AppConfig/LanguageSuggestion.hpp"
#include "AppShell/ShellPorts.hpp"
#include "ModelManager/ModelSettingsStore.hpp"
#include "Onboarding/EULAAcceptance.hpp"
#include "Onboarding/OnboardingDecision.hpp"
#include "Onboarding/OnboardingState.hpp"
#include "Personalization/Personalizer.hpp"
#include "Snippets/SnippetStore.hpp"
#include "Support/MainQueue.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    static constexpr double pollInterval = 1.5;
    static constexpr double dimDelay = 2.0;
    static constexpr double dimmedOpacity = 0.5;
    static constexpr double surroundingContextNudgeDelay = 4.0;
    static constexpr const char* didSetDefaultLoginItemKey = "didSetDefaultLoginItem";
    static constexpr const char* didSeedWritingLanguagesKey = "didSeedWritingLanguages";
    static constexpr const char* surroundingContextNudgeShownKey = "surroundingContextNudgeShown";
    static constexpr const char* ownBundleID = "app.velmarin.Velmarin";

    struct Dependencies {
        MainQueue* queue = nullptr;
        Defaults* defaults = nullptr;
        ShellHost* host = nullptr;
        StackBuilder buildStack;
        WindowPresenters windows;
        std::filesystem::path modelsDirectory;
        std::filesystem::path personalizationFile;
        std::filesystem::path snippetsFile;
        Personalizer::LanguageDetector detectLanguage;
        // The installed builds' support address for the position report.
        std::string supportEmail = "support@velmarin.app";
    };

    // Why suggestions are paused for what the user works in.
    struct Suppression {
        enum class Kind { none, offEverywhere, offInApp, offOnSite };
        Kind kind = Kind::none;
        std::string detail; // the app's name or the blocking rule
        std::string menuTitle() const;
        std::optional<std::string> badgeText() const;
        bool isOff() const { return kind != Kind::none; }
        std::string tooltip() const;
        bool operator==(const Suppression&) const = default;
    };

    struct TargetApp {
        std::string bundleID;
        std::string name;
        bool operator==(const TargetApp&) const = default;
    };

    static std::shared_ptr<AppDelegate> create(Dependencies dependencies);
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- Life cycle --------------------------------------------------------------------------
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // The onboarding window's finish.
    void completeOnboarding();
    void selectModel(const std::string& id);
    void presentOnboarding(OnboardingStep step, bool isRerun);
    void presentSettings(const SettingsFocus& focus);
    // Another start of the program found this copy running and handed over to it: the agreement
    // or the setup window comes forward while it is open, otherwise the settings window opens.
    // Answers which (for the other start to tell its user).
    enum class SecondStart { agreement, setup, settings, nothing };
    SecondStart secondStartRequested();
    static const char* toString(SecondStart shown);

    // --- Menu ----------------------------------------------------------------------------------
    void perform(MenuAction action);
    // The menu is about to open.
    void menuNeedsUpdate();
    const std::vector<StatusRow>& menuRows() const { return rows_; }
    const StatusRow& row(StatusRow::Id id) const;
    const StatusIconState& iconState() const { return icon_; }
    bool hasStatusItem() const { return hasStatusItem_; }

    Suppression currentSuppression(const std::optional<std::string>& site);
    std::optional<TargetApp> currentTargetApp();
    std::optional<std::string> currentTargetSite();
    void refreshStatusItemAppearance();
    static std::string languagesSummary(const std::vector<std::string>& codes);

    // --- Poll ----------------------------------------------------------------------------------
    void pollTick();
    std::string modelStatusString() const;
    // The settings or the learned sentences cannot be saved (a full disk, a read-only folder):
    // a menu row says so while it lasts, and the first time in a run a notice says what to do.
    // Learned sentences or snippets whose file could not be read at start are shown the same
    // way, with their own notice, once.
    void refreshSaveProblems();

    // The position report as a mail link: subject and body percent-encoded in UTF-8 with only
    // RFC 3986's unreserved characters left as they are.
    static std::string mailDraftURL(const std::string& to, const std::string& subject, const std::string& body);
    static std::string percentEncoded(const std::string& text);

    // --- Observation -----------------------------------------------------------------------------
    bool normalOperationStarted() const { return normalOperationStarted_; }
    bool coordinatorStarted() const { return started_; }
    bool modelFullyReady() const { return modelFullyReady_; }
    bool suggestionsEnabledGlobally() const { return suggestionsEnabledGlobally_; }
    AppConfigStore& appConfig() { return appConfig_; }
    ModelSettingsStore& modelStore() { return modelStore_; }
    OnboardingStateStore& onboardingStore() { return onboardingStore_; }
    const EULAAcceptance& eulaAcceptance() const { return eulaAcceptance_; }
    const std::shared_ptr<Personalizer>& personalizer() const { return personalizer_; }
    SnippetStore& snippetStore() { return snippetStore_; }
    const std::shared_ptr<ShellModelRunner>& runner() const { return runner_; }
    const std::shared_ptr<ShellCoordinator>& coordinator() const { return coordinator_; }
    MLXPredictor::Configuration runnerConfiguration() const;
    std::optional<float> confidenceFor(CompletionLength length) const;
    LanguageSuggestion& languageSuggestion();

  private:
    explicit AppDelegate(Dependencies dependencies);
    std::weak_ptr<AppDelegate> weak() { return weak_from_this(); }

    void startNormalOperation();
    void startIfPermitted();
    void seedWritingLanguagesIfNeeded();
    void applyDefaultLoginItemIfNeeded();
    void presentSurroundingContextNudgeIfNeeded();
    void setUpStatusItem();
    void buildPredictionStack();
    void startPolling();
    void schedulePoll();
    void reconcileGrammar();
    void reconcilePromptStyle();
    void reconcileModelWordBoundary();
    void refreshStatusMessage();
    void refreshModelStatus();
    void applyStatusItemBadge(bool off);
    void refreshMenuSuppressionRows(const Suppression& suppression);
    void refreshPerSiteItem(const std::optional<std::string>& site);
    void refreshLanguageSuggestion();
    void refreshWindowRows();
    bool frontmostIsBrowser();
    void render();
    StatusRow& mutableRow(StatusRow::Id id);
    bool flag(const char* key) const;

    void toggleEnabled();
    void toggleCurrentApp();
    void toggleCurrentSite();
    void toggleCalibration();
    void sendCalibrationReport();
    OnboardingLaunch onboardingLaunch(OnboardingStep step, bool isRerun);
    void deferUntilFinished(OnboardingLaunch& launch);

    MainQueue& queue_;
    Defaults& defaults_;
    ShellHost& host_;
    StackBuilder buildStack_;
    WindowPresenters windows_;
    std::filesystem::path modelsDirectory_;
    std::filesystem::path personalizationFile_;
    std::string supportEmail_;

    ModelSettingsStore modelStore_;
    AppConfigStore appConfig_;
    OnboardingStateStore onboardingStore_;
    std::shared_ptr<Personalizer> personalizer_;
    SnippetStore snippetStore_;
    EULAAcceptance eulaAcceptance_;
    std::unique_ptr<LanguageSuggestion> languageSuggestion_;

    std::shared_ptr<ShellModelRunner> runner_;
    std::shared_ptr<ShellCoordinator> coordinator_;
    bool onboardingOpen_ = false;
    bool agreementOpen_ = false;
    bool normalOperationStarted_ = false;
    bool suggestionsEnabledGlobally_ = true;
    bool pollStarted_ = false;
    std::optional<PromptStyle> lastPromptStyle_;
    std::optional<bool> lastModelChoosesWordBoundary_;
    std::optional<bool> lastGrammarEnabled_;
    std::optional<std::optional<std::string>> lastGrammarModelId_;
    bool started_ = false;
    bool didLogPerms_ = false;
    std::string lastModelDesc_;
    bool modelFullyReady_ = false;
    std::optional<WorkHandle> dimTask_;
    bool statusItemShowsOffBadge_ = false;
    bool hasStatusItem_ = false;
    bool toldAboutSaveProblem_ = false;
    bool toldAboutUnreadStores_ = false;
    std::vector<StatusRow> rows_;
    StatusIconState icon_;
};

} // namespace corvel
