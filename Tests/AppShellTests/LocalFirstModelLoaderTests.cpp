// Which revision folder of an installed model is loaded without the network.
#include "AppShell/LocalFirstModelLoader.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace corvel;
namespace fs = std::filesystem;

namespace {
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}
void model(const fs::path& folder) {
    touch(folder / "config.json");
    touch(folder / "tokenizer.json");
    touch(folder / "model.safetensors");
}
struct Dir {
    fs::path path = fs::temp_directory_path() / ("localfirst-" + std::to_string(::getpid()));
    Dir() { fs::remove_all(path); }
    ~Dir() { fs::remove_all(path); }
};
} // namespace

TEST(LocalFirstModelLoader, FindsCompleteRevisionsMainFirst) {
    Dir d;
    const fs::path root = d.path / "owner--tiny";
    EXPECT_FALSE(LocalFirstModelLoader::installedFolder(d.path, "owner/tiny"));
    model(root / "b-rev");
    model(root / "a-rev");
    touch(root / "a-rev" / "model-2.safetensors.partial"); // a download still staged
    EXPECT_EQ(LocalFirstModelLoader::installedFolder(d.path, "owner/tiny"), root / "b-rev");
    model(root / "main");
    EXPECT_EQ(LocalFirstModelLoader::installedFolder(d.path, "owner/tiny"), root / "main");
    fs::remove(root / "main" / "tokenizer.json");
    EXPECT_EQ(LocalFirstModelLoader::installedFolder(d.path, "owner/tiny"), root / "b-rev");
    for (const char* bad : {"../owner--tiny", "owner", "owner/tiny/extra", ""})
        EXPECT_FALSE(LocalFirstModelLoader::installedFolder(d.path, bad)) << bad;
}

TEST(LocalFirstModelLoader, FetchesOnlyWhenNothingIsInstalled) {
    Dir d;
    struct Counting final : ModelLoader {
        int calls = 0;
        std::shared_ptr<ModelContext> load(const std::string&, const std::optional<fs::path>&, const Progress&,
                                           const std::shared_ptr<CancellationFlag>&) override {
            ++calls;
            throw std::runtime_error("offline");
        }
    };
    auto fetching = std::make_shared<Counting>();
    LocalFirstModelLoader loader(fetching);
    EXPECT_THROW(loader.load("owner/tiny", d.path, {}, makeCancellationToken()), std::runtime_error);
    EXPECT_EQ(fetching->calls, 1);
    // An installed folder is loaded directly; a broken one reports the runtime's error, not the fetcher's.
    model(d.path / "owner--tiny" / "main");
    EXPECT_ANY_THROW(loader.load("owner/tiny", d.path, {}, makeCancellationToken()));
    EXPECT_EQ(fetching->calls, 1);
}
