// The Model tab: disk states from the models folder, downloads through the shared registry,
// model choice, custom ids through the cache's id rule, and the per-model thresholds.
#include "SettingsFixture.hpp"

#include <cmath>
#include <deque>

using namespace corvel;
using namespace corvel::testing;
using Kind = ModelSettingsViewModel::DiskState::Kind;

class ModelTabTest : public SettingsFixture {};

TEST_F(ModelTabTest, FormatsSizesAndCardLabels) {
    const std::pair<int64_t, const char*> sizes[] = {{3'500'000'000, "3.5 GB"},
                                                     {100'000'000, "0.1 GB"},
                                                     {99'999'999, "100 MB"},
                                                     {1'049'999'999, "1.0 GB"},
                                                     {0, "0 MB"}};
    for (auto [bytes, text] : sizes)
        EXPECT_EQ(ModelSettingsViewModel::formatBytes(bytes), text) << bytes;
    using DS = ModelSettingsViewModel::DiskState;
    EXPECT_EQ(ModelSettingsViewModel::diskLabel(DS::downloaded(3'500'000'000), 3.5),
              "Downloaded \u00b7 3.5 GB");
    EXPECT_EQ(ModelSettingsViewModel::diskLabel(DS::downloading(0.4), 3.5), "Downloading\u2026");
    EXPECT_EQ(ModelSettingsViewModel::diskLabel(DS{}, 3.5), "~3.5 GB");
    EXPECT_EQ(ModelSettingsViewModel::diskLabel(DS::notDownloaded(), 3.5), "~3.5 GB");
    EXPECT_EQ(ModelSettingsViewModel::extraModelName("owner/name"), "name");
    EXPECT_EQ(ModelSettingsViewModel::extraModelName("a/b--c"), "b--c");
}

TEST_F(ModelTabTest, DiskStateComesFromTheFolder) {
    writeModel("Quenmoor--gemma-4-E2B-6bit", 1'000'000);
    writeModel("someone--tiny", 200'000);
    writeModel("a--b--c", 10);
    writeModel("noweights--here", 10, "config.json");
    writeModel("nodashes", 10);
    auto& vm = make();
    EXPECT_EQ(vm.diskState(std::string(ModelCatalog::defaultModelId)).kind, Kind::downloaded);
    EXPECT_EQ(vm.extraModels(), (std::vector<std::string>{"a/b--c", "someone/tiny"}));
    EXPECT_EQ(vm.totalDiskText(), "Total on disk: " + ModelSettingsViewModel::formatBytes(1'200'010));

    vm.deleteModel("someone/tiny");
    EXPECT_EQ(vm.extraModels(), (std::vector<std::string>{"a/b--c"}));
    vm.deleteModel(std::string(ModelCatalog::defaultModelId));
    EXPECT_EQ(vm.diskState(std::string(ModelCatalog::defaultModelId)).kind, Kind::downloaded)
        << "the active model is never deleted";
    vm.select("a/b--c");
    vm.deleteModel(std::string(ModelCatalog::defaultModelId));
    EXPECT_EQ(vm.diskState(std::string(ModelCatalog::defaultModelId)).kind, Kind::notDownloaded);
}

// Weights alone are not a copy that loads: the tab applies the setup's rule and names the file a
// catalog model's or the user's own copy lacks, instead of offering it as downloaded.
TEST_F(ModelTabTest, ACopyWithAFileMissingIsIncompleteAndSaysWhichFile) {
    const std::string catalogFolder = *ModelCacheManager::folderName(std::string(ModelCatalog::defaultModelId));
    writeModel(catalogFolder, 11'000'000);
    std::filesystem::remove(dir / "models" / catalogFolder / "main" / "tokenizer.json");
    writeModel("someone--tiny", 200'000);
    std::filesystem::remove(dir / "models" / "someone--tiny" / "main" / "config.json");
    writeModel("someone--whole", 300);
    auto& vm = make();
    const auto catalog = vm.diskState(std::string(ModelCatalog::defaultModelId));
    EXPECT_EQ(catalog.kind, Kind::incomplete);
    EXPECT_EQ(catalog.missing, (std::vector<std::string>{"tokenizer.json"}));
    EXPECT_EQ(ModelSettingsViewModel::diskLabel(catalog, 3.5), "Incomplete \u00b7 " + ModelSettingsViewModel::formatBytes(11'000'000));
    EXPECT_EQ(vm.diskState("someone/tiny").kind, Kind::incomplete);
    EXPECT_EQ(vm.diskState("someone/tiny").missing, (std::vector<std::string>{"config.json"}));
    EXPECT_EQ(vm.diskState("someone/whole").kind, Kind::downloaded);
    EXPECT_EQ(vm.extraModels(), (std::vector<std::string>{"someone/tiny", "someone/whole"}))
        << "an incomplete copy of the user's is still listed, to be completed or deleted";
}

// A model folder may hold a copy the user put there by hand: deleting it asks first, and a
// refusal leaves every file in place.
TEST_F(ModelTabTest, DeletingAModelAsksFirst) {
    writeModel("someone--tiny", 200'000);
    auto& vm = make();
    prompts.deleteAnswer = false;
    vm.deleteModel("someone/tiny");
    EXPECT_EQ(prompts.deleteQuestions, (std::vector<std::string>{"someone/tiny"}));
    EXPECT_EQ(vm.extraModels(), (std::vector<std::string>{"someone/tiny"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "models" / "someone--tiny"));
    prompts.deleteAnswer = true;
    vm.deleteModel("someone/tiny");
    EXPECT_TRUE(vm.extraModels().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "models" / "someone--tiny"));
}

TEST_F(ModelTabTest, EmptyFolderGivesNoTotalAndNoExtras) {
    std::filesystem::remove_all(dir / "models");
    auto& vm = make();
    EXPECT_EQ(vm.totalDiskText(), "");
    EXPECT_TRUE(vm.extraModels().empty());
    EXPECT_EQ(vm.diskState(std::string(ModelCatalog::defaultModelId)).kind, Kind::notDownloaded);
    vm.revealModelsFolder();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "models"));
    ASSERT_EQ(prompts.opened.size(), 1u);
}

TEST_F(ModelTabTest, SelectingAModelShowsItsThresholdsAndTellsTheShell) {
    const std::string instruct(ModelCatalog::instructE2BModelId);
    config->setConfidenceThresholds({0.7f, 0.5f, 0.4f}, instruct);
    auto& vm = make();
    EXPECT_FLOAT_EQ(vm.modelThresholds().short_, 0.03f);
    EXPECT_TRUE(vm.activeModelIsBase());
    vm.select(instruct);
    EXPECT_EQ(vm.activeModelId(), instruct);
    EXPECT_EQ(selected, (std::vector<std::string>{instruct}));
    EXPECT_FLOAT_EQ(vm.modelThresholds().short_, 0.7f);
    EXPECT_EQ(vm.confidencePreset(), ConfidencePreset::custom);
    EXPECT_FALSE(vm.activeModelIsBase());
    EXPECT_FALSE(vm.activeModelIsCustom());
}

TEST_F(ModelTabTest, CustomIdsMustPassTheCacheRule) {
    auto& vm = make();
    for (const char* bad : {"../../etc", "owner/../../x", "a/b/c", "justname", "owner/na me"}) {
        vm.setCustomId(bad);
        vm.useCustom();
        EXPECT_TRUE(vm.customIdError()) << bad;
        EXPECT_EQ(vm.customId(), bad) << "the field keeps the text";
    }
    EXPECT_TRUE(selected.empty());
    vm.setCustomId("   ");
    EXPECT_FALSE(vm.canUseCustom());
    vm.setCustomId("  owner/name-it \t");
    vm.useCustom();
    EXPECT_EQ(selected, (std::vector<std::string>{"owner/name-it"}));
    EXPECT_EQ(vm.customId(), "");
    EXPECT_FALSE(vm.customIdError());
    EXPECT_TRUE(vm.activeModelIsCustom());
}

TEST_F(ModelTabTest, ThresholdsAreWrittenForTheModelActiveWhenTheSliderMoves) {
    const std::string instruct(ModelCatalog::instructE2BModelId);
    const std::string base(ModelCatalog::defaultModelId);
    auto& vm = make();
    vm.setModelConfidence(CompletionLength::short_, 0.5f);
    EXPECT_FLOAT_EQ(config->confidenceThresholds(base).short_, 0.5f);
    EXPECT_TRUE(defaults.contains(AppConfigStore::confidenceKey(base, "long")))
        << "all three keys are written";
    vm.select(instruct);
    vm.setModelConfidence(CompletionLength::short_, 0.25f);
    EXPECT_FLOAT_EQ(config->confidenceThresholds(instruct).short_, 0.25f);
    EXPECT_FLOAT_EQ(config->confidenceThresholds(base).short_, 0.5f) << "the earlier model is left alone";

    // Presets follow the values.
    vm.setModelConfidence(CompletionLength::short_, 0.5f);
    vm.setModelConfidence(CompletionLength::medium, 0.3f);
    vm.setModelConfidence(CompletionLength::long_, 0.2f);
    EXPECT_EQ(vm.confidencePreset(), ConfidencePreset::eager);
    vm.setModelConfidence(CompletionLength::long_, 0.21f);
    EXPECT_EQ(vm.confidencePreset(), ConfidencePreset::custom);

    vm.resetModelConfidence();
    EXPECT_FALSE(defaults.contains(AppConfigStore::confidenceKey(instruct, "short")));
    EXPECT_EQ(vm.modelThresholds(), ModelCatalog::confidenceThresholds(instruct));
}

TEST_F(ModelTabTest, ThresholdValuesAreClampedFormattedAndParsed) {
    auto& vm = make();
    vm.setModelConfidenceValue(CompletionLength::short_, 1.5);
    EXPECT_FLOAT_EQ(vm.modelThresholds().short_, 1.0f);
    vm.setModelConfidenceValue(CompletionLength::short_, std::nan(""));
    EXPECT_FLOAT_EQ(vm.modelThresholds().short_, 0.0f);
    vm.setModelConfidenceValue(CompletionLength::short_, -3);
    EXPECT_FLOAT_EQ(vm.modelThresholds().short_, 0.0f);
    EXPECT_EQ(ModelSettingsViewModel::formatThreshold(0.6f), "0.60");
    EXPECT_EQ(ModelSettingsViewModel::formatThreshold(0.4567f), "0.457");
    EXPECT_EQ(ModelSettingsViewModel::formatThreshold(0.675f), "0.675");
    EXPECT_EQ(ModelSettingsViewModel::parseThreshold(" 0.25 "), 0.25f);
    for (const char* bad : {"1.5", "abc", "", "-0.1", "0.1.2", "."})
        EXPECT_FALSE(ModelSettingsViewModel::parseThreshold(bad)) << bad;
}

class DownloadTest : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        registry = std::make_unique<ModelDownloadRegistry>(
            queue,
            [this](const std::string& id, const HTTPSModelDownloader::ProgressHandler& progress,
                   const CancellationToken&) {
                if (body) body(id, progress);
            },
            [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
        downloads = registry.get();
    }
    void TearDown() override {
        model.reset();
        registry.reset();
        SettingsFixture::TearDown();
    }
    void runJob() {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
        queue.runUntilIdle();
    }
    std::unique_ptr<ModelDownloadRegistry> registry;
    std::deque<std::function<void()>> jobs;
    std::function<void(const std::string&, const HTTPSModelDownloader::ProgressHandler&)> body;
};

TEST_F(DownloadTest, ProgressFailureAndANewAttemptThatClearsTheError) {
    auto& vm = make();
    const CatalogModel& catalogModel = vm.catalog().front();
    body = [&](const std::string&, const HTTPSModelDownloader::ProgressHandler& progress) {
        progress({100, 45});
        throw ModelDownloadError::http(500, "model.safetensors");
    };
    vm.fastDownload(catalogModel);
    EXPECT_EQ(vm.diskState(catalogModel.repoId).kind, Kind::downloading);
    vm.fastDownload(catalogModel);
    EXPECT_EQ(jobs.size(), 1u) << "one download per model folder";
    runJob();
    EXPECT_EQ(vm.downloadError(), std::string(ModelDownloadError::http(500, "model.safetensors").what()));
    EXPECT_EQ(vm.diskState(catalogModel.repoId).kind, Kind::notDownloaded);

    body = [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler& progress) {
        progress({100, 100});
        writeModel(*ModelCacheManager::folderName(id), 1000);
    };
    vm.fastDownload(catalogModel);
    EXPECT_FALSE(vm.downloadError()) << "a new download clears the old error";
    runJob();
    EXPECT_EQ(vm.diskState(catalogModel.repoId).kind, Kind::downloaded);
    EXPECT_FALSE(vm.downloadError());
}

// "Use" on a custom model that is not on disk fetches it first: offline, the working model stays
// active, the field keeps the id and the failure is told; once a complete copy arrives it is used.
TEST_F(DownloadTest, ACustomModelIsUsedOnlyOnceItsCopyIsComplete) {
    auto& vm = make();
    const std::string working = vm.activeModelId();
    body = [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler&) {
        throw ModelDownloadError::listing(0, id); // no answer: offline
    };
    vm.setCustomId(" owner/custom-it ");
    vm.useCustom();
    EXPECT_EQ(vm.pendingCustomId(), std::string("owner/custom-it"));
    EXPECT_TRUE(selected.empty()) << "the working model is kept while the new one is fetched";
    EXPECT_EQ(vm.activeModelId(), working);
    runJob();
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(vm.activeModelId(), working);
    EXPECT_FALSE(vm.pendingCustomId());
    EXPECT_EQ(vm.customId(), " owner/custom-it ") << "the field keeps the id";
    ASSERT_TRUE(vm.downloadError());
    EXPECT_EQ(vm.downloadErrorModelId(), std::string("owner/custom-it"));

    // A download that ends without a complete copy is not used either, and says what is missing.
    body = [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler&) {
        writeModel(*ModelCacheManager::folderName(id), 10, "config.json");
    };
    vm.useCustom();
    runJob();
    EXPECT_TRUE(selected.empty());
    ASSERT_TRUE(vm.downloadError());
    EXPECT_NE(vm.downloadError()->find("tokenizer.json"), std::string::npos) << *vm.downloadError();

    body = [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler&) {
        for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
            writeModel(*ModelCacheManager::folderName(id), 10, f);
    };
    vm.useCustom();
    EXPECT_FALSE(vm.downloadError()) << "a new attempt clears the old failure";
    runJob();
    EXPECT_EQ(selected, (std::vector<std::string>{"owner/custom-it"}));
    EXPECT_EQ(vm.activeModelId(), "owner/custom-it");
    EXPECT_EQ(vm.customId(), "");
    EXPECT_FALSE(vm.pendingCustomId());

    // A complete copy already on disk is used at once.
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
        writeModel("owner--local-it", 10, f);
    vm.setCustomId("owner/local-it");
    vm.useCustom();
    EXPECT_EQ(selected.back(), "owner/local-it");
    EXPECT_TRUE(jobs.empty());
}

// A model chosen while a custom one is still being fetched stays active: the fetched copy does not
// take over once it is complete.
TEST_F(DownloadTest, AModelChosenWhileACustomOneIsFetchedStaysActive) {
    auto& vm = make();
    body = [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler&) {
        for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
            writeModel(*ModelCacheManager::folderName(id), 10, f);
    };
    vm.setCustomId("owner/custom-it");
    vm.useCustom();
    ASSERT_EQ(vm.pendingCustomId(), std::string("owner/custom-it"));
    const std::string chosen = vm.catalog().back().repoId;
    vm.select(chosen);
    EXPECT_FALSE(vm.pendingCustomId());
    ASSERT_EQ(jobs.size(), 1u);
    runJob();
    EXPECT_EQ(vm.activeModelId(), chosen);
    EXPECT_EQ(selected, (std::vector<std::string>{chosen}));
}

TEST_F(DownloadTest, AnotherWindowSeesTheSameDownload) {
    auto& first = make();
    auto firstModel = model;
    const CatalogModel catalogModel = first.catalog().front();
    first.fastDownload(catalogModel);
    auto& second = make(); // a window opened while the download runs
    body = [&](const std::string&, const HTTPSModelDownloader::ProgressHandler& progress) {
        progress({10, 5});
    };
    runJob();
    EXPECT_NE(second.diskState(catalogModel.repoId).kind, Kind::downloading) << "finished for every observer";
    EXPECT_NE(firstModel->diskState(catalogModel.repoId).kind, Kind::downloading);
}

TEST_F(DownloadTest, CancelEndsTheDownloadWithoutAnError) {
    auto& vm = make();
    const CatalogModel catalogModel = vm.catalog().front();
    vm.fastDownload(catalogModel);
    body = [&](const std::string&, const HTTPSModelDownloader::ProgressHandler& progress) {
        vm.cancelDownload(catalogModel.repoId);
        progress({10, 1});
        ADD_FAILURE() << "the download went on after cancelling";
    };
    runJob();
    EXPECT_EQ(vm.diskState(catalogModel.repoId).kind, Kind::notDownloaded);
    EXPECT_FALSE(vm.downloadError());
}

TEST_F(DownloadTest, ProgressAndStatusAreAnnouncedAsTheirOwnKindOfChange) {
    auto& vm = make();
    std::vector<ModelSettingsViewModel::Change> changes;
    vm.setOnChange([&](ModelSettingsViewModel::Change c) { changes.push_back(c); });
    const CatalogModel catalogModel = vm.catalog().front();
    vm.fastDownload(catalogModel);
    body = [&](const std::string&, const HTTPSModelDownloader::ProgressHandler& progress) {
        progress({10, 5});
        queue.manualClock().advance(0.2);
        progress({10, 9});
    };
    runJob();
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes.front(), ModelSettingsViewModel::Change::other) << "the start changes the card";
    EXPECT_NE(std::find(changes.begin(), changes.end(), ModelSettingsViewModel::Change::downloadProgress),
              changes.end());
    EXPECT_EQ(changes.back(), ModelSettingsViewModel::Change::other) << "the end changes the card";
    changes.clear();
    queue.advance(1.0);
    pendingStatus.back()("downloading 50%");
    EXPECT_EQ(changes, (std::vector<ModelSettingsViewModel::Change>{ModelSettingsViewModel::Change::status}));
}
