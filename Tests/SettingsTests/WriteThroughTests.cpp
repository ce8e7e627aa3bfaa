// Every switch and choice of the General, Performance and Context awareness tabs: the property,
// the store key it writes (also when the value is unchanged), and quiet equal assignments. Plus
// the view model's start, focus and status poll.
#include "SettingsFixture.hpp"

using namespace corvel;
using namespace corvel::testing;

namespace {

struct BoolControl {
    const char* key;
    bool storeDefault;
    void (ModelSettingsViewModel::*set)(bool);
    bool (ModelSettingsViewModel::*get)() const;
};

} // namespace

class WriteThroughTest : public SettingsFixture {};

TEST_F(WriteThroughTest, EachSwitchWritesItsKeyAtOnceAndEqualValuesStayQuiet) {
    const BoolControl controls[] = {
        {"spellCorrectionEnabled", true, &ModelSettingsViewModel::setSpellCorrection,
         &ModelSettingsViewModel::spellCorrectionEnabled},
        {"doubleTabAcceptsWholeSuggestion", false,
         &ModelSettingsViewModel::setDoubleTabAcceptsWholeSuggestion,
         &ModelSettingsViewModel::doubleTabAcceptsWholeSuggestion},
        {"streamingSuggestions", true, &ModelSettingsViewModel::setStreamingSuggestions,
         &ModelSettingsViewModel::streamingSuggestionsEnabled},
        {"personalizationEnabled", false, &ModelSettingsViewModel::setPersonalization,
         &ModelSettingsViewModel::personalizationEnabled},
        {"websitePersonalizationEnabled", false, &ModelSettingsViewModel::setWebsitePersonalization,
         &ModelSettingsViewModel::websitePersonalizationEnabled},
        {"surroundingContextEnabled", false, &ModelSettingsViewModel::setSurroundingContextEnabled,
         &ModelSettingsViewModel::surroundingContextEnabled},
        {"clipboardAwareness", false, &ModelSettingsViewModel::setClipboardAwareness,
         &ModelSettingsViewModel::clipboardAwareness},
    };
    auto& vm = make();
    for (const auto& c : controls) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ((vm.*c.get)(), c.storeDefault);
        auto before = vm.changeCount();
        (vm.*c.set)(!c.storeDefault);
        EXPECT_EQ((vm.*c.get)(), !c.storeDefault);
        EXPECT_EQ(defaults.boolValue(c.key), !c.storeDefault);
        EXPECT_EQ(vm.changeCount(), before + 1);
        // The same value again: stored again, no notification.
        defaults.remove(c.key);
        (vm.*c.set)(!c.storeDefault);
        EXPECT_EQ(defaults.boolValue(c.key), !c.storeDefault);
        EXPECT_EQ(vm.changeCount(), before + 1);
    }
}

TEST_F(WriteThroughTest, LengthAndDelayStoreTheirRawValues) {
    auto& vm = make();
    EXPECT_EQ(vm.completionLength(), CompletionLength::medium);
    EXPECT_EQ(vm.suggestionDelay(), SuggestionDelay::balanced);
    const std::pair<CompletionLength, const char*> lengths[] = {{CompletionLength::short_, "short"},
                                                                {CompletionLength::long_, "long"},
                                                                {CompletionLength::medium, "medium"}};
    for (auto [length, raw] : lengths) {
        vm.setCompletionLength(length);
        EXPECT_EQ(defaults.string("completionLength"), std::string(raw));
    }
    const std::pair<SuggestionDelay, const char*> delays[] = {{SuggestionDelay::instant, "instant"},
                                                              {SuggestionDelay::battery, "battery"},
                                                              {SuggestionDelay::balanced, "balanced"}};
    for (auto [delay, raw] : delays) {
        vm.setSuggestionDelay(delay);
        EXPECT_EQ(defaults.string("suggestionDelay"), std::string(raw));
    }
}

TEST_F(WriteThroughTest, OpeningReadsTheStoresAndStartsOnGeneral) {
    config->setGlobalInstructions("Be brief.");
    config->setWritingLanguages({"pl", "en", "pl"});
    config->setGrammarEnabled(true);
    config->setCompletionLength(CompletionLength::long_);
    auto& vm = make();
    EXPECT_EQ(vm.selectedTab(), SettingsTab::general);
    EXPECT_FALSE(vm.languagesExpanded());
    EXPECT_EQ(vm.statusText(), "\u2026");
    EXPECT_FALSE(vm.selectedAppBundleID());
    EXPECT_EQ(vm.globalInstructions(), "Be brief.");
    EXPECT_EQ(vm.writingLanguages(), (std::set<std::string>{"en", "pl"}));
    EXPECT_TRUE(vm.grammarEnabled());
    EXPECT_EQ(vm.completionLength(), CompletionLength::long_);
    EXPECT_EQ(vm.promptStyleOverride(), "");
    EXPECT_EQ(vm.grammarModelOverride(), "");
    EXPECT_EQ(vm.grammarFixNearest().displayString(), "Ctrl+G");
}

TEST_F(WriteThroughTest, LaunchAtLoginFollowsWhatTheSystemReports) {
    auto& vm = make();
    vm.setLaunchAtLogin(true);
    EXPECT_TRUE(vm.launchAtLoginEnabled());
    EXPECT_EQ(loginSettingsOpened, 0);

    loginNeedsApproval = true;
    vm.setLaunchAtLogin(true);
    EXPECT_TRUE(vm.launchAtLoginEnabled());
    EXPECT_EQ(loginSettingsOpened, 1);

    loginSucceeds = false;
    loginEnabled = false;
    vm.setLaunchAtLogin(true);
    EXPECT_FALSE(vm.launchAtLoginEnabled()) << "a failed registration shows the real state";
    EXPECT_EQ(loginSettingsOpened, 2);
}

TEST_F(WriteThroughTest, StatusPollNeverPilesUpAndStopsWithTheWindow) {
    auto& vm = make();
    queue.advance(0.99);
    EXPECT_EQ(statusRequests, 0);
    queue.advance(0.02);
    EXPECT_EQ(statusRequests, 1);
    // The provider is slow: ticks while its answer is outstanding ask nothing more.
    queue.advance(5);
    EXPECT_EQ(statusRequests, 1);
    EXPECT_TRUE(vm.statusRequestOutstanding());
    pendingStatus.back()("ready \u2713 (m)");
    EXPECT_EQ(vm.statusText(), "ready \u2713 (m)");
    queue.advance(1);
    EXPECT_EQ(statusRequests, 2);
    auto before = vm.changeCount();
    pendingStatus.back()("ready \u2713 (m)");
    EXPECT_EQ(vm.changeCount(), before) << "the same answer changes nothing";

    // Closing the window releases the view model: a late answer and later ticks do nothing.
    auto late = pendingStatus.back();
    queue.advance(1);
    model.reset();
    late("idle");
    queue.advance(5);
    EXPECT_EQ(statusRequests, 3);
}

TEST_F(WriteThroughTest, FocusOpensTheRightPlace) {
    config->noteApp("org.gnome.TextEditor", std::string("Text Editor"));
    currentApp = std::make_pair(std::string("org.kde.kate"), std::string("Kate"));
    auto& vm = make();
    ASSERT_EQ(vm.knownApps().size(), 2u);
    EXPECT_EQ(vm.knownApps().back().displayName, "Kate") << "the current app is listed last";

    vm.apply(SettingsFocus::languages());
    EXPECT_EQ(vm.selectedTab(), SettingsTab::general);
    EXPECT_TRUE(vm.languagesExpanded());
    EXPECT_TRUE(vm.scrollToLanguages());

    vm.apply(SettingsFocus::app(std::nullopt, std::nullopt));
    EXPECT_EQ(vm.selectedTab(), SettingsTab::apps);
    EXPECT_FALSE(vm.selectedAppBundleID());

    vm.apply(SettingsFocus::app(std::string("com.example.Unknown"), std::nullopt));
    EXPECT_EQ(vm.selectedAppBundleID(), std::string("com.example.Unknown"));
    EXPECT_EQ(vm.knownApps().back().displayName, "com.example.Unknown");
    EXPECT_EQ(config->knownApps().size(), 1u) << "the store's list is not changed";

    auto count = vm.knownApps().size();
    vm.apply(SettingsFocus::app(std::string("org.gnome.TextEditor"), std::string("Other name")));
    EXPECT_EQ(vm.knownApps().size(), count);
    EXPECT_EQ(vm.selectedAppBundleID(), std::string("org.gnome.TextEditor"));

    vm.selectApp(std::string("app.velmarin.Velmarin"));
    EXPECT_FALSE(vm.selectedAppBundleID()) << "the app never selects itself";
}
