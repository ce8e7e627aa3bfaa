// Model folders prepared to hold the loader up or exhaust it: special files in place of the
// folder's files, and shard indexes far beyond any real model.
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/SafeTensors.hpp"
#include "LanguageModel/Weights.hpp"
#include "ModelErrors/Errors.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace corvel::lm;
using corvel::lm::testing::TempFolder;
using corvel::lm::testing::TinyModel;

void writeText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

std::string loadError(const fs::path& folder) {
    try {
        loadModel(folder);
    } catch (const ModelError& e) {
        return e.what();
    }
    return "";
}

// The tiny model split into two shards with an index, in `folder`.
void writeShardedCopy(const TinyModel& tiny, const fs::path& folder) {
    auto file = SafeTensorsFile::open(tiny.folder() / "model.safetensors");
    std::map<std::string, TensorData> first, second;
    std::string index = R"({"metadata":{},"weight_map":{)";
    bool firstEntry = true;
    for (const auto& [name, t] : file->tensors()) {
        const bool toFirst = name.find("layers.1.") == std::string::npos;
        (toFirst ? first : second)[name] = TensorData{t.dtype, t.shape, std::vector<std::byte>(t.data, t.data + t.byteCount)};
        index += std::string(firstEntry ? "" : ",") + "\"" + name + "\":\"" + (toFirst ? "a.safetensors" : "b.safetensors") +
                 "\"";
        firstEntry = false;
    }
    writeSafeTensors(folder / "a.safetensors", first);
    writeSafeTensors(folder / "b.safetensors", second);
    writeText(folder / "model.safetensors.index.json", index + "}}");
    fs::copy_file(tiny.folder() / "config.json", folder / "config.json");
}

// A FIFO in place of any file the loader opens ends the load at once with an error that names
// that file (a blocking open would wait for a writer forever).
TEST(HostileModelFolder, AFifoInPlaceOfAnyFileIsRefusedByName) {
    TinyModel tiny(TinyModelOptions{});
    const struct {
        const char* replaced;
        bool sharded;
    } cases[] = {
        {"config.json", false},
        {"model.safetensors", false},
        {"model.safetensors.index.json", true},
        {"b.safetensors", true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        if (c.sharded) {
            writeShardedCopy(tiny, folder.path());
        } else {
            fs::copy_file(tiny.folder() / "config.json", folder.path() / "config.json");
            fs::copy_file(tiny.folder() / "model.safetensors", folder.path() / "model.safetensors");
        }
        ASSERT_EQ(loadError(folder.path()), "") << c.replaced;
        fs::remove(folder.path() / c.replaced);
        ASSERT_EQ(::mkfifo((folder.path() / c.replaced).c_str(), 0600), 0);
        const std::string error = loadError(folder.path());
        EXPECT_NE(error.find(c.replaced), std::string::npos) << c.replaced << " gave: " << error;
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << c.replaced << " gave: " << error;
    }
}

// An index entry per line of `names`, each pointing at `shardOf(i)`.
std::string indexOf(std::size_t count, const std::function<std::string(std::size_t)>& nameOf,
                    const std::function<std::string(std::size_t)>& shardOf) {
    std::string index = R"({"weight_map":{)";
    for (std::size_t i = 0; i < count; ++i)
        index += std::string(i ? "," : "") + "\"" + nameOf(i) + "\":\"" + shardOf(i) + "\"";
    return index + "}}";
}

// Indexes that no real model has: more entries or more shards than the bound, and a tensor
// listed twice. Each is refused from the index alone, before a shard is mapped.
TEST(HostileModelFolder, ShardIndexesBeyondRealModelsAreRefused) {
    const struct {
        const char* name;
        std::string index;
        const char* mentions;
    } cases[] = {
        {"100,000 entries", indexOf(100000, [](std::size_t i) { return "t" + std::to_string(i); },
                                    [](std::size_t) { return std::string("a.safetensors"); }),
         "65536"},
        {"600 shards", indexOf(600, [](std::size_t i) { return "t" + std::to_string(i); },
                               [](std::size_t i) { return "s" + std::to_string(i) + ".safetensors"; }),
         "512"},
        {"a tensor listed twice", R"({"weight_map":{"w":"a.safetensors","w":"b.safetensors"}})", "listed twice"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        writeText(folder.path() / "model.safetensors.index.json", c.index);
        try {
            WeightStore::openFolder(folder.path());
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("model.safetensors.index.json"), std::string::npos) << e.what();
        }
    }
}

// Shard names that lead to one file (hard and symbolic links) map it once, and the tensors read
// through any of the names are the same.
TEST(HostileModelFolder, LinksToOneShardMapItOnce) {
    TempFolder folder;
    std::map<std::string, TensorData> tensors;
    tensors["x"] = TensorData{DType::f32, {2}, std::vector<std::byte>(8, std::byte{1})};
    tensors["y"] = TensorData{DType::f32, {1}, std::vector<std::byte>(4, std::byte{2})};
    tensors["z"] = TensorData{DType::f32, {1}, std::vector<std::byte>(4, std::byte{3})};
    writeSafeTensors(folder.path() / "a.safetensors", tensors);
    ASSERT_EQ(::link((folder.path() / "a.safetensors").c_str(), (folder.path() / "hard.safetensors").c_str()), 0);
    fs::create_symlink("a.safetensors", folder.path() / "soft.safetensors");
    writeText(folder.path() / "model.safetensors.index.json",
              R"({"weight_map":{"x":"a.safetensors","y":"hard.safetensors","z":"soft.safetensors"}})");
    WeightStore store = WeightStore::openFolder(folder.path());
    EXPECT_EQ(store.mappedFileCount(), 1u);
    EXPECT_EQ(store.tensorCount(), 3u);
    EXPECT_EQ(store.vector("x", 2).size(), 2u);
    EXPECT_EQ(store.require("z").data, store.require("x").data + 12) << "read from the one mapping";

    // Without an index, two names of one file would list every tensor twice.
    fs::remove(folder.path() / "model.safetensors.index.json");
    try {
        WeightStore::openFolder(folder.path());
        ADD_FAILURE() << "links to one file were taken for separate weights files";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("same file"), std::string::npos) << e.what();
    }
}

} // namespace
