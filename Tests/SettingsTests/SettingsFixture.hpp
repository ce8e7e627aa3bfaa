// Stores, folders and scripted panels for the settings view-model tests.
#pragma once

#include "Settings/ModelSettingsViewModel.hpp"

#include "Platform/SpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/Defaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace corvel::testing {

struct ScriptedPrompts final : SettingsPrompts {
    bool confirmAnswer = true;
    int confirmations = 0;
    int grammarNotices = 0;
    std::optional<std::filesystem::path> exportFile;
    std::optional<DesktopApp> app;
    std::vector<std::filesystem::path> opened;

    bool confirmClearLearnedData() override {
        ++confirmations;
        return confirmAnswer;
    }
    void showGrammarNotice() override { ++grammarNotices; }
    std::optional<std::filesystem::path> chooseExportFile() override { return exportFile; }
    std::optional<DesktopApp> chooseApp() override { return app; }
    void openFolder(const std::filesystem::path& folder) override { opened.push_back(folder); }
    bool deleteAnswer = true;
    std::vector<std::string> deleteQuestions;
    bool confirmDeleteModel(const std::string& id, const std::filesystem::path&, int64_t) override {
        deleteQuestions.push_back(id);
        return deleteAnswer;
    }
};

class SettingsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("settings-vm-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "models");
        config = std::make_unique<AppConfigStore>(defaults);
        snippets = std::make_unique<SnippetStore>(dir / "snippets.json");
        personalizer =
            std::make_unique<Personalizer>(dir / "personalization.json", Personalizer::Config::standard(),
                                           Personalizer::LanguageDetector{}, std::string(32, 'k'));
        checker = std::make_shared<ScriptedSpellChecker>();
        for (const char* id : {"en_US", "en_GB", "pl_PL", "de_DE", "fi_FI", "el_GR"})
            checker->setDictionary(id, {{"hello"}, {}, {}, false});
        checker->setDictionary("cs", {{}, {}, {}, true});
        spelling = std::make_unique<SpellCheckerLanguages>(checker);
    }
    void TearDown() override {
        model.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void writeModel(const std::string& folder, size_t bytes, const std::string& file = "model.safetensors") {
        std::filesystem::create_directories(dir / "models" / folder / "main");
        std::ofstream(dir / "models" / folder / "main" / file) << std::string(bytes, 'w');
        // Weights come with the two files a copy needs to load (empty: the sizes stay the weights').
        if (file == "model.safetensors")
            for (const char* companion : {"config.json", "tokenizer.json"})
                std::ofstream(dir / "models" / folder / "main" / companion);
    }

    SettingsServices services() {
        SettingsServices s;
        s.config = config.get();
        s.personalizer = personalizer.get();
        s.snippetStore = snippets.get();
        s.mainQueue = &queue;
        s.spelling = spelling.get();
        s.downloads = downloads;
        s.prompts = &prompts;
        s.modelsDirectory = dir / "models";
        s.loginItem = {[this] { return loginEnabled; },
                       [this](bool on) {
                           ++loginCalls;
                           if (!loginSucceeds) return false;
                           loginEnabled = on;
                           return true;
                       },
                       [this] { return loginNeedsApproval; }, [this] { ++loginSettingsOpened; }};
        return s;
    }

    ModelSettingsViewModel& make(const std::string& activeModel = std::string(ModelCatalog::defaultModelId)) {
        SettingsCallbacks callbacks;
        callbacks.currentAppProvider = [this] { return currentApp; };
        callbacks.currentSiteProvider = [this] { return currentSite; };
        callbacks.onSelect = [this](const std::string& id) { selected.push_back(id); };
        callbacks.statusProvider = [this](std::function<void(std::string)> reply) {
            ++statusRequests;
            pendingStatus.push_back(std::move(reply));
        };
        model = ModelSettingsViewModel::make(activeModel, services(), callbacks);
        return *model;
    }

    std::filesystem::path dir;
    MemoryDefaults defaults;
    std::unique_ptr<AppConfigStore> config;
    std::unique_ptr<SnippetStore> snippets;
    std::unique_ptr<Personalizer> personalizer;
    std::shared_ptr<ScriptedSpellChecker> checker;
    std::unique_ptr<SpellCheckerLanguages> spelling;
    ManualMainQueue queue;
    ModelDownloadRegistry* downloads = nullptr;
    ScriptedPrompts prompts;
    bool loginEnabled = false, loginSucceeds = true, loginNeedsApproval = false;
    int loginCalls = 0, loginSettingsOpened = 0;
    std::optional<std::pair<std::string, std::string>> currentApp;
    std::optional<std::string> currentSite;
    std::vector<std::string> selected;
    int statusRequests = 0;
    std::vector<std::function<void(std::string)>> pendingStatus;
    std::shared_ptr<ModelSettingsViewModel> model;
};

} // namespace corvel::testing
