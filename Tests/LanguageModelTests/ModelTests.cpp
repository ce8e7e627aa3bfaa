// Tiny random models of every architecture: cache consistency (incremental decode, prefill steps,
// trim and re-feed), quantized variants, loader errors, and agreement with the numpy oracle.
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/Kernels.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/SafeTensors.hpp"
#include "TinyModel.hpp"

#include "RunProgram.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <unistd.h>

using namespace corvel::lm;
using corvel::lm::testing::TinyModel;
using corvel::lm::testing::residentKilobytes;

namespace {

// Long enough to cross the sliding window (4) several times.
const std::vector<std::int32_t> kPrompt = {5, 17, 200, 33, 90, 271, 12, 150, 8, 64, 99, 3, 250, 41};

float maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float m = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

std::vector<float> rowOf(const std::vector<float>& all, std::size_t row, std::size_t width) {
    return {all.begin() + static_cast<std::ptrdiff_t>(row * width), all.begin() + static_cast<std::ptrdiff_t>((row + 1) * width)};
}

struct Variant {
    const char* type;
    std::optional<QuantizationScheme> quantization;
};

std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
    std::string s = info.param.type;
    if (info.param.quantization) s += "_q" + std::to_string(info.param.quantization->bits) + "g" +
                                       std::to_string(info.param.quantization->groupSize);
    return s;
}

// Cache and structure checks hold to float precision: their batches multiply in float (the
// integer batch products are checked against their rounding in KernelsTests, and against these
// float batches below).
struct FloatBatches {
    FloatBatches() { setBatchArithmetic(BatchArithmetic::exactFloat); }
    ~FloatBatches() { setBatchArithmetic(BatchArithmetic::integer); }
    FloatBatches(const FloatBatches&) = delete;
    FloatBatches& operator=(const FloatBatches&) = delete;
};

class TinyArchitecture : public ::testing::TestWithParam<Variant> {
protected:
    FloatBatches floatBatches_;
    void SetUp() override {
        TinyModelOptions options;
        options.modelType = GetParam().type;
        options.quantization = GetParam().quantization;
        tiny_ = std::make_unique<TinyModel>(options);
        model_ = tiny_->load();
    }
    std::unique_ptr<TinyModel> tiny_;
    std::unique_ptr<LanguageModel> model_;
};

TEST_P(TinyArchitecture, IncrementalDecodeEqualsFullRecompute) {
    const std::size_t V = model_->vocabularySize();
    KVCache full = model_->newCache();
    auto all = model_->forwardAll(kPrompt, full);
    ASSERT_EQ(all.size(), kPrompt.size() * V);
    EXPECT_EQ(full.offset(), kPrompt.size());

    KVCache stepwise = model_->newCache();
    float worst = 0;
    for (std::size_t i = 0; i < kPrompt.size(); ++i) {
        auto logits = model_->forward(std::span(kPrompt).subspan(i, 1), stepwise);
        worst = std::max(worst, maxDiff(logits, rowOf(all, i, V)));
    }
    EXPECT_LT(worst, 1e-4f);

    // Logits must depend on the context, or the comparison above proves nothing.
    EXPECT_GT(maxDiff(rowOf(all, 2, V), rowOf(all, 9, V)), 1e-2f);
}

TEST_P(TinyArchitecture, PrefillInStepsOfThreeEqualsOneStep) {
    KVCache one = model_->newCache();
    auto expected = model_->forward(kPrompt, one);
    KVCache steps = model_->newCache();
    std::vector<float> logits;
    for (std::size_t i = 0; i < kPrompt.size(); i += 3)
        logits = model_->forward(std::span(kPrompt).subspan(i, std::min<std::size_t>(3, kPrompt.size() - i)), steps);
    EXPECT_LT(maxDiff(logits, expected), 1e-4f);
    EXPECT_EQ(steps.offset(), one.offset());
}

TEST_P(TinyArchitecture, TrimThenRefeedEqualsAFreshCache) {
    // Trim back across the window and the shared layers, then continue differently.
    const std::vector<std::int32_t> tail = {77, 78, 79, 80, 81};
    std::vector<std::int32_t> reference(kPrompt.begin(), kPrompt.begin() + 6);
    reference.insert(reference.end(), tail.begin(), tail.end());
    KVCache fresh = model_->newCache();
    auto expected = model_->forward(reference, fresh);

    KVCache reused = model_->newCache();
    model_->forward(kPrompt, reused);
    EXPECT_EQ(reused.trim(kPrompt.size() - 6), kPrompt.size() - 6);
    EXPECT_EQ(reused.offset(), 6u);
    for (std::size_t l = 0; l < reused.layerCount(); ++l) EXPECT_EQ(reused.layerOffset(l), 6u) << "layer " << l;
    auto logits = model_->forward(tail, reused);
    EXPECT_LT(maxDiff(logits, expected), 1e-4f);

    // Trimming more than is held empties the cache without failing.
    EXPECT_EQ(reused.trim(1000), 11u);
    EXPECT_EQ(reused.offset(), 0u);
}

TEST_P(TinyArchitecture, IntegerBatchesStayCloseToFloatBatches) {
    if (!GetParam().quantization) GTEST_SKIP() << "plain weights always multiply in float";
    // A short batch (second rounding pass: about 15 bits per activation) and a long one (8 bits).
    // Random weights amplify every rounding from layer to layer: 8-bit activations move these
    // logits by up to ~10 % of the largest one (trained models move far less, see
    // TrainedModelsTests), the precise pass by ~1/128 of that. The kernels themselves are held
    // to their rounding exactly in KernelsTests; this bounds what the model makes of it.
    std::vector<std::int32_t> longPrompt;
    for (int i = 0; i < 40; ++i) longPrompt.push_back((kPrompt[i % kPrompt.size()] + i) % model_->vocabularySize());
    for (const auto& prompt : {kPrompt, longPrompt}) {
        KVCache exactCache = model_->newCache();
        auto exact = model_->forwardAll(prompt, exactCache);
        setBatchArithmetic(BatchArithmetic::integer);
        KVCache cache = model_->newCache();
        auto logits = model_->forwardAll(prompt, cache);
        setBatchArithmetic(BatchArithmetic::exactFloat);
        float scale = 0;
        for (float v : exact) scale = std::max(scale, std::fabs(v));
        const bool precise = prompt.size() <= kPreciseBatchTokens;
        const float diff = maxDiff(logits, exact);
        EXPECT_LT(diff, (precise ? 1e-3f : 0.15f) * scale) << prompt.size() << " tokens";
        std::printf("[ %s ] %zu tokens: largest logit difference %.2e of a largest logit %.2f\n",
                    variantName({GetParam(), 0}).c_str(), prompt.size(), diff, scale);
    }
}

TEST_P(TinyArchitecture, RejectsTokensOutsideTheVocabularyWithoutTouchingTheCache) {
    KVCache cache = model_->newCache();
    model_->forward(std::vector<std::int32_t>{1, 2}, cache);
    std::vector<std::int32_t> bad = {3, model_->vocabularySize()};
    EXPECT_THROW(model_->forward(bad, cache), ModelError);
    std::vector<std::int32_t> negative = {-1};
    EXPECT_THROW(model_->forward(negative, cache), ModelError);
    EXPECT_EQ(cache.offset(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    All, TinyArchitecture,
    ::testing::Values(Variant{"llama", std::nullopt}, Variant{"qwen3", std::nullopt}, Variant{"gemma3_text", std::nullopt},
                      Variant{"gemma4_text", std::nullopt}, Variant{"llama", QuantizationScheme{4, 32}},
                      Variant{"qwen3", QuantizationScheme{8, 64}}, Variant{"gemma3_text", QuantizationScheme{6, 32}},
                      Variant{"gemma4_text", QuantizationScheme{4, 64}}),
    variantName);

TEST(TinyModelStructure, Gemma4SharedLayersReportTheirSourceOffset) {
    TinyModelOptions options;
    options.modelType = "gemma4_text";
    options.numLayers = 6;
    TinyModel tiny(options);
    auto model = tiny.load();
    KVCache cache = model->newCache();
    ASSERT_EQ(cache.layerCount(), 6u);
    // Layers alternate sliding/full; the last two reuse the last earlier layer of their kind.
    EXPECT_EQ(cache.sourceOf(4), 2);
    EXPECT_EQ(cache.sourceOf(5), 3);
    EXPECT_EQ(cache.sourceOf(3), 3);
    model->forward(std::vector<std::int32_t>{1, 2, 3}, cache);
    EXPECT_EQ(cache.layerOffset(5), 3u);
    cache.trim(2);
    EXPECT_EQ(cache.layerOffset(4), 1u);
    EXPECT_EQ(cache.layerOffset(5), 1u);
}

TEST(TinyModelStructure, QuantizedModelsStayCloseToTheirBf16Originals) {
    // Same seed, so the same underlying random weights before packing.
    TinyModelOptions options;
    auto base = TinyModel(options).load();
    KVCache c0 = base->newCache();
    auto reference = base->forward(kPrompt, c0);
    double scale = 0;
    for (float v : reference) scale = std::max<double>(scale, std::fabs(v));
    for (auto q : {QuantizationScheme{8, 32}, QuantizationScheme{4, 64}}) {
        options.quantization = q;
        auto model = TinyModel(options).load();
        KVCache c = model->newCache();
        auto logits = model->forward(kPrompt, c);
        double mean = 0;
        for (std::size_t i = 0; i < logits.size(); ++i) mean += std::fabs(logits[i] - reference[i]);
        mean /= static_cast<double>(logits.size());
        EXPECT_LT(mean, (q.bits == 8 ? 0.01 : 0.1) * scale) << q.bits << " bits";
        EXPECT_GT(mean, 0.0) << "quantization left the weights untouched";
    }
}

// ---- Loader errors ------------------------------------------------------------------------------

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

std::string loadError(const std::filesystem::path& folder) {
    try {
        loadModel(folder);
    } catch (const ModelError& e) {
        return e.what();
    }
    return "";
}

TEST(ModelLoader, ReportsWhatIsWrongWithAFolder) {
    TinyModelOptions options;
    options.modelType = "qwen3";
    TinyModel tiny(options);
    const auto config = tiny.folder() / "config.json";
    const std::string original = readFile(config);
    auto replaceInConfig = [&](const std::string& from, const std::string& to) {
        std::string s = original;
        auto at = s.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
        writeFile(config, s);
    };

    struct Case {
        std::string from, to, expected;
    };
    const Case cases[] = {
        {"\"model_type\":\"qwen3\"", "\"model_type\":\"mamba\"", "unsupported model_type \"mamba\""},
        {"\"hidden_size\":64", "\"hidden_size\":96", "has shape"},
        {"\"intermediate_size\":128", "\"intermediate_size\":100", "mlp.gate_proj.weight has shape"},
        {"\"num_hidden_layers\":4", "\"num_hidden_layers\":5", "missing tensor model.layers.4."},
        {"\"model_type\":\"qwen3\"", "\"model_type\":7", "model_type is not a string"},
        {"\"vocab_size\":272", "\"vocab_size\":-3", "vocab_size must be an integer"},
    };
    for (const auto& c : cases) {
        replaceInConfig(c.from, c.to);
        EXPECT_NE(loadError(tiny.folder()).find(c.expected), std::string::npos)
            << c.to << " gave: " << loadError(tiny.folder());
    }
    writeFile(config, "{not json");
    EXPECT_NE(loadError(tiny.folder()).find("config.json: malformed JSON"), std::string::npos);
    writeFile(config, original);
    EXPECT_EQ(loadError(tiny.folder()), "");

    std::filesystem::remove(config);
    EXPECT_EQ(loadError(tiny.folder()), "config.json is missing from the model folder");
    EXPECT_EQ(loadError(tiny.folder() / "nothing-here"), "model folder not found");
}

TEST(ModelLoader, TruncatedWeightsAreAnErrorNotACrash) {
    TinyModel tiny(TinyModelOptions{});
    const auto weights = tiny.folder() / "model.safetensors";
    const std::string bytes = readFile(weights);
    for (std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{200}, bytes.size() / 2, bytes.size() - 1}) {
        writeFile(weights, bytes.substr(0, keep));
        EXPECT_THROW(loadModel(tiny.folder()), FormatError) << "kept " << keep << " bytes";
    }
}

// ---- The numpy oracle ----------------------------------------------------------------------------

std::vector<float> oracleLogits(const std::filesystem::path& folder, const std::vector<std::int32_t>& ids) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(VELMARIN_SOURCE_DIR) + "/Tests/LanguageModelTests/oracle/reference_forward.py",
                                  folder.string()};
    for (auto id : ids) argv.push_back(std::to_string(id));
    auto out = corvel::testsupport::runProgram(argv);
    if (!out) return {};
    std::vector<float> values;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) values.push_back(std::strtof(line.c_str(), nullptr));
    return values;
}

class OracleAgreement : public ::testing::TestWithParam<Variant> {};

TEST_P(OracleAgreement, LastPositionLogitsMatchTheNumpyReference) {
    FloatBatches floatBatches;
    TinyModelOptions options;
    options.modelType = GetParam().type;
    options.quantization = GetParam().quantization;
    TinyModel tiny(options);
    auto model = tiny.load();
    KVCache cache = model->newCache();
    auto logits = model->forward(kPrompt, cache);
    auto expected = oracleLogits(tiny.folder(), kPrompt);
    ASSERT_EQ(expected.size(), logits.size()) << "the oracle script failed (needs /usr/bin/python3 with numpy)";
    EXPECT_LT(maxDiff(logits, expected), 1e-4f);
}

TEST(OracleAgreementUntied, SeparateOutputHeadMatchesTheNumpyReference) {
    FloatBatches floatBatches;
    TinyModelOptions options;
    options.modelType = "qwen3";
    options.tieEmbeddings = false;
    options.quantization = QuantizationScheme{8, 32};
    TinyModel tiny(options);
    auto model = tiny.load();
    KVCache cache = model->newCache();
    auto logits = model->forward(kPrompt, cache);
    auto expected = oracleLogits(tiny.folder(), kPrompt);
    ASSERT_EQ(expected.size(), logits.size());
    EXPECT_LT(maxDiff(logits, expected), 1e-4f);
}

TEST(ModelLoader, ShardedFolderGivesTheSameModel) {
    TinyModel tiny(TinyModelOptions{});
    auto single = tiny.load();
    KVCache c1 = single->newCache();
    auto expected = single->forward(kPrompt, c1);

    // Split the one file into two shards with an index, as large repositories ship them.
    corvel::lm::testing::TempFolder sharded;
    auto file = SafeTensorsFile::open(tiny.folder() / "model.safetensors");
    std::map<std::string, TensorData> first, second;
    std::string index = R"({"metadata":{},"weight_map":{)";
    bool firstEntry = true;
    for (const auto& [name, t] : file->tensors()) {
        bool toFirst = name.find("layers.1.") == std::string::npos && name.find("layers.3.") == std::string::npos;
        (toFirst ? first : second)[name] = TensorData{t.dtype, t.shape, std::vector<std::byte>(t.data, t.data + t.byteCount)};
        index += std::string(firstEntry ? "" : ",") + "\"" + name + "\":\"" +
                 (toFirst ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors") + "\"";
        firstEntry = false;
    }
    index += "}}";
    ASSERT_FALSE(second.empty());
    writeSafeTensors(sharded.path() / "model-00001-of-00002.safetensors", first);
    writeSafeTensors(sharded.path() / "model-00002-of-00002.safetensors", second);
    writeFile(sharded.path() / "model.safetensors.index.json", index);
    std::filesystem::copy_file(tiny.folder() / "config.json", sharded.path() / "config.json");
    auto model = loadModel(sharded.path());
    KVCache c2 = model->newCache();
    EXPECT_EQ(model->forward(kPrompt, c2), expected);
}

// Where packed matrices are tiled, the model reads their codes from the tiles alone and gives the
// weights file's pages of them back: after loading and a forward pass the file's mapping holds no
// page wholly inside any packed codes. Its logits are those of the same model over an in-memory
// copy of the file, which nothing gives back and which keeps every byte.
TEST(ModelLoader, TiledMatricesLeaveNoCodesResidentInTheMappedFile) {
    if (!prefersRowTiles()) GTEST_SKIP() << "this CPU's kernels read packed matrices untiled";
    TinyModelOptions options;
    options.modelType = "qwen3";
    options.hiddenSize = 256;
    options.headDim = 64;
    options.intermediateSize = 1024;
    options.quantization = QuantizationScheme{4, 64};
    TinyModel tiny(options);
    const auto path = tiny.folder() / "model.safetensors";
    std::vector<std::byte> image;
    long fileKilobytes = 0, codeKilobytes = 0;
    {
        // Read through a mapping of its own, gone before the model maps the file.
        auto file = SafeTensorsFile::open(path);
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (const auto& [name, t] : file->tensors()) {
            if (t.dtype != DType::u32) continue;
            const auto begin = reinterpret_cast<std::uintptr_t>(t.data), end = begin + t.byteCount;
            const std::uintptr_t first = (begin + page - 1) & ~(page - 1), last = end & ~(page - 1);
            if (first < last) codeKilobytes += static_cast<long>((last - first) / 1024);
        }
        fileKilobytes = static_cast<long>((std::filesystem::file_size(path) + page - 1) / page * page / 1024);
        std::ifstream in(path, std::ios::binary);
        image.resize(std::filesystem::file_size(path));
        in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    ASSERT_GT(codeKilobytes, fileKilobytes * 3 / 4) << "the packed codes should be most of the file";

    auto model = tiny.load();
    KVCache cache = model->newCache();
    const auto logits = model->forward(kPrompt, cache);
    const long resident = residentKilobytes(path);
    ASSERT_GE(resident, 0) << "the model keeps its weights file mapped";
    EXPECT_LE(resident, fileKilobytes - codeKilobytes);

    const std::vector<std::byte> original = image;
    LoadOptions load;
    load.threadCount = 4;
    auto fromImage = buildModel(ModelConfig::load(tiny.folder() / "config.json"),
                                std::make_shared<WeightStore>(WeightStore::fromFile(
                                    SafeTensorsFile::fromBytes(image, "model.safetensors"))),
                                load);
    KVCache imageCache = fromImage->newCache();
    EXPECT_EQ(fromImage->forward(kPrompt, imageCache), logits);
    EXPECT_TRUE(image == original);
}

INSTANTIATE_TEST_SUITE_P(All, OracleAgreement,
                         ::testing::Values(Variant{"llama", std::nullopt}, Variant{"qwen3", std::nullopt},
                                           Variant{"gemma3_text", std::nullopt}, Variant{"gemma4_text", std::nullopt},
                                           Variant{"gemma4_text", QuantizationScheme{6, 32}},
                                           Variant{"llama", QuantizationScheme{4, 64}}),
                         variantName);

} // namespace
