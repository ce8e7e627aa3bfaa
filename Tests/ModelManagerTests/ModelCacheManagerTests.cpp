#include "ModelManager/ModelCacheManager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdlib.h>

namespace fs = std::filesystem;
using namespace corvel;

namespace {

class ModelCacheFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmarin-cache-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        root = top / "Models";
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(top); }

    void write(const fs::path& relative, size_t bytes) {
        fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    }

    fs::path top, root;
};

} // namespace

TEST(ModelCacheIds, ValidationRefusesAnythingButOwnerSlashName) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"owner/name", true},
        {"mlx-community/gemma-4-e4b-it-qat-OptiQ-4bit", true},
        {"Owner_1/name.v2", true},
        {"a--b/c--d", true},
        {"", false},
        {"name", false},
        {"/name", false},
        {"owner/", false},
        {"owner//name", false},
        {"owner/name/extra", false},
        {"../name", false},
        {"owner/..", false},
        {"./name", false},
        {"owner/.", false},
        {"owner\\name", false},
        {"owner/na\\me", false},
        {std::string("owner/na\0me", 11), false},
        {"owner/na me", false},
        {"owner/näme", false},
        {"owner/" + std::string(250, 'n'), false}, // folder name beyond a file-name length
        {"owner/" + std::string(248, 'n'), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelCacheManager::isValidRepositoryId(c.id), c.valid) << c.id;
    EXPECT_EQ(ModelCacheManager::folderName("owner/name"), "owner--name");
    EXPECT_EQ(ModelCacheManager::folderName("../x"), std::nullopt);
}

TEST_F(ModelCacheFolder, DirectoryIsInsideTheRootOrNothing) {
    ModelCacheManager cache(root);
    EXPECT_EQ(cache.directory("owner/name"), root / "owner--name");
    EXPECT_EQ(cache.directory("owner/.."), std::nullopt);
    EXPECT_EQ(ModelCacheManager(fs::path()).directory("owner/name"), std::nullopt);
}

TEST_F(ModelCacheFolder, ListsOnlyModelFoldersHoldingWeights) {
    write("zeta--model/rev1/model.safetensors", 10);
    write("alpha--model/rev2/nested/weights-00001.safetensors", 10);
    write("cfg--only/rev1/config.json", 10);
    write("caps--ext/rev1/model.SAFETENSORS", 10);
    write(".hidden--model/rev1/model.safetensors", 10);
    write("nodashes/rev1/model.safetensors", 10);
    write("plain--file", 10); // a file named like a model folder
    write("owner--repo--with--dashes/r/x.safetensors", 1);
    write("..--escape/r/x.safetensors", 1); // would turn back into an unsafe id
    ModelCacheManager cache(root);
    EXPECT_EQ(cache.downloadedModelIds(),
              (std::vector<std::string>{"alpha/model", "owner/repo--with--dashes", "zeta/model"}));
    EXPECT_TRUE(cache.isDownloaded("alpha/model"));
    EXPECT_FALSE(cache.isDownloaded("cfg/only"));
    EXPECT_FALSE(cache.isDownloaded("caps/ext"));
    EXPECT_FALSE(cache.isDownloaded("absent/model"));
    EXPECT_FALSE(cache.isDownloaded("../escape"));
}

TEST_F(ModelCacheFolder, MissingRootListsNothing) {
    EXPECT_TRUE(ModelCacheManager(top / "nowhere").downloadedModelIds().empty());
}

TEST_F(ModelCacheFolder, SizeCountsRegularFilesAcrossRevisionsNotLinks) {
    write("o--m/rev1/a.safetensors", 1000);
    write("o--m/rev2/b.json", 234);
    write("o--m/rev2/sub/c.bin", 66);
    write("elsewhere/big.bin", 5000);
    fs::create_symlink(root / "elsewhere/big.bin", root / "o--m/rev2/link.bin");
    fs::create_directory_symlink(root / "elsewhere", root / "o--m/rev2/linkdir");
    ModelCacheManager cache(root);
    EXPECT_EQ(cache.sizeOnDisk("o/m"), 1300);
    EXPECT_EQ(cache.sizeOnDisk("not/there"), 0);
    EXPECT_EQ(cache.sizeOnDisk("o/.."), 0);
    EXPECT_EQ(ModelCacheManager::directorySize(root / "nowhere"), 0);
}

TEST_F(ModelCacheFolder, DeleteRemovesEveryRevisionAndOnlyThat) {
    write("o--m/rev1/a.safetensors", 10);
    write("o--m/rev2/b.safetensors", 10);
    write("o--keep/rev1/a.safetensors", 10);
    ModelCacheManager cache(root);
    cache.remove("o/m");
    EXPECT_FALSE(fs::exists(root / "o--m"));
    EXPECT_EQ(cache.downloadedModelIds(), (std::vector<std::string>{"o/keep"}));
    EXPECT_NO_THROW(cache.remove("o/m")); // absent: nothing to do
    EXPECT_NO_THROW(cache.remove("never/there"));
}

TEST_F(ModelCacheFolder, DeleteRefusesIdsThatReachOutside) {
    write("o--m/rev1/a.safetensors", 10);
    std::ofstream(top / "support-file.json") << "{}";
    ModelCacheManager cache(root);
    for (std::string id : {"..", "../..", "o/..", "../o--m", "/", "", "o/m/..", "o\\m", "./.."}) {
        EXPECT_THROW(cache.remove(id), InvalidModelIdError) << id;
    }
    EXPECT_TRUE(fs::exists(root / "o--m/rev1/a.safetensors"));
    EXPECT_TRUE(fs::exists(top / "support-file.json"));
    EXPECT_THROW(ModelCacheManager(fs::path()).remove("o/m"), InvalidModelIdError);
}

TEST_F(ModelCacheFolder, DeletingALinkedModelFolderLeavesItsTargetAlone) {
    write("../outside/a.safetensors", 10);
    fs::create_directory_symlink(top / "outside", root / "o--linked");
    ModelCacheManager cache(root);
    cache.remove("o/linked");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "o--linked")));
    EXPECT_TRUE(fs::exists(top / "outside/a.safetensors"));
}

// A copy is complete only with every file the loader opens: a sharded copy with one shard left
// out, or an index that points outside the folder, is not installed and says what is missing.
TEST_F(ModelCacheFolder, ACopyIsCompleteOnlyWithEveryListedShard) {
    auto index = [&](const fs::path& folder, const std::string& map) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / "model.safetensors.index.json") << R"({"weight_map":{)" + map + "}}";
    };
    const std::string twoShards =
        R"("a.weight":"model-00001-of-00002.safetensors","b.weight":"model-00002-of-00002.safetensors",)"
        R"("c.weight":"model-00001-of-00002.safetensors")";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> place;
        std::vector<std::string> missing;
    };
    const std::vector<Case> cases = {
        {"single file",
         [&](const fs::path& f) {
             for (const char* n : {"config.json", "tokenizer.json", "model.safetensors"}) write(f / n, 1);
         },
         {}},
        {"both shards",
         [&](const fs::path& f) {
             index(f, twoShards);
             for (const char* n : {"config.json", "tokenizer.json", "model-00001-of-00002.safetensors",
                                   "model-00002-of-00002.safetensors"})
                 write(f / n, 1);
         },
         {}},
        {"one shard left out",
         [&](const fs::path& f) {
             index(f, twoShards);
             for (const char* n : {"config.json", "tokenizer.json", "model-00001-of-00002.safetensors"})
                 write(f / n, 1);
         },
         {"model-00002-of-00002.safetensors"}},
        {"weights without the index's names",
         [&](const fs::path& f) {
             for (const char* n : {"config.json", "weights-a.safetensors"}) write(f / n, 1);
         },
         {"tokenizer.json", "model.safetensors"}},
        {"a listed shard that is a folder",
         [&](const fs::path& f) {
             index(f, R"("a":"w.safetensors")");
             for (const char* n : {"config.json", "tokenizer.json", "w.safetensors/x"}) write(f / n, 1);
         },
         {"w.safetensors"}},
        {"a staged download",
         [&](const fs::path& f) {
             for (const char* n : {"config.json", "tokenizer.json", "model.safetensors", "model.safetensors.partial"})
                 write(f / n, 1);
         },
         {"model.safetensors.partial (a download that did not finish)"}},
        {"index not JSON",
         [&](const fs::path& f) {
             for (const char* n : {"config.json", "tokenizer.json", "model.safetensors"}) write(f / n, 1);
             write(f / "model.safetensors.index.json", 3);
         },
         {"model.safetensors.index.json (unreadable)"}},
    };
    for (const auto& c : cases) {
        const fs::path folder = "o--" + std::to_string(&c - cases.data()) + "/main";
        c.place(folder);
        EXPECT_EQ(ModelCacheManager::missingFiles(root / folder), c.missing) << c.name;
        EXPECT_EQ(ModelCacheManager(root).installedRevision("o/" + std::to_string(&c - cases.data())).has_value(),
                  c.missing.empty())
            << c.name;
    }

    // Names that reach outside the folder never count, even when the file they name exists.
    write("outside.safetensors", 1);
    for (const std::string shard : {"../../outside.safetensors", "/etc/passwd", "sub/w.safetensors", "..", ""}) {
        fs::remove_all(root / "o--x");
        index("o--x/main", R"("a":")" + shard + R"(")");
        for (const char* n : {"config.json", "tokenizer.json", "model.safetensors"}) write(fs::path("o--x/main") / n, 1);
        const auto missing = ModelCacheManager::missingFiles(root / "o--x/main");
        ASSERT_EQ(missing.size(), 1u) << shard;
        EXPECT_NE(missing[0].find("names a file outside the model folder"), std::string::npos) << missing[0];
        EXPECT_FALSE(ModelCacheManager(root).installedRevision("o/x")) << shard;
    }
}
