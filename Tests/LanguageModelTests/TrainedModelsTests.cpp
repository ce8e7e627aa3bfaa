// The two small trained models against logits and greedy continuations recorded by an independent
// implementation (expected.json next to the weights).
#include "LanguageModel/Generation.hpp"
#include "LanguageModel/KVCache.hpp"
#include "LanguageModel/Kernels.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/Quantization.hpp"
#include "LanguageModel/ArrayOps.hpp"
#include "LanguageModel/QuantizationConverter.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace corvel::lm;

namespace {

struct ExpectedCase {
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> generated;
    std::vector<double> margins;
    std::vector<std::pair<int, double>> top10;
};

struct Expected {
    std::vector<ExpectedCase> cases;
    std::vector<double> case0Logits;
};

fs::path modelFolder(const std::string& name) { return fs::path(VELMARIN_SHARED_DIR) / "models" / name; }

Expected readExpected(const fs::path& folder) {
    simdjson::dom::parser parser;
    simdjson::padded_string json;
    if (simdjson::padded_string::load((folder / "expected.json").string()).get(json)) throw std::runtime_error("no expected.json");
    simdjson::dom::element root = parser.parse(json);
    Expected e;
    for (auto c : root["cases"].get_array()) {
        ExpectedCase ec;
        for (auto v : c["ids"].get_array()) ec.ids.push_back(static_cast<std::int32_t>(v.get_int64()));
        for (auto v : c["generated_ids"].get_array()) ec.generated.push_back(static_cast<std::int32_t>(v.get_int64()));
        for (auto v : c["margins"].get_array()) ec.margins.push_back(v.get_double());
        for (auto v : c["first_step_top10"].get_array()) {
            auto pair = v.get_array();
            ec.top10.emplace_back(static_cast<int>(pair.at(0).get_int64()), pair.at(1).get_double());
        }
        e.cases.push_back(std::move(ec));
    }
    for (auto v : root["case0_logits"].get_array()) e.case0Logits.push_back(v.get_double());
    return e;
}

// Tokens of the recorded continuation that a different summation order cannot flip: up to the
// first step whose margin is below 0.05.
std::size_t reliablePrefix(const ExpectedCase& c) {
    std::size_t n = 0;
    while (n < c.generated.size() && n < c.margins.size() && c.margins[n] >= 0.05) ++n;
    return n;
}

std::vector<std::int32_t> greedy(LanguageModel& model, const std::vector<std::int32_t>& prompt, std::size_t count,
                                 int prefillStep) {
    KVCache cache = model.newCache();
    std::vector<float> logits;
    for (std::size_t i = 0; i < prompt.size(); i += prefillStep) {
        std::size_t len = std::min<std::size_t>(prefillStep, prompt.size() - i);
        logits = model.forward(std::span(prompt).subspan(i, len), cache);
    }
    std::vector<std::int32_t> out;
    for (std::size_t s = 0; s < count; ++s) {
        std::int32_t next = static_cast<std::int32_t>(argmax(logits));
        out.push_back(next);
        logits = model.forward(std::span(&next, 1), cache);
    }
    return out;
}

class TrainedModel : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        folder_ = modelFolder(GetParam());
        ASSERT_TRUE(fs::exists(folder_ / "config.json"))
            << "trained model folder " << folder_ << " is missing; VELMARIN_SHARED_DIR must point at the shared folder";
        model_ = loadModel(folder_);
        expected_ = readExpected(folder_);
    }
    fs::path folder_;
    std::unique_ptr<LanguageModel> model_;
    Expected expected_;
};

TEST_P(TrainedModel, FirstStepLogitsMatchTheRecordedOnes) {
    KVCache cache = model_->newCache();
    auto logits = model_->forward(expected_.cases[0].ids, cache);
    ASSERT_EQ(logits.size(), expected_.case0Logits.size());
    double worst = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) worst = std::max(worst, std::fabs(logits[i] - expected_.case0Logits[i]));
    EXPECT_LT(worst, 2e-3) << "largest logit difference " << worst;
    for (const auto& c : expected_.cases) {
        KVCache fresh = model_->newCache();
        auto l = model_->forward(c.ids, fresh);
        for (const auto& [id, value] : c.top10) EXPECT_NEAR(l[id], value, 2e-3) << "token " << id;
        EXPECT_EQ(static_cast<int>(argmax(l)), c.top10.front().first);
    }
}

TEST_P(TrainedModel, GreedyContinuationIsReproducedWithEveryPrefillStep) {
    for (const auto& c : expected_.cases) {
        std::size_t n = reliablePrefix(c);
        std::vector<std::int32_t> want(c.generated.begin(), c.generated.begin() + n);
        EXPECT_EQ(greedy(*model_, c.ids, n, 1 << 20), want);
        EXPECT_EQ(greedy(*model_, c.ids, n, 1), want) << "token by token";
        EXPECT_EQ(greedy(*model_, c.ids, n, 3), want) << "prefill in steps of 3";
    }
}

TEST_P(TrainedModel, TokenIteratorReproducesTheContinuation) {
    for (const auto& c : expected_.cases) {
        std::size_t n = reliablePrefix(c);
        if (n == 0) continue;
        for (int step : {1, 3, 512}) {
            GenerateParameters p;
            p.maxTokens = static_cast<int>(n);
            p.prefillStepSize = step;
            KVCache cache = model_->newCache();
            TokenIterator it(*model_, cache, c.ids, p);
            auto result = generate(it, {}, nullptr);
            EXPECT_EQ(result.tokens, std::vector<std::int32_t>(c.generated.begin(), c.generated.begin() + n))
                << "prefill step " << step;
        }
    }
}

// On every SIMD path this CPU has: each tiles the packed matrices for its own integer products
// when the model is loaded, so the path is chosen before loading.
TEST_P(TrainedModel, OwnQuantizerKeepsTheBestFirstToken) {
    const KernelPath before = activeKernelPath();
    for (int bits : {8, 4}) {
        corvel::lm::testing::TempFolder dir;
        quantizeModelFolder(folder_, dir.path(), QuantizationScheme{bits, 64});
        for (KernelPath path : {KernelPath::avx2, KernelPath::avx512, KernelPath::avx512vnni}) {
            if (!isAvailable(path)) continue;
            setActiveKernelPath(path);
            auto model = loadModel(dir.path());
            const std::string where = std::to_string(bits) + "-bit on " + std::string(toString(path));
            int sameTop1 = 0;
            for (const auto& c : expected_.cases) {
                KVCache cache = model->newCache();
                auto logits = model->forward(c.ids, cache);
                bool same = static_cast<int>(argmax(logits)) == c.top10.front().first;
                sameTop1 += same;
                if (bits == 8) {
                    EXPECT_TRUE(same) << where << " changed the first token of a prompt of " << c.ids.size() << " tokens";
                }
            }
            KVCache cache = model->newCache();
            auto logits = model->forward(expected_.cases[0].ids, cache);
            double mean = 0;
            for (std::size_t i = 0; i < logits.size(); ++i) mean += std::fabs(logits[i] - expected_.case0Logits[i]);
            mean /= static_cast<double>(logits.size());
            std::printf("[ %s ] %s, group 64: mean |logit error| %.4f on case 0, first token kept on %d of %zu prompts\n",
                        GetParam().c_str(), where.c_str(), mean, sameTop1, expected_.cases.size());
            EXPECT_LT(mean, bits == 8 ? 0.05 : 1.0) << where;
        }
    }
    setActiveKernelPath(before);
}

INSTANTIATE_TEST_SUITE_P(Shared, TrainedModel, ::testing::Values("tiny-llama", "tiny-qwen3"));

} // namespace
