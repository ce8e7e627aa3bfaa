// The app shell headless: start-up order, the agreement gate, the onboarding decision at launch,
// normal operation started once, the poll's effects per tick, the status rows and pause titles,
// the commands and the mail draft. Every side effect lands in a recording host, runner and
// coordinator; time is a manual clock.
#include "AppShell/AppDelegate.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

using namespace corvel;
namespace fs = std::filesystem;
using Id = StatusRow::Id;

namespace {

// A store in memory whose saves can be made to fail.
struct TestDefaults final : Defaults {
    std::optional<std::string> problem;
    std::optional<std::string> saveProblem() const override { return problem; }
};

struct Host final : ShellHost {
    std::vector<std::string> events;
    bool agree = true;
    bool tray = true;
    bool trusted = true;
    std::optional<RunningApp> front;
    std::vector<RunningApp> running;
    std::optional<std::string> site;
    std::vector<AlertSpec> alerts;
    std::vector<std::string> urls;
    int renders = 0;
    void installEditMenu() override { events.push_back("editMenu"); }
    std::function<void()> duringAgreement; // runs while the gate is up
    bool runAgreementGate(const EULAAcceptance&) override {
        events.push_back("gate");
        if (duringAgreement) duringAgreement();
        return agree;
    }
    void terminate() override { events.push_back("terminate"); }
    bool createStatusItem() override {
        events.push_back("statusItem");
        return tray;
    }
    void renderStatusItem(const std::vector<StatusRow>&, const StatusIconState&) override { ++renders; }
    int alertAnswer = 0; // the button the user chooses; -1: the alert ended without one
    std::function<void(const AlertSpec&)> duringAlert; // runs while an alert waits for the user
    int runAlert(const AlertSpec& a) override {
        alerts.push_back(a);
        if (duringAlert) duringAlert(a);
        return alertAnswer;
    }
    bool openURL(const std::string& url) override {
        urls.push_back(url);
        return true;
    }
    bool isAccessibilityTrusted(bool prompt) override {
        if (prompt) events.push_back("accessibilityPrompt");
        return trusted;
    }
    bool isInputMonitoringTrusted() override { return true; }
    void openAccessibilitySettings() override { events.push_back("openAccessibility"); }
    bool setLoginItemEnabled(bool on) override {
        events.push_back(std::string("loginItem=") + (on ? "on" : "off"));
        return true;
    }
    bool loginItemIsEnabled() override { return true; }
    std::vector<std::string> preferred{"de-DE", "en-GB"};
    std::vector<std::string> preferredLanguages() override { return preferred; }
    std::vector<std::string> workingSpellLanguages() override { return {"de", "en"}; }
    void setChosenVariants(const std::map<std::string, std::string>&) override { events.push_back("variants"); }
    std::optional<RunningApp> frontmostApplication() override { return front; }
    std::vector<RunningApp> runningApplications() override { return running; }
    std::optional<std::string> frontmostWebsiteHost() override { return site; }
};

struct Runner final : ShellModelRunner {
    std::vector<std::string>& events;
    MLXPredictor::LoadState state = MLXPredictor::LoadState::idle();
    bool warm = false;
    int promptStyles = 0, wordBoundaries = 0, preloads = 0;
    std::vector<std::optional<std::string>> grammarCalls;
    explicit Runner(std::vector<std::string>& e) : events(e) {}
    MLXPredictor::LoadState loadState() const override { return state; }
    bool isReadyAndWarm() const override { return warm; }
    std::string currentModelId() const override { return "owner/model"; }
    void setModel(const std::string& id, bool, PromptStyle) override { events.push_back("setModel " + id); }
    void setPromptStyle(PromptStyle) override { ++promptStyles; }
    void setModelChoosesWordBoundary(bool) override { ++wordBoundaries; }
    void configureGrammar(bool, std::optional<std::string> id, bool) override { grammarCalls.push_back(id); }
    void preload() override {
        ++preloads;
        events.push_back("preload");
    }
};

struct Coordinator final : ShellCoordinator {
    std::vector<std::string>& events;
    bool tapWorks = true;
    int starts = 0, invalidations = 0, flushes = 0;
    bool enabled = true, calibrating = false;
    std::optional<std::string> body;
    std::optional<std::string> lastApp, website;
    std::function<void()> focusChanged;
    explicit Coordinator(std::vector<std::string>& e) : events(e) {}
    bool start() override {
        ++starts;
        events.push_back("coordinatorStart");
        return tapWorks;
    }
    void setEnabled(bool on) override { enabled = on; }
    void invalidateReplayCache() override { ++invalidations; }
    void flushPersonalization() override { ++flushes; }
    std::optional<std::string> lastAppBundleID() override { return lastApp; }
    std::optional<std::string> currentWebsiteHost() override { return website; }
    void noteObservedWebsite(const std::optional<std::string>& h) override { website = h; }
    bool isCalibrating() override { return calibrating; }
    void setCalibration(bool on) override { calibrating = on; }
    bool calibrationHasSample() override { return body.has_value(); }
    std::optional<std::string> calibrationEmailBody(const std::optional<std::string>&) override { return body; }
    void setOnLanguageDetected(std::function<void(const std::string&)>) override {}
    void setOnFocusContextChanged(std::function<void()> h) override { focusChanged = std::move(h); }
};

class Shell : public ::testing::Test {
  protected:
    fs::path dir = fs::temp_directory_path() / ("appshell-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ManualMainQueue queue;
    TestDefaults defaults;
    Host host;
    std::shared_ptr<Runner> runner = std::make_shared<Runner>(host.events);
    std::shared_ptr<Coordinator> coordinator = std::make_shared<Coordinator>(host.events);
    MLXPredictor::Configuration builtWith;
    int builds = 0;
    WindowPresenters windows;
    std::shared_ptr<AppDelegate> app;
    LogCapture log;

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        app.reset();
        fs::remove_all(dir);
    }

    AppDelegate& make() {
        AppDelegate::Dependencies d;
        d.queue = &queue;
        d.defaults = &defaults;
        d.host = &host;
        d.windows = windows;
        d.modelsDirectory = dir / "models";
        d.personalizationFile = dir / "personalization.json";
        d.snippetsFile = dir / "snippets.json";
        d.buildStack = [this](const MLXPredictor::Configuration& c, const StackInputs&) {
            ++builds;
            builtWith = c;
            host.events.push_back("buildStack");
            return PredictionStack{runner, coordinator};
        };
        app = AppDelegate::create(std::move(d));
        return *app;
    }
    void acceptAgreementBefore() { defaults.set(EULAAcceptance::versionKey, EULAAcceptance::currentVersion); }
    size_t countLines(const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : log.lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

} // namespace

TEST_F(Shell, LaunchRunsTheStepsInOrderAndStartsNormalOperationOnce) {
    defaults.set("didSeedWritingLanguages", true); // a trace of earlier use: no setup
    make().applicationDidFinishLaunching();
    EXPECT_EQ(host.events,
              (std::vector<std::string>{"editMenu", "gate", "statusItem", "accessibilityPrompt", "buildStack",
                                        "coordinatorStart", "preload", "variants"}));
    EXPECT_TRUE(app->eulaAcceptance().isAccepted());
    ASSERT_TRUE(app->onboardingStore().state());
    EXPECT_TRUE(app->onboardingStore().state()->isComplete());
    EXPECT_EQ(countLines("perms: accessibility=true inputMonitoring=true (only accessibility required)"), 1u);
    // Finishing onboarding later (a second road to normal operation) starts nothing again.
    app->completeOnboarding();
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(coordinator->starts, 1);
    EXPECT_EQ(runner->preloads, 1);
    app->applicationWillTerminate();
    EXPECT_EQ(coordinator->flushes, 1);
}

TEST_F(Shell, RunnerConfigurationAndConfidence) {
    make();
    const auto c = app->runnerConfiguration();
    EXPECT_EQ(c.maxTokens, 48);
    EXPECT_FLOAT_EQ(c.temperature, 0.1f);
    EXPECT_FALSE(c.repetitionPenalty);
    EXPECT_EQ(c.maxCharacters, 200);
    EXPECT_EQ(c.confidenceThreshold, 0.0f);
    EXPECT_FALSE(c.boundaryConfidenceMargin);
    EXPECT_FLOAT_EQ(c.boundaryRerankStrength, 0.35f);
    EXPECT_FLOAT_EQ(c.boundaryRerankAmbiguityGap, 1.0f);
    EXPECT_TRUE(c.healsPartialWords && c.offersInflections && c.suppressesBoundaryDigits && c.modelChoosesWordBoundary);
    EXPECT_EQ(c.modelsDirectory, dir / "models");

    app->appConfig().setConfidenceThresholds({0.1f, 0.2f, 0.3f}, app->modelStore().activeModelId());
    EXPECT_EQ(app->confidenceFor(CompletionLength::long_), 0.3f);
    defaults.set("confidenceThreshold", -1.0);
    EXPECT_EQ(app->confidenceFor(CompletionLength::short_), std::nullopt);
    defaults.set("confidenceThreshold", 0.7);
    EXPECT_EQ(app->confidenceFor(CompletionLength::short_), 0.7f);
}

TEST_F(Shell, DecliningTheAgreementQuitsBeforeAnythingElse) {
    host.agree = false;
    make().applicationDidFinishLaunching();
    EXPECT_EQ(host.events, (std::vector<std::string>{"editMenu", "gate", "terminate"}));
    EXPECT_FALSE(app->onboardingStore().state());
    EXPECT_FALSE(app->eulaAcceptance().acceptedVersion());
    EXPECT_FALSE(app->normalOperationStarted());
}

TEST_F(Shell, AnAcceptedAgreementIsNotAskedAgain) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "gate"), 0);
    EXPECT_TRUE(app->normalOperationStarted());
}

TEST_F(Shell, AFreshInstallOpensTheSetupAndStartsWhenItFinishes) {
    std::vector<OnboardingLaunch> opened;
    int closed = 0;
    windows.onboarding = [&](const OnboardingLaunch& l) { opened.push_back(l); };
    windows.closeOnboarding = [&] { ++closed; };
    make().applicationDidFinishLaunching(); // the gate is accepted in this launch: still a first run
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].startingStep, OnboardingStep::welcome);
    EXPECT_FALSE(opened[0].isRerun);
    ASSERT_TRUE(app->onboardingStore().state());
    EXPECT_FALSE(app->onboardingStore().state()->isComplete());
    EXPECT_FALSE(app->normalOperationStarted());
    EXPECT_EQ(builds, 0);

    opened[0].callbacks.applyLaunchAtLogin(false); // the choice is never overridden by the default
    opened[0].callbacks.finish();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(app->normalOperationStarted());
    EXPECT_TRUE(app->onboardingStore().state()->isComplete());
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "loginItem=on"), 0);
    opened[0].callbacks.finish(); // a second finish (or a rerun's) starts nothing again
    EXPECT_EQ(builds, 1);
}

// Launch at login is the user's own choice: however the setup came to be skipped (an agreement
// accepted before, a finished setup on record, traces of earlier use, an installed model, no
// setup window at all), starting
// normal operation registers nothing. Only the setup's Continue with its switch on does.
TEST_F(Shell, LaunchAtLoginIsRegisteredOnlyByTheUsersChoice) {
    auto loginItemCalls = [&] {
        return std::count_if(host.events.begin(), host.events.end(),
                             [](const std::string& e) { return e.rfind("loginItem=", 0) == 0; });
    };
    auto freshHome = [&] {
        app.reset();
        for (const auto& key : defaults.keys())
            defaults.remove(key);
        fs::remove_all(dir / "models");
        host.events.clear();
    };
    // (The agreement gate accepts during each launch, which alone does not skip the setup.)
    const std::vector<std::pair<std::string, std::function<void()>>> skips = {
        {"agreement accepted before", [&] { acceptAgreementBefore(); }},
        {"finished setup", [&] { OnboardingStateStore(defaults).save(OnboardingState::completed({})); }},
        {"earlier use", [&] { defaults.set("didSeedWritingLanguages", true); }},
        {"installed model",
         [&] {
             fs::create_directories(dir / "models" / "owner--model" / "main");
             defaults.set("activeModelId", std::string("owner/model"));
         }},
        {"no setup window", [&] { windows.onboarding = nullptr; }},
    };
    for (const auto& [name, skip] : skips) {
        freshHome();
        windows.onboarding = [](const OnboardingLaunch&) { FAIL() << "the setup was not skipped"; };
        skip();
        make().applicationDidFinishLaunching();
        ASSERT_TRUE(app->normalOperationStarted()) << name;
        app.reset(); // and a second start
        make().applicationDidFinishLaunching();
        EXPECT_EQ(loginItemCalls(), 0) << name;
    }

    // The setup registers nothing while open; its Continue hands over the switch as the user left it.
    freshHome();
    std::vector<OnboardingLaunch> opened;
    windows.onboarding = [&](const OnboardingLaunch& l) { opened.push_back(l); };
    make().applicationDidFinishLaunching();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(loginItemCalls(), 0);
    opened[0].callbacks.applyLaunchAtLogin(true);
    opened[0].callbacks.finish();
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "loginItem=on"), 1);
    EXPECT_EQ(loginItemCalls(), 1);
}

TEST_F(Shell, AnUnfinishedSetupResumesAtItsStep) {
    windows.onboarding = [&](const OnboardingLaunch& l) { host.events.push_back("onboarding " + std::string(toString(l.startingStep))); };
    acceptAgreementBefore();
    OnboardingState s;
    s.currentStep = OnboardingStep::permission;
    OnboardingStateStore(defaults).save(s);
    make().applicationDidFinishLaunching();
    EXPECT_EQ(host.events.back(), "onboarding permission");
}

TEST_F(Shell, WithoutASetupWindowAFirstRunStartsAtOnceAndKeepsTheProgressUnwritten) {
    make().applicationDidFinishLaunching();
    EXPECT_TRUE(app->normalOperationStarted());
    EXPECT_FALSE(app->onboardingStore().state());
    EXPECT_FALSE(app->row(Id::setup).enabled);
    EXPECT_FALSE(app->row(Id::settings).enabled);
    EXPECT_FALSE(app->row(Id::about).enabled);
}

TEST_F(Shell, CoordinatorStartWaitsForAccessibilityAndRetriesEachTick) {
    acceptAgreementBefore();
    host.trusted = false;
    make().applicationDidFinishLaunching();
    EXPECT_EQ(coordinator->starts, 0);
    EXPECT_EQ(app->row(Id::statusMessage).title, "\u26A0 Grant Accessibility permission");
    queue.advance(1.5);
    EXPECT_EQ(countLines("perms: "), 1u);
    host.trusted = true;
    coordinator->tapWorks = false;
    queue.advance(1.5);
    EXPECT_EQ(coordinator->starts, 1);
    EXPECT_EQ(app->row(Id::statusMessage).title, "Accessibility granted \u2713");
    coordinator->tapWorks = true;
    queue.advance(1.5);
    EXPECT_EQ(coordinator->starts, 2);
    EXPECT_TRUE(app->coordinatorStarted());
    queue.advance(3);
    EXPECT_EQ(coordinator->starts, 2);
    EXPECT_EQ(countLines("perms: "), 3u);
}

TEST_F(Shell, PollApplyStylesOnceAndGrammarOnEveryChange) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    EXPECT_EQ(runner->grammarCalls.size(), 1u); // at start
    queue.advance(1.5);
    EXPECT_EQ(runner->promptStyles, 1);
    EXPECT_EQ(runner->wordBoundaries, 1);
    EXPECT_EQ(coordinator->invalidations, 2);
    queue.advance(3);
    EXPECT_EQ(runner->promptStyles, 1);
    EXPECT_EQ(runner->grammarCalls.size(), 1u);

    app->appConfig().setGrammarEnabled(true);
    queue.advance(1.5);
    defaults.set("grammarModelId", "Quenmoor/gemma-4-E2B-6bit");
    queue.advance(1.5);
    defaults.remove("grammarModelId");
    queue.advance(1.5);
    ASSERT_EQ(runner->grammarCalls.size(), 4u);
    EXPECT_TRUE(runner->grammarCalls[2].has_value());
    EXPECT_FALSE(runner->grammarCalls[3].has_value());

    app->selectModel("owner/other"); // the next tick applies the prompt style again
    queue.advance(1.5);
    EXPECT_EQ(runner->promptStyles, 2);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "setModel owner/other"), 1);
}

TEST_F(Shell, ModelRowFollowsTheLoadStateAndLogsEachChangeOnce) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    using S = MLXPredictor::LoadState;
    struct Step {
        S state;
        bool warm;
        std::string row, settings;
    } steps[] = {
        // An installed copy being read: no download is under way.
        {S::loading(), false, "Model: loading\u2026", "loading\u2026"},
        {S::downloading(0.25), false, "Model: downloading 25%", "downloading 25%"},
        {S::downloading(0.5), false, "Model: downloading 50%", "downloading 50%"},
        {S::downloading(0.999), false, "Model: downloading 99%", "downloading 99%"},
        {S::ready(), false, "Model: warming up\u2026 (suggestions limited)", "ready \u2713 (owner/model)"},
        {S::ready(), true, "Model: ready \u2713", "ready \u2713 (owner/model)"},
        {S::failed("no network"), false, "Model: unavailable (using stub)", "failed: no network"},
        {S::idle(), false, "Model: idle", "idle"},
    };
    for (const auto& s : steps) {
        runner->state = s.state;
        runner->warm = s.warm;
        queue.advance(1.5);
        EXPECT_EQ(app->row(Id::modelStatus).title, s.row);
        EXPECT_EQ(app->modelStatusString(), s.settings);
        EXPECT_EQ(app->modelFullyReady(), s.row == "Model: ready \u2713");
    }
    EXPECT_EQ(countLines("model state: downloading"), 1u);
    EXPECT_EQ(countLines("model state: loading"), 1u);
    EXPECT_EQ(countLines("model state: "), 6u);
}

TEST_F(Shell, IconDimsWhileTheModelLoadsUnlessItBecomesReadyFirst) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    EXPECT_EQ(app->iconState().opacity, 1.0);
    queue.advance(1.9);
    EXPECT_EQ(app->iconState().opacity, 1.0);
    queue.advance(0.2);
    EXPECT_EQ(app->iconState().opacity, 0.5);
    runner->state = MLXPredictor::LoadState::ready();
    runner->warm = true;
    queue.advance(1.5);
    EXPECT_EQ(app->iconState().opacity, 1.0);
    EXPECT_EQ(app->iconState().tooltip, "Model: ready \u2713");
}

TEST_F(Shell, NoTrayIsLoggedAndEverythingElseRuns) {
    acceptAgreementBefore();
    host.tray = false;
    make().applicationDidFinishLaunching();
    EXPECT_FALSE(app->hasStatusItem());
    EXPECT_EQ(coordinator->starts, 1);
    EXPECT_EQ(countLines("status item: no system tray"), 1u);
    queue.advance(3);
    EXPECT_EQ(host.renders, 0);
}

TEST_F(Shell, SuppressionRowsBadgesAndTitles) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    host.front = RunningApp{1, "org.mozilla.firefox", "Firefox"};
    host.site = "docs.example.com";
    app->appConfig().setWebsiteEnabled(false, "example.com");
    app->menuNeedsUpdate();
    EXPECT_EQ(app->row(Id::suppression).title, "Off on example.com");
    EXPECT_EQ(app->row(Id::enable).badge, "off on this site");
    EXPECT_EQ(app->row(Id::perSite).title, "Enable on example.com");
    app->perform(MenuAction::toggleCurrentSite); // removes the parent rule
    EXPECT_FALSE(app->appConfig().websiteRule(std::string("docs.example.com")));

    app->appConfig().setWebsiteEnabled(false, "example.com");
    app->appConfig().setEnabled(false, "org.mozilla.firefox"); // the app wins over the site
    app->menuNeedsUpdate();
    EXPECT_EQ(app->row(Id::suppression).title, "Off in Firefox");
    EXPECT_EQ(app->row(Id::enable).badge, "off in this app");
    EXPECT_EQ(app->row(Id::perApp).title, "Enable in Firefox");
    ASSERT_TRUE(coordinator->focusChanged);
    coordinator->focusChanged(); // the icon follows the focus
    EXPECT_TRUE(app->iconState().offBadge);
    EXPECT_EQ(app->iconState().tooltip, "Velmarin: off in Firefox");

    app->perform(MenuAction::toggleEnabled);
    EXPECT_FALSE(coordinator->enabled);
    EXPECT_EQ(app->row(Id::suppression).title, "Off everywhere");
    EXPECT_TRUE(app->row(Id::suppression).visible);
    EXPECT_FALSE(app->row(Id::enable).checked);
    EXPECT_FALSE(app->row(Id::enable).badge);
    EXPECT_EQ(app->iconState().tooltip, "Velmarin: off everywhere");

    host.front = RunningApp{2, "org.gnome.TextEditor", "Text Editor"};
    host.site.reset();
    coordinator->website.reset();
    app->perform(MenuAction::toggleEnabled);
    app->menuNeedsUpdate();
    EXPECT_FALSE(app->row(Id::suppression).visible);
    EXPECT_FALSE(app->row(Id::perSite).visible);
    EXPECT_FALSE(app->iconState().offBadge);
    EXPECT_EQ(app->row(Id::perApp).title, "Disable in Text Editor");
    EXPECT_EQ(app->row(Id::appInstructions).title, "Set custom instructions for Text Editor\u2026");
}

TEST_F(Shell, TargetAppFallsBackToTheLastPredictionsAppWhenThisAppIsInFront) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    // This program in front, by its identifier or by its process (the Linux desktop names it after
    // its desktop entry or executable).
    for (const RunningApp& self : {RunningApp{1, AppDelegate::ownBundleID, "Velmarin"},
                                   RunningApp{static_cast<int32_t>(getpid()), "velmarin", "velmarin"}}) {
        SCOPED_TRACE(*self.bundleID);
        host.front = self;
        coordinator->lastApp.reset();
        EXPECT_FALSE(app->currentTargetApp());
        coordinator->lastApp = "org.example.Mail";
        host.running = {RunningApp{7, "org.example.Mail", "Mail"}};
        EXPECT_EQ(app->currentTargetApp(), (AppDelegate::TargetApp{"org.example.Mail", "Mail"}));
        app->menuNeedsUpdate();
        EXPECT_EQ(app->row(Id::perApp).title, "Disable in Mail");
    }
    host.front.reset();
    coordinator->lastApp.reset();
    app->menuNeedsUpdate();
    EXPECT_EQ(app->row(Id::perApp).title, "Disable in current app");
    EXPECT_FALSE(app->row(Id::perApp).enabled);
    EXPECT_EQ(app->row(Id::appInstructions).title, "Custom instructions\u2026");
}

TEST_F(Shell, LanguagesSummary) {
    EXPECT_EQ(AppDelegate::languagesSummary({}), "auto-detect");
    EXPECT_EQ(AppDelegate::languagesSummary({"fr", "de", "en"}), "English, French, German");
    EXPECT_EQ(AppDelegate::languagesSummary({"fr", "de", "en", "pl", "es"}), "English, French, German +2");
}

TEST_F(Shell, CalibrationRowsAndTheReport) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    app->menuNeedsUpdate();
    EXPECT_FALSE(app->row(Id::sendReport).visible);
    app->perform(MenuAction::toggleCalibration);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "Calibrate suggestion position");
    EXPECT_TRUE(host.alerts[0].takesFocus) << "opened from the menu, it takes the keyboard";
    // Keys are named as the desktop names them, never with another system's key symbols.
    const auto linuxKeyNames = [](const std::string& text) {
        for (const char* symbol : {"\u2303", "\u2325", "\u21e7", "\u2318"})
            if (text.find(symbol) != std::string::npos) return false;
        return text.find("Ctrl+Alt+arrow keys") != std::string::npos;
    };
    EXPECT_TRUE(linuxKeyNames(host.alerts[0].message)) << host.alerts[0].message;
    app->menuNeedsUpdate();
    EXPECT_TRUE(app->row(Id::sendReport).visible);
    EXPECT_FALSE(app->row(Id::sendReport).enabled);
    app->perform(MenuAction::sendCalibrationReport);
    EXPECT_EQ(host.alerts.back().title, "Nothing to report yet");
    EXPECT_TRUE(host.alerts.back().takesFocus);
    EXPECT_TRUE(linuxKeyNames(host.alerts.back().message)) << host.alerts.back().message;
    EXPECT_TRUE(host.urls.empty());

    coordinator->body = "line one\nline two";
    host.front = RunningApp{3, "org.example.Notes", "Notes \u00E9t\u00E9"};
    app->perform(MenuAction::sendCalibrationReport);
    ASSERT_EQ(host.urls.size(), 1u);
    EXPECT_EQ(host.urls[0], "mailto:support@velmarin.app?subject=Velmarin%20suggestion%20position%3A%20Notes%20%C3%A9t%C3%A9"
                            "&body=line%20one%0Aline%20two");
}

TEST(MailDraft, EncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(AppDelegate::percentEncoded("aZ09-._~ !&=?/+%\u00E9"), "aZ09-._~%20%21%26%3D%3F%2F%2B%25%C3%A9");
    EXPECT_EQ(AppDelegate::mailDraftURL("a@b.c", "bad\xff", "ok"), "mailto:a@b.c?subject=&body=ok");
}

TEST_F(Shell, ASteadyModelStateIsLoggedOnce) {
    acceptAgreementBefore();
    runner->state = MLXPredictor::LoadState::ready();
    runner->warm = true;
    make().applicationDidFinishLaunching();
    queue.advance(7.5);
    EXPECT_EQ(countLines("model state: ready"), 1u);
}

TEST_F(Shell, ALocaleThatNamesNoLanguageSeedsEnglish) {
    // C.UTF-8 on a fresh system names no language: not every installed dictionary, English.
    host.preferred = {};
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    EXPECT_EQ(app->appConfig().writingLanguages(), (std::vector<std::string>{"en"}));
    EXPECT_EQ(countLines("seeded writing languages: en"), 1u);
}

TEST_F(Shell, OneShotStepsRunOncePerInstall) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    EXPECT_EQ(app->appConfig().writingLanguages(), (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(countLines("seeded writing languages: de,en"), 1u);
    EXPECT_EQ(defaults.boolValue(AppDelegate::didSetDefaultLoginItemKey), true);

    // A second launch on the same settings: neither the seeding nor the login item runs again,
    // even though the user has since cleared the languages.
    app->appConfig().setWritingLanguages({});
    host.events.clear();
    app.reset();
    make().applicationDidFinishLaunching();
    EXPECT_TRUE(app->appConfig().writingLanguages().empty());
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "loginItem=on"), 0);
}

TEST_F(Shell, SurroundingContextOfferComesOnceAfterFourSeconds) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    queue.advance(3.9);
    EXPECT_TRUE(host.alerts.empty());
    queue.advance(0.2);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "Make suggestions fit the conversation");
    EXPECT_EQ(host.alerts[0].buttons, (std::vector<std::string>{"Turn On", "Not Now"}));
    EXPECT_FALSE(host.alerts[0].takesFocus) << "it appears on its own while the user types";
    EXPECT_TRUE(app->appConfig().surroundingContextEnabled()); // the host chose the first button
    EXPECT_EQ(defaults.boolValue(AppDelegate::surroundingContextNudgeShownKey), true);
}

// Consent is never assumed: closing the offer and Esc stand for its "Not Now" button, and an offer
// that ends without any answer (the program quit) turns nothing on either. Only "Turn On" does.
TEST_F(Shell, SurroundingContextIsTurnedOnOnlyByTurnOn) {
    for (const auto& [answer, on] : {std::pair{0, true}, std::pair{1, false}, std::pair{-1, false}}) {
        app.reset();
        defaults.remove(AppDelegate::surroundingContextNudgeShownKey);
        defaults.remove("surroundingContextEnabled");
        host.alerts.clear();
        host.alertAnswer = answer;
        acceptAgreementBefore();
        make().applicationDidFinishLaunching();
        queue.advance(AppDelegate::surroundingContextNudgeDelay + 0.1);
        ASSERT_EQ(host.alerts.size(), 1u) << answer;
        ASSERT_TRUE(host.alerts[0].cancelButton) << "the offer has no button that closing stands for";
        EXPECT_EQ(host.alerts[0].buttons[static_cast<size_t>(*host.alerts[0].cancelButton)], "Not Now");
        EXPECT_EQ(app->appConfig().surroundingContextEnabled(), on) << answer;
        EXPECT_EQ(defaults.boolValue(AppDelegate::surroundingContextNudgeShownKey), true) << answer;
    }
}

TEST_F(Shell, SurroundingContextOfferWaitsForAccessibilityAndIsMootWhenAlreadyOn) {
    acceptAgreementBefore();
    host.trusted = false;
    make().applicationDidFinishLaunching();
    queue.advance(5);
    EXPECT_TRUE(host.alerts.empty());
    EXPECT_FALSE(defaults.boolValue(AppDelegate::surroundingContextNudgeShownKey)); // considered next launch

    app.reset();
    host.trusted = true;
    defaults.set("surroundingContextEnabled", true);
    make().applicationDidFinishLaunching();
    EXPECT_EQ(defaults.boolValue(AppDelegate::surroundingContextNudgeShownKey), true);
    queue.advance(5);
    EXPECT_TRUE(host.alerts.empty());
}

TEST_F(Shell, SettingsOpenWithTheFocusTheCommandAsksFor) {
    std::vector<SettingsLaunch> opened;
    windows.settings = [&](const SettingsLaunch& l) { opened.push_back(l); };
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    host.front = RunningApp{4, "org.example.Mail", "Mail"};
    app->menuNeedsUpdate();
    EXPECT_TRUE(app->row(Id::settings).enabled);
    EXPECT_TRUE(app->row(Id::appInstructions).enabled);
    app->perform(MenuAction::openAppInstructions);
    app->perform(MenuAction::openLanguageSettings);
    app->perform(MenuAction::openSettings);
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].focus.kind, SettingsFocus::Kind::app);
    EXPECT_EQ(opened[0].focus.bundleID, "org.example.Mail");
    EXPECT_EQ(opened[0].focus.name, "Mail");
    EXPECT_EQ(opened[1].focus.kind, SettingsFocus::Kind::languages);
    EXPECT_EQ(opened[2].focus.kind, SettingsFocus::Kind::none);
    EXPECT_EQ(opened[2].status(), "idle");
    EXPECT_EQ(opened[2].currentApp(), (std::pair<std::string, std::string>{"org.example.Mail", "Mail"}));

    // The word-boundary switch counts as applied, so the poll does not apply it a second time.
    const int before = runner->wordBoundaries;
    opened[2].onModelWordBoundaryChange(true);
    EXPECT_EQ(runner->wordBoundaries, before + 1);
    queue.advance(1.5);
    EXPECT_EQ(runner->wordBoundaries, before + 1);

    opened[2].onSelectModel("owner/picked");
    EXPECT_EQ(app->modelStore().activeModelId(), "owner/picked");
    app.reset();
    EXPECT_EQ(opened[2].status(), "\u2014"); // the delegate is gone
}

TEST_F(Shell, PerAppSwitchActsOnTheTargetApp) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    app->perform(MenuAction::toggleCurrentApp); // no target app: nothing
    host.front = RunningApp{4, "org.example.Mail", "Mail"};
    app->perform(MenuAction::toggleCurrentApp);
    EXPECT_FALSE(app->appConfig().isEnabled(std::string("org.example.Mail")));
    EXPECT_TRUE(app->iconState().offBadge);
    app->perform(MenuAction::toggleCurrentApp);
    EXPECT_TRUE(app->appConfig().isEnabled(std::string("org.example.Mail")));
    EXPECT_FALSE(app->iconState().offBadge);
}

TEST_F(Shell, RunSetupAgainIsARerunThatStoresNoProgress) {
    std::vector<OnboardingLaunch> opened;
    int raised = 0, closed = 0;
    windows.onboarding = [&](const OnboardingLaunch& l) { opened.push_back(l); };
    windows.raiseOnboarding = [&] { ++raised; };
    windows.closeOnboarding = [&] { ++closed; };
    acceptAgreementBefore();
    OnboardingStateStore(defaults).save(OnboardingState::completed(std::chrono::system_clock::time_point{}));
    make().applicationDidFinishLaunching();
    ASSERT_TRUE(app->normalOperationStarted());
    const auto stored = app->onboardingStore().state();

    app->perform(MenuAction::runSetupAgain);
    app->perform(MenuAction::runSetupAgain); // already open: only raised
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(raised, 1);
    const OnboardingLaunch& l = opened[0];
    EXPECT_TRUE(l.isRerun);
    EXPECT_EQ(l.startingStep, OnboardingStep::welcome);
    EXPECT_EQ(l.initialSelectedModelId, app->modelStore().activeModelId());
    EXPECT_EQ(l.initialLaunchAtLogin, true);

    OnboardingState progress;
    progress.currentStep = OnboardingStep::model;
    l.callbacks.saveState(progress);
    EXPECT_EQ(app->onboardingStore().state(), stored);
    l.callbacks.persistConfidencePreset(ConfidencePreset::precise, "owner/m");
    EXPECT_EQ(app->appConfig().confidenceThresholds("owner/m"), (ConfidenceThresholds{0.68f, 0.5f, 0.4f}));
    l.callbacks.applySurroundingContext(false);
    EXPECT_EQ(l.callbacks.languageSummary(), "English, German");
    l.callbacks.finish();
    EXPECT_EQ(defaults.boolValue(AppDelegate::surroundingContextNudgeShownKey), true);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(app->onboardingStore().state(), stored);
}

// A rerun changes nothing until it is finished: closing its window after choosing another model
// and other preferences leaves the active model and every setting as it was; finishing applies them.
TEST_F(Shell, ClosingTheSetupRerunLeavesEverythingAsItWas) {
    std::vector<OnboardingLaunch> opened;
    windows.onboarding = [&](const OnboardingLaunch& l) { opened.push_back(l); };
    windows.closeOnboarding = [] {};
    acceptAgreementBefore();
    OnboardingStateStore(defaults).save(OnboardingState::completed(std::chrono::system_clock::time_point{}));
    make().applicationDidFinishLaunching();
    app->selectModel("owner/custom-it");
    const bool personalization = app->appConfig().personalizationEnabled();
    const bool context = app->appConfig().surroundingContextEnabled();

    app->perform(MenuAction::runSetupAgain);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].initialSelectedModelId, "owner/custom-it");
    opened[0].callbacks.persistModel(std::string(ModelCatalog::defaultModelId));
    opened[0].callbacks.applyPersonalization(!personalization);
    opened[0].callbacks.applySurroundingContext(!context);
    ASSERT_TRUE(opened[0].closedWithoutFinishing);
    opened[0].closedWithoutFinishing();
    EXPECT_EQ(app->modelStore().activeModelId(), "owner/custom-it");
    EXPECT_EQ(app->appConfig().personalizationEnabled(), personalization);
    EXPECT_EQ(app->appConfig().surroundingContextEnabled(), context);

    // Closed, it can be opened again; this time Finish applies what was chosen.
    app->perform(MenuAction::runSetupAgain);
    ASSERT_EQ(opened.size(), 2u) << "a closed rerun can be run again";
    opened[1].callbacks.persistModel(std::string(ModelCatalog::defaultModelId));
    opened[1].callbacks.applyPersonalization(!personalization);
    EXPECT_EQ(app->modelStore().activeModelId(), "owner/custom-it");
    opened[1].callbacks.finish();
    EXPECT_EQ(app->modelStore().activeModelId(), std::string(ModelCatalog::defaultModelId));
    EXPECT_EQ(app->appConfig().personalizationEnabled(), !personalization);
}

// A second start hands over to this copy: the open setup comes forward; once running, the settings
// window opens; while the agreement is still asked nothing is shown.
TEST_F(Shell, ASecondStartBringsTheSetupForwardOrOpensTheSettings) {
    int raised = 0;
    std::vector<SettingsLaunch> settings;
    windows.onboarding = [](const OnboardingLaunch&) {};
    windows.raiseOnboarding = [&] { ++raised; };
    windows.settings = [&](const SettingsLaunch& l) { settings.push_back(l); };
    using Shown = AppDelegate::SecondStart;
    int agreementRaised = 0;
    windows.raiseAgreement = [&] { ++agreementRaised; };
    make();
    EXPECT_EQ(app->secondStartRequested(), Shown::nothing); // before the launch: nothing to show
    EXPECT_EQ(raised, 0);
    EXPECT_TRUE(settings.empty());
    // While the agreement is asked (the gate's modal loop runs), it is the window brought forward.
    host.duringAgreement = [&] { EXPECT_EQ(app->secondStartRequested(), Shown::agreement); };
    app->applicationDidFinishLaunching(); // a fresh install: the agreement, then the setup opens
    EXPECT_EQ(agreementRaised, 1);
    EXPECT_EQ(app->secondStartRequested(), Shown::setup);
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(settings.empty());
    app->completeOnboarding();
    EXPECT_EQ(app->secondStartRequested(), Shown::settings);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(agreementRaised, 1);
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].focus.kind, SettingsFocus::Kind::none);
    EXPECT_STREQ(AppDelegate::toString(Shown::agreement), "agreement");
}

// A tray menu has no window to receive key combinations while it is closed, and the rows act on
// a click: no row advertises a shortcut.
TEST_F(Shell, TheMenuShowsNoShortcutThatWouldNotWork) {
    acceptAgreementBefore();
    make().applicationDidFinishLaunching();
    app->menuNeedsUpdate();
    for (const StatusRow& row : app->menuRows())
        EXPECT_TRUE(row.shortcut.empty()) << row.title << " shows " << row.shortcut;
}

// A full disk or a read-only support folder: the menu says what can't be saved while it lasts, and
// one notice in the run says what to do; learning goes on in memory.
TEST_F(Shell, SaveFailuresShowInTheMenuAndOneNotice) {
    // The personalization file's folder cannot be made: every write of learned sentences fails.
    std::ofstream(dir / "support") << "a file where the folder belongs";
    AppDelegate::Dependencies d;
    d.queue = &queue;
    d.defaults = &defaults;
    d.host = &host;
    d.modelsDirectory = dir / "models";
    d.personalizationFile = dir / "support" / "personalization.json";
    d.snippetsFile = dir / "snippets.json";
    d.buildStack = [this](const MLXPredictor::Configuration&, const StackInputs&) {
        return PredictionStack{runner, coordinator};
    };
    app = AppDelegate::create(std::move(d));
    acceptAgreementBefore();
    defaults.set("didSeedWritingLanguages", true);
    app->applicationDidFinishLaunching();
    app->pollTick();
    EXPECT_FALSE(app->row(Id::saveProblem).visible);
    EXPECT_TRUE(host.alerts.empty());

    auto& personalizer = *app->personalizer();
    // The debounced write runs on the store's own thread a moment later.
    auto settle = [&](bool failing) {
        for (int i = 0; i < 250 && personalizer.saveProblem().has_value() != failing; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        personalizer.waitForPendingWrites();
    };
    personalizer.recordCompletedSentence("We met at the station before noon.", "en", "app.editor", std::nullopt,
                                         Personalizer::Origin::userAuthored);
    settle(true);
    ASSERT_TRUE(personalizer.saveProblem());
    app->pollTick();
    queue.runUntilIdle();
    const StatusRow& row = app->row(Id::saveProblem);
    EXPECT_TRUE(row.visible);
    EXPECT_EQ(row.title, "\u26A0 Learned sentences can\u2019t be saved");
    ASSERT_TRUE(row.tooltip);
    EXPECT_NE(row.tooltip->find((dir / "support").string()), std::string::npos) << *row.tooltip;
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_NE(host.alerts[0].message.find("Free some disk space"), std::string::npos);
    EXPECT_EQ(personalizer.learnedCount(), 1) << "kept in memory";

    // The settings fail as well: the row names both; still only the one notice.
    defaults.problem = "Couldn't write \u201C/x/defaults.json\u201D: No space left on device";
    app->pollTick();
    app->pollTick();
    queue.runUntilIdle();
    EXPECT_EQ(app->row(Id::saveProblem).title, "\u26A0 Settings and learned sentences can\u2019t be saved");
    EXPECT_EQ(host.alerts.size(), 1u);

    // Space again: the next writes succeed and the row goes away.
    defaults.problem.reset();
    fs::remove(dir / "support");
    personalizer.recordCompletedSentence("The train left on time that morning.", "en", "app.editor", std::nullopt,
                                         Personalizer::Origin::userAuthored);
    settle(false);
    app->pollTick();
    EXPECT_FALSE(app->row(Id::saveProblem).visible);
    EXPECT_TRUE(fs::exists(dir / "support" / "personalization.json"));
    EXPECT_EQ(countLines("Personalization: save failed"), 1u);
}

// Learned sentences and snippets whose files cannot be read at start (a folder where the store
// goes, a snippets file past its limit): the menu row and one notice in the run name both files and
// say they were left as they are; the snippets file is never written over by the empty list.
TEST_F(Shell, StoresThatCannotBeReadAreToldOnceWithTheirFiles) {
    fs::create_directory(dir / "personalization.json");
    {
        std::ofstream(dir / "snippets.json") << "[";
    }
    fs::resize_file(dir / "snippets.json", SnippetStore::maxFileBytes + 1);
    acceptAgreementBefore();
    defaults.set("didSeedWritingLanguages", true);
    make().applicationDidFinishLaunching();
    ASSERT_TRUE(app->personalizer()->isWriteBlocked());
    app->pollTick();
    app->pollTick();
    queue.runUntilIdle();
    ASSERT_EQ(host.alerts.size(), 1u);
    const AlertSpec& notice = host.alerts[0];
    EXPECT_EQ(notice.title, "Learned sentences and snippets couldn\u2019t be read");
    EXPECT_TRUE(notice.takesFocus) << "told right after the start, it takes the keyboard";
    for (const char* name : {"personalization.json", "snippets.json"})
        EXPECT_NE(notice.message.find("\u201C" + (dir / name).string() + "\u201D"), std::string::npos) << notice.message;
    EXPECT_NE(notice.message.find("the file has been left untouched"), std::string::npos) << notice.message;
    EXPECT_NE(notice.message.find("started with no snippets"), std::string::npos) << notice.message;
    const StatusRow& row = app->row(Id::saveProblem);
    EXPECT_TRUE(row.visible);
    EXPECT_EQ(row.title, "\u26A0 Learned sentences and snippets couldn\u2019t be read");
    ASSERT_TRUE(row.tooltip);
    EXPECT_EQ(*row.tooltip, notice.message);

    // A snippet added now does not replace the unread file: it is kept aside first.
    app->snippetStore().add(Snippet{Uuid::random(), "sig", "Best regards"});
    const auto aside = app->snippetStore().setAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(fs::file_size(*aside), SnippetStore::maxFileBytes + 1);
    EXPECT_NE(app->snippetStore().loadProblem()->find(aside->string()), std::string::npos);
    app->pollTick();
    queue.runUntilIdle();
    EXPECT_EQ(host.alerts.size(), 1u) << "told once";
    EXPECT_TRUE(fs::is_directory(dir / "personalization.json"));
}

// A settings file that cannot be read is set aside and the store starts from the defaults, which
// brings back the agreement: before it, a notice says why and where the old file is kept.
TEST_F(Shell, AnUnreadableSettingsFileIsExplainedBeforeTheAgreement) {
    const fs::path settingsFile = dir / "config" / "defaults.json";
    fs::create_directories(settingsFile.parent_path());
    std::ofstream(settingsFile) << "{\"activeModelId\": \"owner/model\", oops";
    FileDefaults fileDefaults(settingsFile);
    ASSERT_TRUE(fileDefaults.quarantinedFile());
    size_t alertsAtTheGate = 0;
    host.duringAgreement = [&] { alertsAtTheGate = host.alerts.size(); };
    AppDelegate::Dependencies d;
    d.queue = &queue;
    d.defaults = &fileDefaults;
    d.host = &host;
    d.modelsDirectory = dir / "models";
    d.personalizationFile = dir / "personalization.json";
    d.snippetsFile = dir / "snippets.json";
    d.buildStack = [this](const MLXPredictor::Configuration&, const StackInputs&) {
        return PredictionStack{runner, coordinator};
    };
    app = AppDelegate::create(std::move(d));
    app->applicationDidFinishLaunching();
    EXPECT_EQ(alertsAtTheGate, 1u);
    ASSERT_GE(host.alerts.size(), 1u);
    const AlertSpec& notice = host.alerts[0];
    EXPECT_EQ(notice.title, "Velmarin\u2019s settings couldn\u2019t be read");
    EXPECT_TRUE(notice.takesFocus) << "shown as the program starts, it takes the keyboard";
    EXPECT_NE(notice.message.find("is not valid JSON"), std::string::npos) << notice.message;
    EXPECT_NE(notice.message.find("agreement and the setup are shown again"), std::string::npos) << notice.message;
    EXPECT_NE(notice.message.find("\u201C" + fileDefaults.quarantinedFile()->string() + "\u201D"), std::string::npos)
        << notice.message;
    EXPECT_TRUE(fs::exists(*fileDefaults.quarantinedFile()));
    app.reset();
}

// The save-failure notice waits for the user (it appears without the focus, and may stay for long):
// meanwhile the poll keeps running, and the menu row follows the problem's end.
TEST_F(Shell, ThePollGoesOnWhileTheSaveFailureNoticeIsOpen) {
    acceptAgreementBefore();
    defaults.set("didSeedWritingLanguages", true);
    make().applicationDidFinishLaunching();
    defaults.problem = "Couldn't write \u201C/x/defaults.json\u201D: No space left on device";
    bool rowWhileOpen = true;
    size_t pollsWhileOpen = 0, notices = 0;
    host.duringAlert = [&](const AlertSpec& alert) {
        if (alert.title != "Settings can\u2019t be saved") return;
        ++notices;
        const auto polls = [&] { return std::count(host.events.begin(), host.events.end(), "variants"); };
        const auto before = polls();
        defaults.problem.reset(); // space again while the notice is still open
        queue.advance(AppDelegate::pollInterval * 4);
        pollsWhileOpen = static_cast<size_t>(polls() - before);
        rowWhileOpen = app->row(Id::saveProblem).visible;
    };
    queue.advance(AppDelegate::pollInterval * 2);
    ASSERT_EQ(notices, 1u);
    EXPECT_GE(pollsWhileOpen, 3u);
    EXPECT_FALSE(rowWhileOpen) << "the row still tells of a problem that ended";
}
