// What the app shell needs from the world, each behind a narrow interface so the whole start-up,
// poll, menu and command logic runs headless in tests: the model runner and the coordinator as the
// shell drives them, the desktop and system services, the status item's view, and the windows
// that other parts of the program provide (absent ones leave their menu rows disabled).
#pragma once

#include "CoreModel/SettingsTypes.hpp"
#include "MLXPredictor/MLXPredictor.hpp"
#include "Onboarding/OnboardingLaunch.hpp"
#include "Onboarding/OnboardingState.hpp"
#include "Onboarding/OnboardingViewModel.hpp"
#include "Platform/Desktop.hpp"
#include "Settings/SettingsTab.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

class AppConfigStore;
class Personalizer;
class SnippetStore;
struct EULAAcceptance;

class ShellModelRunner {
  public:
    virtual ~ShellModelRunner() = default;
    virtual MLXPredictor::LoadState loadState() const = 0;
    virtual bool isReadyAndWarm() const = 0;
    virtual std::string currentModelId() const = 0;
    virtual void setModel(const std::string& id, bool disableThinking, PromptStyle style) = 0;
    virtual void setPromptStyle(PromptStyle style) = 0;
    virtual void setModelChoosesWordBoundary(bool flag) = 0;
    virtual void configureGrammar(bool enabled, std::optional<std::string> preferredModelId, bool disableThinking) = 0;
    // Loads (downloading when needed) and warms the model; never waited for.
    virtual void preload() = 0;
};

class ShellCoordinator {
  public:
    virtual ~ShellCoordinator() = default;
    // Whether the key tap runs.
    virtual bool start() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void invalidateReplayCache() = 0;
    virtual void flushPersonalization() = 0;
    virtual std::optional<std::string> lastAppBundleID() = 0;
    virtual std::optional<std::string> currentWebsiteHost() = 0;
    virtual void noteObservedWebsite(const std::optional<std::string>& host) = 0;
    virtual bool isCalibrating() = 0;
    virtual void setCalibration(bool enabled) = 0;
    virtual bool calibrationHasSample() = 0;
    virtual std::optional<std::string> calibrationEmailBody(const std::optional<std::string>& appName) = 0;
    virtual void setOnLanguageDetected(std::function<void(const std::string&)> handler) = 0;
    virtual void setOnFocusContextChanged(std::function<void()> handler) = 0;
};

// What the stack builder gets from the shell besides the runner configuration.
struct StackInputs {
    AppConfigStore* appConfig = nullptr;
    std::shared_ptr<Personalizer> personalizer;
    SnippetStore* snippetStore = nullptr;
    // Never answers absent (0.0 instead).
    std::function<std::optional<float>(CompletionLength)> resolveConfidence;
    std::function<bool()> isBaseCheckpoint;
};

struct PredictionStack {
    std::shared_ptr<ShellModelRunner> runner;
    std::shared_ptr<ShellCoordinator> coordinator;
};

using StackBuilder = std::function<PredictionStack(const MLXPredictor::Configuration&, const StackInputs&)>;

// --- The status item ---------------------------------------------------------------------------

enum class MenuAction {
    none,
    toggleEnabled,
    toggleCurrentApp,
    toggleCurrentSite,
    openAppInstructions,
    openSettings,
    showHelp,
    showWhatsNew,
    openLanguageSettings,
    acceptLanguageSuggestion,
    declineLanguageSuggestion,
    openAccessibility,
    runSetupAgain,
    toggleCalibration,
    sendCalibrationReport,
    showAbout,
    quit,
};

struct StatusRow {
    enum class Id {
        suppression, suppressionSeparator, enable, perApp, perSite, appInstructions, separator1, settings, help,
        separator2, whatsNew, separator3, languages, languageSuggestion, accessibility, statusMessage, modelStatus,
        saveProblem, separator4, setup, calibrate, sendReport, about, quit
    };
    Id id = Id::suppression;
    std::string title;
    MenuAction action = MenuAction::none;
    std::string shortcut; // a key with the Control modifier, empty for none
    bool separator = false;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    bool checkable = false;
    std::optional<std::string> badge;
    std::optional<std::string> tooltip;
    // The language offer's two choices (accept, decline), when shown.
    std::vector<std::pair<std::string, MenuAction>> submenu;
    bool operator==(const StatusRow&) const = default;
};

struct StatusIconState {
    bool hasImage = true;
    bool offBadge = false;
    double opacity = 1.0;
    std::string tooltip;
    bool operator==(const StatusIconState&) const = default;
};

// --- Windows other parts of the program provide ------------------------------------------------

// What the settings window gets each time it is presented.
struct SettingsLaunch {
    SettingsFocus focus;
    std::string activeModelId;
    std::function<std::optional<std::pair<std::string, std::string>>()> currentApp;
    std::function<std::optional<std::string>()> currentSite;
    std::function<void(const std::string&)> onSelectModel;
    std::function<void(bool)> onModelWordBoundaryChange;
    std::function<std::string()> status;
};

struct WindowPresenters {
    // Each empty until its window exists; the menu rows that open it are disabled meanwhile.
    std::function<void(const SettingsLaunch&)> settings;
    std::function<void()> about;
    std::function<void()> help;
    std::function<void()> whatsNew;
    // Opens the onboarding window; raiseOnboarding brings the open one to the front (a second
    // request while it is open changes nothing else); closeOnboarding takes it down.
    std::function<void(const OnboardingLaunch&)> onboarding;
    std::function<void()> raiseOnboarding;
    std::function<void()> closeOnboarding;
    // Brings the agreement forward while the gate asks for it.
    std::function<void()> raiseAgreement;
};

struct AlertSpec {
    std::string title;
    std::string message;
    std::vector<std::string> buttons; // empty: one default button
    // The button that closing the alert, Esc and quitting the program stand for (a refusal);
    // none: the alert has nothing to refuse.
    std::optional<int> cancelButton;
    // The user opened it (a menu command, a click): it is activated and takes the keyboard. An
    // alert that appears on its own, while the user types elsewhere, is shown without the focus.
    bool takesFocus = false;
    bool operator==(const AlertSpec&) const = default;
};

// Side effects on the desktop and the system.
class ShellHost {
  public:
    virtual ~ShellHost() = default;
    virtual void installEditMenu() = 0;
    // Shows the agreement and answers whether the user agreed (the caller records it).
    virtual bool runAgreementGate(const EULAAcceptance& record) = 0;
    virtual void terminate() = 0;
    // False when the desktop has no tray; the program then works without its status item.
    virtual bool createStatusItem() = 0;
    virtual void renderStatusItem(const std::vector<StatusRow>& rows, const StatusIconState& icon) = 0;
    // Index of the button chosen; the cancel button's when the alert was closed or Esc pressed;
    // -1 when it ended without an answer (the program quit). An alert never takes the keyboard
    // from the app the user types in: it gets focus only when clicked.
    virtual int runAlert(const AlertSpec& alert) = 0;
    virtual bool openURL(const std::string& url) = 0;

    virtual bool isAccessibilityTrusted(bool prompt) = 0;
    virtual bool isInputMonitoringTrusted() = 0;
    virtual void openAccessibilitySettings() = 0;
    virtual bool setLoginItemEnabled(bool enabled) = 0;
    virtual bool loginItemIsEnabled() = 0;

    virtual std::vector<std::string> preferredLanguages() = 0;
    virtual std::vector<std::string> workingSpellLanguages() = 0;
    virtual void setChosenVariants(const std::map<std::string, std::string>& variants) = 0;

    virtual std::optional<RunningApp> frontmostApplication() = 0;
    virtual std::vector<RunningApp> runningApplications() = 0;
    virtual std::optional<std::string> frontmostWebsiteHost() = 0;
};

} // namespace corvel
