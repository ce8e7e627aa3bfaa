// The Apps tab: per-app instructions, examples and switches written through; the picker; and the
// per-website rules.
#include "SettingsFixture.hpp"

using namespace corvel;
using namespace corvel::testing;

class AppsTest : public SettingsFixture {};

TEST_F(AppsTest, PerAppTextsAndSwitchesWriteThroughAndListTheApp) {
    const std::string instruct(ModelCatalog::instructE2BModelId);
    auto& vm = make(instruct);
    EXPECT_TRUE(vm.activeModelHonoursInstructions());
    vm.addApp("org.kde.kate", std::string("Kate"));
    EXPECT_EQ(vm.selectedAppBundleID(), std::string("org.kde.kate"));
    ASSERT_EQ(vm.displayedApps().size(), 1u) << "a selected app is listed before it has settings";
    EXPECT_TRUE(vm.configuredApps().empty());

    vm.setPerAppInstructions("Casual tone.");
    EXPECT_EQ(config->instructions(std::string("org.kde.kate")), "Casual tone.");
    ASSERT_EQ(vm.configuredApps().size(), 1u);
    vm.setCurrentAppStyleExamples("hey there");
    EXPECT_EQ(config->styleExamples(std::string("org.kde.kate")), "hey there");
    vm.setSelectedAppEnabled(false);
    EXPECT_FALSE(config->isEnabled(std::string("org.kde.kate")));

    vm.setGlobalInstructions("Be brief.");
    vm.setGlobalStyleExamples("Short lines.");
    EXPECT_EQ(config->globalInstructions(), "Be brief.");
    EXPECT_EQ(config->globalStyleExamples(), "Short lines.");

    vm.removeApp("org.kde.kate");
    EXPECT_EQ(config->instructions(std::string("org.kde.kate")), "");
    EXPECT_EQ(config->styleExamples(std::string("org.kde.kate")), "");
    EXPECT_TRUE(config->isEnabled(std::string("org.kde.kate")));
    EXPECT_FALSE(vm.selectedAppBundleID());
    EXPECT_TRUE(vm.displayedApps().empty());
    EXPECT_EQ(vm.perAppInstructions(), "");
    EXPECT_TRUE(vm.selectedAppEnabled());
}

TEST_F(AppsTest, NothingSelectedWritesNothing) {
    auto& vm = make();
    vm.setPerAppInstructions("lost");
    vm.setSelectedAppEnabled(false);
    EXPECT_TRUE(config->appsWithSettings().empty());
}

TEST_F(AppsTest, BaseModelEditsExamplesInsteadOfInstructions) {
    config->setPromptStyleOverride(std::string("chat"));
    auto& vm = make();
    EXPECT_FALSE(vm.activeModelHonoursInstructions()) << "the prompt-style choice is not consulted";
}

TEST_F(AppsTest, PickerAddsAnAppButNeverItself) {
    auto& vm = make();
    prompts.app = DesktopApp{"app.velmarin.Velmarin", "Velmarin", std::nullopt};
    vm.addAppFromPicker();
    EXPECT_FALSE(vm.selectedAppBundleID());
    prompts.app = DesktopApp{"org.gnome.TextEditor", "Text <b>Editor</b>", std::nullopt};
    vm.addAppFromPicker();
    EXPECT_EQ(vm.selectedAppBundleID(), std::string("org.gnome.TextEditor"));
    EXPECT_EQ(vm.appName("org.gnome.TextEditor"), "Text <b>Editor</b>");
    prompts.app.reset();
    vm.addAppFromPicker();
    EXPECT_EQ(vm.selectedAppBundleID(), std::string("org.gnome.TextEditor"));
}

TEST_F(AppsTest, AppNamesComeFromTheKnownListThenTheStoreThenTheId) {
    config->noteApp("org.mozilla.firefox", std::string("Firefox"));
    config->setEnabled(false, "org.mozilla.firefox");
    config->setEnabled(false, "com.example.Nameless");
    config->setEnabled(false, "app.velmarin.Velmarin");
    auto& vm = make();
    ASSERT_EQ(vm.configuredApps().size(), 2u) << "the app's own id is dropped";
    EXPECT_EQ(vm.configuredApps()[0].displayName, "Firefox");
    EXPECT_EQ(vm.configuredApps()[1].displayName, "com.example.Nameless");
}

class WebsitesTest : public SettingsFixture {};

TEST_F(WebsitesTest, TypedAddressesBecomeBareHostsAndTheRowIsSelected) {
    auto& vm = make();
    const std::pair<const char*, const char*> cases[] = {
        {"https://User@WWW.Example.COM:8080/path?q=1#frag", "example.com"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"docs.example.org/some page", "docs.example.org"},
    };
    for (auto [typed, host] : cases) {
        vm.setNewWebsite(typed);
        EXPECT_TRUE(ModelSettingsViewModel::canAddWebsite(typed)) << typed;
        vm.addWebsite(vm.newWebsite());
        EXPECT_EQ(vm.newWebsite(), "");
        EXPECT_EQ(vm.selectedWebsite(), std::string(host));
    }
    EXPECT_EQ(vm.disabledWebsites(), config->disabledWebsiteHosts());
    EXPECT_EQ(vm.disabledWebsites().size(), 3u);
    EXPECT_FALSE(ModelSettingsViewModel::canAddWebsite("my host.com"));
    EXPECT_FALSE(ModelSettingsViewModel::canAddWebsite("   "));
    vm.setNewWebsite("my host.com");
    vm.addWebsite(vm.newWebsite());
    EXPECT_EQ(vm.newWebsite(), "my host.com") << "refused text stays in the field";
}

TEST_F(WebsitesTest, RemovingADomainRemovesTheRulesUnderIt) {
    auto& vm = make();
    vm.addWebsite("example.com");
    vm.addWebsite("mail.example.com");
    vm.removeWebsite("mail.example.com");
    EXPECT_EQ(vm.disabledWebsites(), (std::vector<std::string>{"example.com"}));
    vm.addWebsite("mail.example.com");
    vm.removeWebsite("example.com");
    EXPECT_TRUE(vm.disabledWebsites().empty());
    EXPECT_FALSE(vm.selectedWebsite());
}

TEST_F(WebsitesTest, TheCurrentSiteIsOfferedUntilItIsListed) {
    currentSite = "news.example.net";
    auto& vm = make();
    currentSite = "elsewhere.example"; // the window keeps the site it opened with
    EXPECT_EQ(vm.addableCurrentSite(), std::string("news.example.net"));
    vm.setNewWebsite("typed.example");
    vm.addWebsite(*vm.addableCurrentSite());
    EXPECT_EQ(vm.newWebsite(), "");
    EXPECT_FALSE(vm.addableCurrentSite());
}
