// Header validation of safetensors files and sharded weight sets.
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/SafeTensors.hpp"
#include "LanguageModel/Weights.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace corvel::lm;
using corvel::lm::testing::TempFolder;
using corvel::lm::testing::residentKilobytes;

namespace {

std::vector<std::byte> image(const std::string& header, std::size_t dataBytes, std::uint64_t claimedLength = 0) {
    std::uint64_t length = claimedLength ? claimedLength : header.size();
    std::vector<std::byte> bytes(8 + header.size() + dataBytes, std::byte{0});
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>((length >> (8 * i)) & 0xff);
    std::memcpy(bytes.data() + 8, header.data(), header.size());
    return bytes;
}

std::string errorOf(const std::vector<std::byte>& bytes) {
    try {
        SafeTensorsFile::fromBytes(bytes, "w.safetensors");
    } catch (const FormatError& e) {
        return e.what();
    }
    return "";
}

TEST(SafeTensors, ValidHeaderGivesTensorViews) {
    auto bytes = image(R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                       R"("b":{"dtype":"BF16","shape":[1,2],"data_offsets":[8,12]}})",
                       12);
    auto file = SafeTensorsFile::fromBytes(bytes, "w.safetensors");
    ASSERT_EQ(file->tensors().size(), 2u);
    const TensorInfo* b = file->find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->dtype, DType::bf16);
    EXPECT_EQ(b->shape, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(b->byteCount, 4u);
    EXPECT_EQ(file->metadata().at("format"), "pt");
}

TEST(SafeTensors, MalformedHeadersAreNamedErrors) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        const char* expected;
    };
    const std::string ok = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    const Case cases[] = {
        {"truncated", std::vector<std::byte>(5), "truncated file"},
        {"length past end", image(ok, 8, 1u << 20), "runs past the end of the file"},
        {"huge length", image(ok, 8, ~0ull), "runs past the end of the file"},
        {"not JSON", image("{\"a\":", 0), "malformed header JSON"},
        {"not an object", image("[1,2]", 0), "header is not a JSON object"},
        {"unknown dtype", image(R"({"a":{"dtype":"F8_E9","shape":[2],"data_offsets":[0,2]}})", 2), "unknown tensor dtype \"F8_E9\""},
        {"offsets past data", image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4), "run past the end of the data"},
        {"reversed offsets", image(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8), "reversed"},
        {"shape vs bytes", image(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "need a different byte count"},
        {"overflowing shape", image(R"({"a":{"dtype":"F32","shape":[1099511627776,1099511627776],"data_offsets":[0,8]}})", 8),
         "need a different byte count"},
        {"overlap",
         image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 12),
         "overlap"},
        {"negative dim", image(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "bad shape dimension"},
        {"missing offsets", image(R"({"a":{"dtype":"F32","shape":[2]}})", 8), "missing dtype, shape or data_offsets"},
        {"extra field", image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8],"x":1}})", 8), "unexpected field \"x\""},
        {"metadata not strings", image(R"({"__metadata__":{"k":3}})", 0), "__metadata__ value is not a string"},
    };
    for (const auto& c : cases) {
        std::string e = errorOf(c.bytes);
        EXPECT_NE(e.find(c.expected), std::string::npos) << c.what << ": got \"" << e << "\"";
        EXPECT_EQ(e.rfind("w.safetensors: ", 0), 0u) << c.what << " names the file";
    }
}

TEST(SafeTensors, WrittenFilesReadBack) {
    TempFolder dir;
    std::map<std::string, TensorData> tensors;
    tensors["x"] = TensorData{DType::u8, {3}, {std::byte{1}, std::byte{2}, std::byte{3}}};
    tensors["y"] = TensorData{DType::f32, {1}, std::vector<std::byte>(4, std::byte{0x40})};
    writeSafeTensors(dir.path() / "m.safetensors", tensors);
    auto file = SafeTensorsFile::open(dir.path() / "m.safetensors");
    ASSERT_NE(file->find("x"), nullptr);
    EXPECT_EQ(std::to_integer<int>(file->find("x")->data[2]), 3);
    EXPECT_EQ(file->find("y")->byteCount, 4u);
    tensors["z"] = TensorData{DType::f32, {2}, std::vector<std::byte>(4)};
    EXPECT_THROW(writeSafeTensors(dir.path() / "bad.safetensors", tensors), ModelError);
}

void writeText(const std::filesystem::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST(WeightStoreTest, ShardedSetsFollowTheIndex) {
    TempFolder dir;
    std::map<std::string, TensorData> a, b;
    a["one.weight"] = TensorData{DType::f32, {1}, std::vector<std::byte>(4)};
    b["two.weight"] = TensorData{DType::f32, {2}, std::vector<std::byte>(8)};
    writeSafeTensors(dir.path() / "model-00001-of-00002.safetensors", a);
    writeSafeTensors(dir.path() / "model-00002-of-00002.safetensors", b);
    writeText(dir.path() / "model.safetensors.index.json",
              R"({"metadata":{},"weight_map":{"one.weight":"model-00001-of-00002.safetensors",)"
              R"("two.weight":"model-00002-of-00002.safetensors"}})");
    auto store = WeightStore::openFolder(dir.path());
    EXPECT_EQ(store.tensorCount(), 2u);
    EXPECT_EQ(store.require("two.weight").elementCount(), 2);
    EXPECT_THROW(store.require("three.weight"), FormatError);

    // An index naming a tensor its shard lacks, or a path outside the folder, is rejected.
    writeText(dir.path() / "model.safetensors.index.json",
              R"({"weight_map":{"three.weight":"model-00001-of-00002.safetensors"}})");
    EXPECT_THROW(WeightStore::openFolder(dir.path()), FormatError);
    writeText(dir.path() / "model.safetensors.index.json", R"({"weight_map":{"one.weight":"../outside.safetensors"}})");
    EXPECT_THROW(WeightStore::openFolder(dir.path()), FormatError);
    writeText(dir.path() / "model.safetensors.index.json", R"({"weight_map":{"one.weight":"missing.safetensors"}})");
    EXPECT_THROW(WeightStore::openFolder(dir.path()), ModelError);
}

TEST(WeightStoreTest, UnindexedFoldersRejectDuplicateTensors) {
    TempFolder dir;
    std::map<std::string, TensorData> a;
    a["same.weight"] = TensorData{DType::f32, {1}, std::vector<std::byte>(4)};
    writeSafeTensors(dir.path() / "a.safetensors", a);
    writeSafeTensors(dir.path() / "b.safetensors", a);
    EXPECT_THROW(WeightStore::openFolder(dir.path()), FormatError);
}

TEST(WeightStoreTest, LinearViewsCheckShapesAndQuantization) {
    TempFolder dir;
    std::map<std::string, TensorData> t;
    // 2 x 64 at 4 bits, group 32: 8 words per row, 2 groups per row.
    t["p.weight"] = TensorData{DType::u32, {2, 8}, std::vector<std::byte>(64)};
    t["p.scales"] = TensorData{DType::bf16, {2, 2}, std::vector<std::byte>(8)};
    t["p.biases"] = TensorData{DType::bf16, {2, 2}, std::vector<std::byte>(8)};
    t["i.weight"] = TensorData{DType::i32, {2, 2}, std::vector<std::byte>(16)};
    writeSafeTensors(dir.path() / "m.safetensors", t);
    auto store = WeightStore::openFolder(dir.path());
    Linear l = store.linear("p", 2, 64);
    EXPECT_EQ(l.format, WeightFormat::quantized);
    EXPECT_EQ(l.scheme, (QuantizationScheme{4, 32}));
    EXPECT_THROW(store.linear("p", 2, 64, QuantizationScheme{4, 64}), FormatError);
    EXPECT_THROW(store.linear("p", 2, 32), FormatError);
    EXPECT_THROW(store.linear("p", 3, 64), FormatError);
    EXPECT_THROW(store.linear("i", 2, 2), FormatError);
    EXPECT_THROW(store.vector("p.scales", 4), FormatError);
}

// Packed matrices keep their scales and biases in bf16 (half the bytes a product streams) only
// when that loses nothing: f16 values that are no bf16 stay exact in f32.
TEST(WeightStoreTest, PackedScalesStayCompactOnlyWhenExact) {
    TempFolder dir;
    auto halves = [](std::initializer_list<std::uint16_t> values) {
        std::vector<std::byte> bytes(values.size() * 2);
        std::memcpy(bytes.data(), std::data(values), bytes.size());
        return bytes;
    };
    std::map<std::string, TensorData> t;
    // 2 x 64 at 4 bits, group 32: two groups per row.
    for (const char* name : {"b", "f"}) t[std::string(name) + ".weight"] = TensorData{DType::u32, {2, 8}, std::vector<std::byte>(64)};
    t["b.scales"] = TensorData{DType::bf16, {2, 2}, halves({0x3f80, 0x4000, 0x3c00, 0xbf80})};
    t["b.biases"] = TensorData{DType::bf16, {2, 2}, halves({0x0000, 0x3f00, 0xc000, 0x3e80})};
    // f16 1.0, 2.0 and -0.5 are bf16 values too; 1 + 2^-10 is not.
    t["f.scales"] = TensorData{DType::f16, {2, 2}, halves({0x3c00, 0x4000, 0xb800, 0x3c01})};
    t["f.biases"] = TensorData{DType::f16, {2, 2}, halves({0x3c00, 0x3c00, 0x3c00, 0x3c00})};
    writeSafeTensors(dir.path() / "m.safetensors", t);
    auto store = WeightStore::openFolder(dir.path());

    Linear b = store.linear("b", 2, 64);
    EXPECT_TRUE(b.bf16Scales);
    EXPECT_EQ(b.storedBytes, 64u + 4 * 2 * 2);
    EXPECT_EQ(b.scaleAt(1), 2.0f);
    EXPECT_EQ(b.scaleAt(3), -1.0f);
    EXPECT_EQ(b.biasAt(1), 0.5f);
    EXPECT_EQ(b.biasAt(2), -2.0f);

    Linear f = store.linear("f", 2, 64);
    EXPECT_FALSE(f.bf16Scales);
    EXPECT_EQ(f.storedBytes, 64u + 4 * 2 * 4);
    EXPECT_EQ(f.scaleAt(2), -0.5f);
    EXPECT_EQ(f.scaleAt(3), 1.0f + 0x1p-10f);
    EXPECT_EQ(f.biasAt(0), 1.0f);
    float buffer[4];
    const float *scales, *biases;
    f.rowScales(1, buffer, scales, biases);
    EXPECT_EQ(scales[1], 1.0f + 0x1p-10f);
    b.rowScales(1, buffer, scales, biases);
    EXPECT_EQ(scales[0], 0x1p-7f);
    EXPECT_EQ(biases[1], 0.25f);
}

// Once a model is done with a packed matrix, the store gives back the mapped pages of its codes:
// every page wholly inside them leaves the resident set, the pages they share with neighbouring
// tensors stay, and the codes still read back as written. An in-memory image is its owner's
// memory: it keeps every byte, however its pages lie.
TEST(WeightStoreTest, DoneWithGivesBackOnlyTheMappedPagesOfTheCodes) {
    // 64 x 65536 at 8 bits, group 128: 4 MiB of codes after 128 KiB of scales and biases and an
    // odd-sized tensor that keeps them off page boundaries, and before another small tensor.
    const int rows = 64, cols = 65536;
    std::map<std::string, TensorData> t;
    std::vector<std::byte> codes(static_cast<std::size_t>(rows) * cols);
    std::uint32_t state = 12345;
    for (auto& b : codes) b = static_cast<std::byte>(((state = state * 1664525u + 1013904223u) >> 24) | 1u);
    t["a.pad"] = TensorData{DType::u8, {1000}, std::vector<std::byte>(1000, std::byte{7})};
    t["p.weight"] = TensorData{DType::u32, {rows, cols / 4}, codes};
    t["p.scales"] = TensorData{DType::bf16, {rows, cols / 128}, std::vector<std::byte>(rows * cols / 64, std::byte{0x3c})};
    t["p.biases"] = TensorData{DType::bf16, {rows, cols / 128}, std::vector<std::byte>(rows * cols / 64, std::byte{0xbc})};
    t["q.weight"] = TensorData{DType::f32, {3}, std::vector<std::byte>(12, std::byte{9})};
    TempFolder dir;
    writeSafeTensors(dir.path() / "m.safetensors", t);
    std::ifstream in(dir.path() / "m.safetensors", std::ios::binary);
    const std::vector<std::byte> fileBytes = [&] {
        std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::byte> bytes(chars.size());
        std::memcpy(bytes.data(), chars.data(), chars.size());
        return bytes;
    }();

    struct Case {
        const char* what;
        bool mapped;
    };
    for (const Case& c : {Case{"mapped file", true}, Case{"in-memory image", false}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::byte> image = fileBytes;
        WeightStore store = c.mapped ? WeightStore::openFolder(dir.path())
                                     : WeightStore::fromFile(SafeTensorsFile::fromBytes(image, "m.safetensors"));
        const TensorInfo& w = store.require("p.weight");
        Linear l = store.linear("p", rows, cols);
        ASSERT_EQ(l.data, w.data);
        ASSERT_EQ(std::memcmp(w.data, codes.data(), codes.size()), 0);

        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(w.data), end = begin + w.byteCount;
        if (c.mapped) {
            ASSERT_TRUE(begin % page != 0 && end % page != 0) << "the codes must share their edge pages";
        }
        const long interiorKilobytes = static_cast<long>(((end & ~(page - 1)) - ((begin + page - 1) & ~(page - 1))) / 1024);
        const long before = residentKilobytes(w.data);
        ASSERT_GE(before, static_cast<long>(w.byteCount / 1024));

        store.doneWith("p");
        const long after = residentKilobytes(w.data);
        if (c.mapped) {
            EXPECT_EQ(after, before - interiorKilobytes) << "exactly the pages wholly inside the codes leave";
        } else {
            EXPECT_GT(after, before - interiorKilobytes / 2);
        }
        EXPECT_EQ(std::memcmp(w.data, codes.data(), codes.size()), 0);
        EXPECT_EQ(std::to_integer<int>(store.require("q.weight").data[0]), 9);
        EXPECT_EQ(store.linear("p", rows, cols).scaleAt(0), l.scaleAt(0));
        if (!c.mapped) {
            EXPECT_EQ(image, fileBytes);
        }
    }
}

} // namespace
