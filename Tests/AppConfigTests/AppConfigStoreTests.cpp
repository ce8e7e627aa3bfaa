#include "AppConfig/AppConfigStore.hpp"
#include "Support/Defaults.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdlib.h>
#include <thread>

using namespace corvel;

namespace {

class Settings : public ::testing::Test {
  protected:
    MemoryDefaults defaults;
    AppConfigStore store{defaults};

    void setStrings(const char* key, std::vector<std::string> values) {
        DefaultsArray a;
        for (auto& v : values)
            a.emplace_back(v);
        defaults.set(key, std::move(a));
    }
};

using Getter = bool (AppConfigStore::*)() const;
using Setter = void (AppConfigStore::*)(bool);
struct BoolSetting {
    const char* key;
    Getter get;
    Setter set;
    bool fallback;
    bool storedBoolOnly; // only a real Boolean counts; "defaults' Bool" reads texts and numbers too
};

const BoolSetting boolSettings[] = {
    {"clipboardAwareness", &AppConfigStore::clipboardAwareness, &AppConfigStore::setClipboardAwareness, false,
     false},
    {"surroundingContextEnabled", &AppConfigStore::surroundingContextEnabled,
     &AppConfigStore::setSurroundingContextEnabled, false, false},
    {"personalizationEnabled", &AppConfigStore::personalizationEnabled,
     &AppConfigStore::setPersonalizationEnabled, false, true},
    {"websitePersonalizationEnabled", &AppConfigStore::websitePersonalizationEnabled,
     &AppConfigStore::setWebsitePersonalizationEnabled, false, true},
    {"spellCorrectionEnabled", &AppConfigStore::spellCorrectionEnabled,
     &AppConfigStore::setSpellCorrectionEnabled, true, true},
    {"doubleTabAcceptsWholeSuggestion", &AppConfigStore::doubleTabAcceptsWholeSuggestion,
     &AppConfigStore::setDoubleTabAcceptsWholeSuggestion, false, true},
    {"wordCompletionEnabled", &AppConfigStore::wordCompletionEnabled,
     &AppConfigStore::setWordCompletionEnabled, true, true},
    {"streamingSuggestions", &AppConfigStore::streamingSuggestionsEnabled,
     &AppConfigStore::setStreamingSuggestionsEnabled, true, true},
    {"grammarEnabled", &AppConfigStore::grammarEnabled, &AppConfigStore::setGrammarEnabled, false, true},
};

} // namespace

TEST_F(Settings, FreshDomainReadsEveryDefaultAndWritesNothing) {
    EXPECT_TRUE(store.disabledApps().empty());
    EXPECT_TRUE(store.disabledWebsiteHosts().empty());
    EXPECT_FALSE(store.hasWebsiteRules());
    EXPECT_EQ(store.globalInstructions(), "");
    EXPECT_EQ(store.globalStyleExamples(), "");
    EXPECT_EQ(store.instructions("com.example.app"), "");
    EXPECT_EQ(store.styleExamples(std::nullopt), "");
    EXPECT_TRUE(store.knownApps().empty());
    EXPECT_TRUE(store.appsWithSettings().empty());
    for (const auto& s : boolSettings)
        EXPECT_EQ((store.*s.get)(), s.fallback) << s.key;
    EXPECT_TRUE(store.modelChoosesWordBoundary());
    EXPECT_EQ(store.grammarFixNearestShortcut().displayString(), "Ctrl+G");
    EXPECT_EQ(store.grammarFixAllShortcut().displayString(), "Ctrl+Shift+G");
    EXPECT_EQ(store.completionLength(), CompletionLength::medium);
    EXPECT_EQ(store.suggestionDelay(), SuggestionDelay::balanced);
    EXPECT_TRUE(store.writingLanguages().empty());
    EXPECT_TRUE(store.languageVariants().empty());
    EXPECT_TRUE(store.languagesIgnoringMissingDiacritics().empty());
    EXPECT_EQ(store.promptStyleOverride(), std::nullopt);
    EXPECT_EQ(store.grammarModelOverride(), std::nullopt);
    EXPECT_FALSE(store.confidenceOverrideIsSet());
    EXPECT_EQ(store.confidenceOverrideValue(), std::nullopt);
    EXPECT_TRUE(store.isEnabled(std::nullopt));
    EXPECT_TRUE(store.isWebsiteEnabled(std::nullopt));
    EXPECT_FALSE(store.hasOverride(std::nullopt));
    EXPECT_TRUE(defaults.keys().empty());
}

TEST_F(Settings, BooleanSwitchesRoundTripAndReadTheirOwnWay) {
    for (const auto& s : boolSettings) {
        SCOPED_TRACE(s.key);
        (store.*s.set)(!s.fallback);
        EXPECT_EQ(defaults.boolValue(s.key), !s.fallback);
        EXPECT_EQ((store.*s.get)(), !s.fallback);
        (store.*s.set)(s.fallback);
        EXPECT_EQ((store.*s.get)(), s.fallback);

        // Text "YES": the domain's reading says true; a stored Bool ignores it.
        defaults.set(s.key, "YES");
        EXPECT_EQ((store.*s.get)(), s.storedBoolOnly ? s.fallback : true);
        defaults.set(s.key, "no");
        EXPECT_EQ((store.*s.get)(), s.storedBoolOnly ? s.fallback : false);
        // A number 0 or 1 is a Boolean to both readings.
        defaults.set(s.key, 1);
        EXPECT_TRUE((store.*s.get)());
        defaults.set(s.key, 0);
        EXPECT_FALSE((store.*s.get)());
        defaults.set(s.key, 2);
        EXPECT_EQ((store.*s.get)(), s.storedBoolOnly ? s.fallback : true);
        defaults.remove(s.key);
    }
}

TEST_F(Settings, ModelChoosesWordBoundaryIgnoresWhatIsStored) {
    store.setModelChoosesWordBoundary(false);
    EXPECT_EQ(defaults.boolValue("modelChoosesWordBoundary"), false);
    EXPECT_TRUE(store.modelChoosesWordBoundary());
}

TEST_F(Settings, TextsEnumerationsAndOverridesRoundTrip) {
    store.setGlobalInstructions("  Be brief.\n");
    EXPECT_EQ(store.globalInstructions(), "  Be brief.\n");
    store.setGlobalStyleExamples("");
    EXPECT_EQ(defaults.string("globalStyleExamples"), "");

    for (CompletionLength l : allCompletionLengths) {
        store.setCompletionLength(l);
        EXPECT_EQ(defaults.string("completionLength"), std::string(toString(l)));
        EXPECT_EQ(store.completionLength(), l);
    }
    for (SuggestionDelay d : allSuggestionDelays) {
        store.setSuggestionDelay(d);
        EXPECT_EQ(store.suggestionDelay(), d);
    }
    defaults.set("completionLength", "Long");
    EXPECT_EQ(store.completionLength(), CompletionLength::medium);
    defaults.set("suggestionDelay", 3);
    EXPECT_EQ(store.suggestionDelay(), SuggestionDelay::balanced);

    store.setPromptStyleOverride("");
    EXPECT_EQ(store.promptStyleOverride(), "");
    store.setPromptStyleOverride("whatever");
    EXPECT_EQ(store.promptStyleOverride(), "whatever");
    store.setPromptStyleOverride(std::nullopt);
    EXPECT_FALSE(defaults.contains("promptStyleOverride"));
}

TEST_F(Settings, GrammarModelOverrideTrimsSpacesAndTabsOnlyAndMigrates) {
    store.setGrammarModelOverride("  owner/model\n");
    EXPECT_EQ(defaults.string("grammarModelId"), "owner/model\n");
    store.setGrammarModelOverride("\towner/model ");
    EXPECT_EQ(store.grammarModelOverride(), "owner/model");
    store.setGrammarModelOverride("   ");
    EXPECT_FALSE(defaults.contains("grammarModelId"));
    store.setGrammarModelOverride("x/y");
    store.setGrammarModelOverride(std::nullopt);
    EXPECT_FALSE(defaults.contains("grammarModelId"));

    defaults.set("grammarModelId", "mlx-community/gemma-4-e4b-it-4bit");
    EXPECT_EQ(store.grammarModelOverride(), "mlx-community/gemma-4-e4b-it-qat-OptiQ-4bit");
    EXPECT_EQ(defaults.string("grammarModelId"), "mlx-community/gemma-4-e4b-it-qat-OptiQ-4bit");
}

TEST_F(Settings, ShortcutsRoundTripAndFallBackOnBadData) {
    KeyBinding custom(49, KeyBinding::command | KeyBinding::option);
    store.setGrammarFixAllShortcut(custom);
    EXPECT_EQ(store.grammarFixAllShortcut(), custom);
    EXPECT_EQ(store.grammarFixNearestShortcut(), KeyBinding(5, KeyBinding::control));

    auto data = [](std::string s) { return DefaultsData(s.begin(), s.end()); };
    defaults.set("grammarFixNearestShortcut", data(R"({"keyCode":5})"));
    EXPECT_EQ(store.grammarFixNearestShortcut(), KeyBinding(5, KeyBinding::control));
    defaults.set("grammarFixNearestShortcut", R"({"keyCode":6,"modifiers":262144})"); // a text, not data
    EXPECT_EQ(store.grammarFixNearestShortcut(), KeyBinding(5, KeyBinding::control));
    defaults.set("grammarFixNearestShortcut", data(R"({"keyCode":6,"modifiers":393216})"));
    EXPECT_EQ(store.grammarFixNearestShortcut().displayString(), "Ctrl+Shift+Z");
    // A stray Caps Lock bit in stored data is read as it is: that binding never matches.
    defaults.set("grammarFixNearestShortcut", data(R"({"keyCode":6,"modifiers":327680})"));
    EXPECT_EQ(store.grammarFixNearestShortcut().modifiers, 327680u);
    EXPECT_FALSE(store.grammarFixNearestShortcut().matches(6, KeyBinding::control));
}

TEST_F(Settings, PerAppRules) {
    store.setEnabled(false, "com.b");
    store.setEnabled(false, "com.a");
    store.setEnabled(false, "com.a");
    EXPECT_EQ(defaults.stringArray("disabledAppBundleIDs"), (std::vector<std::string>{"com.a", "com.b"}));
    EXPECT_FALSE(store.isEnabled("com.a"));
    EXPECT_TRUE(store.isEnabled("com.c"));
    store.setEnabled(true, "com.a");
    EXPECT_TRUE(store.isEnabled("com.a"));
    EXPECT_EQ(store.disabledApps(), (std::set<std::string>{"com.b"}));

    store.setInstructions("  Formal tone.  ", "com.mail");
    EXPECT_EQ(store.instructions("com.mail"), "  Formal tone.  ");
    EXPECT_TRUE(store.hasOverride("com.mail"));
    store.setInstructions(" \n\t ", "com.mail");
    EXPECT_EQ(store.instructions("com.mail"), "");
    EXPECT_FALSE(store.hasOverride("com.mail"));
    store.setStyleExamples("Cheers,", "com.chat");
    EXPECT_TRUE(store.hasOverride("com.chat"));
    EXPECT_EQ(store.styleExamples("com.chat"), "Cheers,");

    // A dictionary holding anything but texts counts as empty, and a write starts afresh.
    defaults.set("perAppInstructions", DefaultsDictionary{{"com.x", "fine"}, {"com.y", 3}});
    EXPECT_EQ(store.instructions("com.x"), "");
    store.setInstructions("new", "com.z");
    EXPECT_EQ(defaults.dictionary("perAppInstructions"), (DefaultsDictionary{{"com.z", "new"}}));
}

TEST_F(Settings, NotingAppsKeepsTheFiftyMostRecent) {
    for (int i = 0; i < 51; ++i)
        store.noteApp("app" + std::to_string(i), "App " + std::to_string(i));
    auto known = store.knownApps();
    ASSERT_EQ(known.size(), 50u);
    EXPECT_EQ(known.front(), "app1");
    EXPECT_EQ(known.back(), "app50");

    store.noteApp("app10", "");
    known = store.knownApps();
    EXPECT_EQ(known.size(), 50u);
    EXPECT_EQ(known.back(), "app10");
    EXPECT_EQ(std::count(known.begin(), known.end(), "app10"), 1);
    EXPECT_EQ(store.displayName("app10"), "App 10");
    store.noteApp("app10", std::nullopt);
    EXPECT_EQ(store.displayName("app10"), "App 10");
    store.noteApp("app10", "Renamed");
    EXPECT_EQ(store.displayName("app10"), "Renamed");
    EXPECT_EQ(store.displayName("unknown"), std::nullopt);
}

TEST_F(Settings, AppListsPutKnownAppsFirst) {
    store.noteApp("B", std::nullopt);
    store.noteApp("A", std::nullopt);
    store.setEnabled(false, "C");
    store.setInstructions("x", "A");
    store.setStyleExamples("y", "B");
    store.setStyleExamples("z", "D");
    EXPECT_EQ(store.appsWithSettings(), (std::vector<std::string>{"B", "A", "C", "D"}));
    EXPECT_EQ(store.appsWithOverrides(), (std::vector<std::string>{"B", "A", "D"}));
}

TEST_F(Settings, WebsiteRulesCoverSubdomains) {
    setStrings("disabledWebsiteHosts", {"example.com", "mail.example.com"});
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> rule;
    };
    const Case cases[] = {
        {"a.mail.example.com", "example.com"}, {"mail.example.com", "example.com"},
        {"example.com", "example.com"},        {"WWW.Example.COM", "example.com"},
        {"example.org", std::nullopt},         {"notexample.com", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.websiteRule(c.host), c.rule) << c.host.value_or("<none>");
        EXPECT_EQ(store.isWebsiteEnabled(c.host), !c.rule.has_value());
    }
    // Two written forms of one host: the smaller string wins.
    setStrings("disabledWebsiteHosts", {"example.com", "Example.com"});
    EXPECT_EQ(store.websiteRule("example.com"), "Example.com");
}

TEST_F(Settings, SwitchingSitesOnAndOff) {
    store.setWebsiteEnabled(false, "https://user@www.Example.com:8443/path?q=1");
    EXPECT_EQ(store.disabledWebsiteHosts(), (std::vector<std::string>{"example.com"}));
    store.setWebsiteEnabled(false, "mail.example.com");
    store.setWebsiteEnabled(false, "example.org");
    store.setWebsiteEnabled(false, "has space"); // no host: nothing changes
    EXPECT_EQ(store.disabledWebsiteHosts(),
              (std::vector<std::string>{"example.com", "example.org", "mail.example.com"}));

    store.setWebsiteEnabled(true, "mail.example.com"); // the parent rule stays
    EXPECT_EQ(store.disabledWebsiteHosts(), (std::vector<std::string>{"example.com", "example.org"}));
    EXPECT_FALSE(store.isWebsiteEnabled("mail.example.com"));

    store.setWebsiteEnabled(false, "mail.example.com");
    store.setWebsiteEnabled(true, "example.com"); // removes the rule and every rule under it
    EXPECT_EQ(store.disabledWebsiteHosts(), (std::vector<std::string>{"example.org"}));
    EXPECT_TRUE(store.hasWebsiteRules());
}

TEST_F(Settings, DiacriticsListFallsBackToTheLegacySwitchUntilWritten) {
    defaults.set("ignoreMissingPolishDiacritics", true);
    EXPECT_EQ(store.languagesIgnoringMissingDiacritics(), (std::set<std::string>{"pl"}));
    store.setIgnoreMissingDiacritics(false, "pl");
    EXPECT_TRUE(store.languagesIgnoringMissingDiacritics().empty());
    EXPECT_EQ(defaults.boolValue("ignoreMissingPolishDiacritics"), true);
    store.setIgnoreMissingDiacritics(true, "tr");
    store.setIgnoreMissingDiacritics(true, "cs");
    EXPECT_EQ(defaults.stringArray("languagesIgnoringMissingDiacritics"),
              (std::vector<std::string>{"cs", "tr"}));
}

TEST_F(Settings, WritingLanguagesAndVariants) {
    setStrings("writingLanguages", {"fr", "en"});
    store.setWritingLanguage(true, "de");
    EXPECT_EQ(store.writingLanguages(), (std::vector<std::string>{"de", "en", "fr"}));
    store.setWritingLanguage(false, "en");
    EXPECT_EQ(store.writingLanguages(), (std::vector<std::string>{"de", "fr"}));
    store.setWritingLanguages({"pl", "en", "pl"}); // the plain setter keeps duplicates
    EXPECT_EQ(store.writingLanguages(), (std::vector<std::string>{"en", "pl", "pl"}));

    store.setLanguageVariant("en_GB", "en");
    store.setLanguageVariant("pt_BR", "pt");
    store.setLanguageVariant(std::nullopt, "pt");
    EXPECT_EQ(store.languageVariants(), (std::map<std::string, std::string>{{"en", "en_GB"}}));
    defaults.set("languageVariants", DefaultsDictionary{{"en", true}});
    EXPECT_TRUE(store.languageVariants().empty());
}

TEST_F(Settings, PerModelThresholdsFallBackPerLength) {
    const std::string model = "mlx-community/gemma-4-e2b-it-4bit";
    EXPECT_EQ(store.confidenceThresholds(model), (ConfidenceThresholds{0.6f, 0.4f, 0.3f}));
    defaults.set(AppConfigStore::confidenceKey(model, "medium"), 0.0);
    EXPECT_EQ(store.confidenceThresholds(model), (ConfidenceThresholds{0.6f, 0.0f, 0.3f}));
    defaults.set("confidence." + model + ".short", -0.5);
    defaults.set("confidence." + model + ".long", 1); // an integer is a number too
    EXPECT_EQ(store.confidenceThresholds(model), (ConfidenceThresholds{-0.5f, 0.0f, 1.0f}));

    // Values that are no usable number fall back to the catalog.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    defaults.set("confidence." + model + ".short", nan);
    defaults.set("confidence." + model + ".medium", inf);
    defaults.set("confidence." + model + ".long", 1e300); // infinite as a float
    EXPECT_EQ(store.confidenceThresholds(model), (ConfidenceThresholds{0.6f, 0.4f, 0.3f}));
    defaults.set("confidence." + model + ".long", "0.9");
    EXPECT_EQ(store.confidenceThresholds(model).long_, 0.3f);

    store.setConfidenceThresholds({0.7f, 0.45f, 0.25f}, model);
    EXPECT_EQ(store.confidenceThresholds(model), (ConfidenceThresholds{0.7f, 0.45f, 0.25f}));
    EXPECT_EQ(store.confidenceThresholds("other/model"), (ConfidenceThresholds{0.03f, 0.03f, 0.03f}));
    store.resetConfidenceThresholds(model);
    EXPECT_TRUE(defaults.keys().empty());
}

TEST_F(Settings, GlobalConfidenceOverride) {
    struct Case {
        std::optional<DefaultsValue> stored;
        bool isSet;
        std::optional<float> value;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {DefaultsValue(0.4), true, 0.4f},
        {DefaultsValue(1), true, 1.0f},
        {DefaultsValue(0.0), true, std::nullopt},
        {DefaultsValue(-0.2), true, std::nullopt},
        {DefaultsValue("0.5"), true, std::nullopt},
        {DefaultsValue(true), true, std::nullopt},
        {DefaultsValue(std::numeric_limits<double>::infinity()), true, std::nullopt},
        {DefaultsValue(std::numeric_limits<double>::quiet_NaN()), true, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.stored)
            defaults.set("confidenceThreshold", *c.stored);
        else
            defaults.remove("confidenceThreshold");
        EXPECT_EQ(store.confidenceOverrideIsSet(), c.isSet);
        EXPECT_EQ(store.confidenceOverrideValue(), c.value);
    }
}

TEST_F(Settings, ReadModifyWriteSettersAreAtomicAcrossThreads) {
    constexpr int threads = 8, perThread = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string id = "app" + std::to_string(t) + "." + std::to_string(i);
                store.setEnabled(false, id);
                store.setInstructions("x", id);
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(store.disabledApps().size(), size_t(threads * perThread));
    EXPECT_EQ(store.appsWithOverrides().size(), size_t(threads * perThread));
}

TEST(SettingsFile, EverySettingSurvivesTheDefaultsFile) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmarin-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path file = std::filesystem::path(pattern) / "defaults.json";
    {
        FileDefaults defaults(file);
        AppConfigStore store(defaults);
        store.setGrammarFixNearestShortcut(KeyBinding(49, KeyBinding::command));
        store.setConfidenceThresholds({0.7f, 0.45f, 0.25f}, "owner/model");
        store.setWebsiteEnabled(false, "mail.example.com");
        store.setLanguageVariant("en_GB", "en");
        store.setInstructions("Short answers.", "com.mail");
        store.setSpellCorrectionEnabled(false);
        store.setCompletionLength(CompletionLength::long_);
    }
    FileDefaults reopened(file);
    AppConfigStore store(reopened);
    EXPECT_EQ(store.grammarFixNearestShortcut().displayString(), "Super+Space");
    EXPECT_EQ(store.confidenceThresholds("owner/model"), (ConfidenceThresholds{0.7f, 0.45f, 0.25f}));
    EXPECT_FALSE(store.isWebsiteEnabled("a.mail.example.com"));
    EXPECT_EQ(store.languageVariants().at("en"), "en_GB");
    EXPECT_EQ(store.instructions("com.mail"), "Short answers.");
    EXPECT_FALSE(store.spellCorrectionEnabled());
    EXPECT_EQ(store.completionLength(), CompletionLength::long_);
    std::filesystem::remove_all(pattern);
}
