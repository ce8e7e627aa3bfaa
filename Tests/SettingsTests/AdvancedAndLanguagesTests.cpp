// The Advanced tab (prompt style, grammar switch, proofreading model, fix shortcuts) and the
// writing-languages section of the General tab.
#include "SettingsFixture.hpp"

#include "ModelManager/ModelProfile.hpp"

using namespace corvel;
using namespace corvel::testing;

class AdvancedTest : public SettingsFixture {};

TEST_F(AdvancedTest, PromptStyleAutomaticRemovesTheStoredOverride) {
    auto& vm = make();
    EXPECT_EQ(vm.automaticPromptStyleName(), "Raw text");
    vm.setPromptStyle("rawContinuation");
    EXPECT_EQ(defaults.string("promptStyleOverride"), std::string("rawContinuation"));
    vm.setPromptStyle("");
    EXPECT_FALSE(defaults.contains("promptStyleOverride"));
    EXPECT_EQ(vm.promptStyleOverride(), "");
}

TEST_F(AdvancedTest, AutomaticNameFollowsModelAndLength) {
    auto& vm = make(std::string(ModelCatalog::instructE2BModelId));
    EXPECT_EQ(vm.automaticPromptStyleName(), "Conversation");
    vm.setCompletionLength(CompletionLength::long_);
    EXPECT_EQ(vm.automaticPromptStyleName(), "Continuation");
}

TEST_F(AdvancedTest, GrammarNoticeOnEveryTurnOnOnly) {
    auto& vm = make(std::string(ModelCatalog::instructE2BModelId));
    EXPECT_TRUE(vm.activeModelSupportsGrammar());
    vm.setGrammar(true);
    vm.setGrammar(true);
    EXPECT_EQ(prompts.grammarNotices, 1);
    EXPECT_EQ(defaults.boolValue("grammarEnabled"), true);
    vm.setGrammar(false);
    vm.setGrammar(true);
    EXPECT_EQ(prompts.grammarNotices, 2);
    auto& base = make();
    EXPECT_FALSE(base.activeModelSupportsGrammar());
    base.showGrammarEnabledWithoutStoring(true);
    EXPECT_TRUE(base.grammarEnabled());
    config->setGrammarEnabled(false);
    base.showGrammarEnabledWithoutStoring(true);
    EXPECT_EQ(defaults.boolValue("grammarEnabled"), false) << "the snapshot's switch is not stored";
}

TEST_F(AdvancedTest, ProofreadingPickerListsOnlyModelsThatCanProofread) {
    auto& vm = make(std::string(ModelCatalog::instructE2BModelId));
    auto options = vm.grammarModelOptions();
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(options.front(),
              (ModelSettingsViewModel::GrammarModelOption{"", "Same model as autocomplete"}));
    for (size_t i = 1; i < options.size(); ++i) {
        EXPECT_TRUE(ModelProfile::resolve(options[i].id, std::nullopt).grammarCapable) << options[i].id;
        EXPECT_NE(options[i].id, std::string(ModelCatalog::defaultModelId));
    }
    EXPECT_TRUE(std::any_of(options.begin(), options.end(), [](const auto& o) {
        return o.id == std::string(ModelCatalog::defaultGrammarModelId);
    }));

    vm.setGrammarModel(std::string(ModelCatalog::defaultModelId));
    EXPECT_EQ(vm.grammarModelOverride(), "") << "a base model cannot proofread";
    EXPECT_FALSE(defaults.contains("grammarModelId"));

    vm.setCustomGrammarId("  owner/custom-it  ");
    vm.useCustomGrammarModel();
    EXPECT_EQ(defaults.string("grammarModelId"), std::string("owner/custom-it"));
    EXPECT_EQ(vm.customGrammarId(), "");
    EXPECT_EQ(vm.grammarModelOptions().back(),
              (ModelSettingsViewModel::GrammarModelOption{"owner/custom-it", "owner/custom-it"}));

    for (const char* bad : {"../x", "owner/base-model", "a/b/c"}) {
        vm.setCustomGrammarId(bad);
        vm.useCustomGrammarModel();
        EXPECT_TRUE(vm.customGrammarIdError()) << bad;
    }
    EXPECT_EQ(defaults.string("grammarModelId"), std::string("owner/custom-it"));

    vm.setGrammarModel("");
    EXPECT_FALSE(defaults.contains("grammarModelId"));
}

TEST_F(AdvancedTest, FixShortcutsNeedARealModifierAndDifferentKeys) {
    auto& vm = make();
    KeyBinding ctrlH(4, KeyBinding::control);
    EXPECT_TRUE(vm.setGrammarFixNearest(ctrlH));
    EXPECT_EQ(config->grammarFixNearestShortcut(), ctrlH);
    EXPECT_FALSE(vm.setGrammarFixAll(ctrlH)) << "the two actions cannot share a shortcut";
    EXPECT_FALSE(vm.setGrammarFixAll(KeyBinding(4, KeyBinding::shift))) << "Shift alone would eat typing";
    EXPECT_EQ(config->grammarFixAllShortcut(), KeyBinding(5, KeyBinding::control | KeyBinding::shift));
    EXPECT_TRUE(vm.setGrammarFixAll(KeyBinding(4, KeyBinding::command | KeyBinding::shift)));
    EXPECT_EQ(config->grammarFixAllShortcut(), KeyBinding(4, KeyBinding::command | KeyBinding::shift));
}

class LanguagesTest : public SettingsFixture {};

TEST_F(LanguagesTest, TicksVariantsAndDiacriticsWriteThrough) {
    auto& vm = make();
    EXPECT_EQ(vm.availableLanguages(), (std::vector<std::string>{"en", "fi", "de", "el", "pl"}));
    EXPECT_EQ(vm.unavailableLanguages(), (std::vector<std::string>{"cs"}));
    EXPECT_EQ(vm.writingLanguagesSummary(), "Auto-detect (any language)");
    EXPECT_TRUE(vm.languagesWithVariants().empty());

    vm.setWritingLanguage("en", true);
    vm.setWritingLanguage("pl", true);
    EXPECT_EQ(config->writingLanguages(), (std::vector<std::string>{"en", "pl"}));
    EXPECT_EQ(vm.languagesWithVariants(), (std::vector<std::string>{"en"}));
    EXPECT_EQ(vm.variants("en"), (std::vector<std::string>{"en_US", "en_GB"}));
    EXPECT_EQ(vm.selectedDiacriticOptions(), (std::vector<std::string>{"pl"}));

    vm.setVariant(std::string("en_GB"), "en");
    EXPECT_EQ(config->languageVariants().at("en"), "en_GB");
    EXPECT_EQ(spelling->chosenVariants().at("en"), "en_GB") << "takes effect without a restart";
    EXPECT_EQ(vm.resolvedVariantLabel("en"), "United Kingdom");
    vm.setVariant(std::nullopt, "en");
    EXPECT_TRUE(config->languageVariants().empty());
    EXPECT_TRUE(spelling->chosenVariants().empty());

    vm.setIgnoreMissingDiacritics(true, "pl");
    EXPECT_EQ(config->languagesIgnoringMissingDiacritics(), (std::set<std::string>{"pl"}));
    vm.setWritingLanguage("pl", false);
    EXPECT_TRUE(vm.selectedDiacriticOptions().empty());
    EXPECT_TRUE(vm.ignoresMissingDiacritics("pl")) << "the choice stays stored";

    vm.setVariant(std::string("en_GB"), "en");
    vm.clearWritingLanguages();
    EXPECT_TRUE(config->writingLanguages().empty());
    EXPECT_FALSE(config->languageVariants().empty()) << "variant choices survive a reset";
}

TEST_F(LanguagesTest, NotesNameUntunedAndUnavailableLanguages) {
    auto& vm = make();
    vm.setWritingLanguage("en", true);
    EXPECT_TRUE(vm.untunedSelections().empty());
    vm.setWritingLanguage("fi", true);
    EXPECT_EQ(vm.untunedNote(),
              "Suggestion phrasing is hand-tuned for 15 languages, and Finnish is not among them \u2014 it "
              "still gets spelling and word completion.");
    vm.setWritingLanguage("el", true);
    EXPECT_EQ(vm.untunedNote(),
              "Suggestion phrasing is hand-tuned for 15 languages, and Finnish, Greek are not among them "
              "\u2014 they still get spelling and word completion.");
    auto one = ModelSettingsViewModel::unavailableLanguagesNote({"cs"});
    ASSERT_TRUE(one);
    EXPECT_NE(one->find("for Czech, so"), std::string::npos);
    EXPECT_NE(one->find("write in it."), std::string::npos);
    auto three = ModelSettingsViewModel::unavailableLanguagesNote({"cs", "pl", "ru"});
    ASSERT_TRUE(three);
    EXPECT_NE(three->find("Czech, Polish, and Russian"), std::string::npos);
    EXPECT_NE(three->find("write in them."), std::string::npos);
    EXPECT_FALSE(ModelSettingsViewModel::unavailableLanguagesNote({}));
    EXPECT_EQ(ModelSettingsViewModel::missingDiacriticsDescription("de"), "");
    EXPECT_NE(ModelSettingsViewModel::missingDiacriticsDescription("ru").find("\u0451"), std::string::npos);
}
