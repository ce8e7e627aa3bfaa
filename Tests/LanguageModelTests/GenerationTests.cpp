// Sampling, logit processors, the token iterator and generate loop, array helpers, buffer cache.
#include "LanguageModel/ArrayOps.hpp"
#include "LanguageModel/BufferCache.hpp"
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/Generation.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace corvel::lm;
using corvel::lm::testing::TinyModel;

namespace {

TEST(ArrayOpsTest, ArgmaxTopKLogSumExpSoftmax) {
    std::vector<float> v = {1.0f, 5.0f, -2.0f, 5.0f, NAN, 3.0f};
    EXPECT_EQ(argmax(v), 1u);
    EXPECT_EQ(topK(v, 3), (std::vector<std::int32_t>{1, 3, 5}));
    EXPECT_EQ(topK(v, 100).size(), v.size());
    std::vector<float> w = {1000.0f, 1000.0f};
    EXPECT_NEAR(logSumExp(w), 1000.0f + std::log(2.0f), 1e-3);
    std::vector<float> ninf = {-INFINITY, -INFINITY};
    EXPECT_EQ(logSumExp(ninf), -INFINITY);
    softmaxInPlace(ninf);
    EXPECT_EQ(ninf[0], 0.0f);
    std::vector<float> s = {0.0f, std::log(3.0f), -INFINITY};
    softmaxInPlace(s);
    EXPECT_NEAR(s[0], 0.25f, 1e-6);
    EXPECT_NEAR(s[1], 0.75f, 1e-6);
    EXPECT_EQ(s[2], 0.0f);
    std::vector<float> out(3);
    const bool cond[] = {true, false, true};
    std::vector<float> a = {1, 2, 3}, b = {-1, -2, -3};
    where(cond, a, b, out);
    EXPECT_EQ(out, (std::vector<float>{1, -2, 3}));
    std::vector<std::int32_t> idx = {2, 0};
    EXPECT_EQ(take(a, idx), (std::vector<float>{3, 1}));
    std::vector<std::int32_t> badIdx = {3};
    EXPECT_THROW(take(a, badIdx), std::out_of_range);
}

TEST(LogitsViewTest, KeepOnlyBanAndMargin) {
    std::vector<float> v = {0.5f, 2.0f, 1.0f, 3.0f};
    LogitsView view(v);
    EXPECT_NEAR(view.topMargin(), 1.0f, 1e-6);
    std::vector<std::int64_t> allowed = {2, 9, -1, 1};
    view.keepOnly(allowed);
    EXPECT_EQ(v[0], -INFINITY);
    EXPECT_EQ(v[1], 2.0f);
    EXPECT_EQ(v[2], 1.0f);
    EXPECT_EQ(v[3], -INFINITY);
    view.ban(1);
    view.ban(77);
    view.add(2, 0.5f);
    EXPECT_EQ(view.argmax(), 2u);
}

std::map<std::int32_t, int> histogram(Sampler& s, std::vector<float> logits, int draws) {
    std::map<std::int32_t, int> h;
    for (int i = 0; i < draws; ++i) {
        LogitsView view(logits);
        ++h[s.sample(view)];
    }
    return h;
}

TEST(SamplerTest, FiltersCutTheTailAndSeedsReproduce) {
    // Probabilities at temperature 1: about 0.64, 0.24, 0.09, 0.03.
    std::vector<float> logits = {3.0f, 2.0f, 1.0f, 0.0f};
    Sampler greedy({0.0f, 1.0f, 0, 0.0f, 0});
    EXPECT_EQ(histogram(greedy, logits, 10), (std::map<std::int32_t, int>{{0, 10}}));

    // A temperature that is not a positive finite number has no distribution: greedy, never the
    // vocabulary's last entry (often a special token).
    for (float t : {NAN, INFINITY, -1.0f}) {
        Sampler odd({t, 1.0f, 0, 0.0f, 5});
        EXPECT_EQ(histogram(odd, logits, 10), (std::map<std::int32_t, int>{{0, 10}})) << t;
    }

    Sampler topK({1.0f, 1.0f, 2, 0.0f, 1});
    auto h = histogram(topK, logits, 2000);
    EXPECT_EQ(h.count(2) + h.count(3), 0u);
    EXPECT_NEAR(h[0] / 2000.0, 0.731, 0.04); // renormalised over the two best

    Sampler topP({1.0f, 0.7f, 0, 0.0f, 2});
    h = histogram(topP, logits, 1000);
    EXPECT_EQ(h.count(2) + h.count(3), 0u) << "0.64 < 0.7 needs the second token, nothing more";
    EXPECT_GT(h[1], 0);

    Sampler minP({1.0f, 1.0f, 0, 0.3f, 3});
    h = histogram(minP, logits, 1000);
    EXPECT_EQ(h.count(2) + h.count(3), 0u) << "0.09 < 0.3 * 0.64";

    Sampler plain({1.0f, 1.0f, 0, 0.0f, 4});
    h = histogram(plain, logits, 4000);
    EXPECT_NEAR(h[3] / 4000.0, 0.032, 0.015);

    Sampler a({0.8f, 1.0f, 0, 0.0f, 42}), b({0.8f, 1.0f, 0, 0.0f, 42});
    EXPECT_EQ(histogram(a, logits, 50), histogram(b, logits, 50));
    std::vector<float> banned = {-INFINITY, 1.0f, -INFINITY, -INFINITY};
    EXPECT_EQ(histogram(plain, banned, 20), (std::map<std::int32_t, int>{{1, 20}}));
    std::vector<float> forced = {1.0f, INFINITY, 2.0f, NAN};
    EXPECT_EQ(histogram(plain, forced, 20), (std::map<std::int32_t, int>{{1, 20}}));
    std::vector<float> nothing = {NAN, -INFINITY};
    EXPECT_EQ(histogram(plain, nothing, 3).size(), 1u);
}

TEST(RepetitionPenaltyTest, PenalisesOnlyTokensInItsContextWindow) {
    RepetitionPenaltyProcessor p(2.0f, 3);
    std::vector<std::int32_t> prompt = {0, 1, 2};
    p.prompt(prompt);
    p.didSample(3); // window is now 1, 2, 3
    std::vector<float> v = {4.0f, 4.0f, -4.0f, 1.0f, 4.0f};
    LogitsView view(v);
    p.process(view, {});
    EXPECT_EQ(v, (std::vector<float>{4.0f, 2.0f, -8.0f, 0.5f, 4.0f}));
}

class GenerationOnTinyModel : public ::testing::Test {
protected:
    GenerationOnTinyModel() : tiny_(TinyModelOptions{}), model_(tiny_.load()) {}
    TinyModel tiny_;
    std::unique_ptr<LanguageModel> model_;
    std::vector<std::int32_t> prompt_ = {10, 20, 30, 40, 50, 60, 70};
};

TEST_F(GenerationOnTinyModel, GreedyIteratorMatchesManualDecodingForAnyPrefillStep) {
    // Manual greedy decode as the yardstick.
    KVCache manual = model_->newCache();
    auto logits = model_->forward(prompt_, manual);
    std::vector<std::int32_t> expected;
    for (int i = 0; i < 6; ++i) {
        expected.push_back(static_cast<std::int32_t>(argmax(logits)));
        logits = model_->forward(std::span(&expected.back(), 1), manual);
    }
    for (int step : {1, 3, 512}) {
        GenerateParameters p;
        p.maxTokens = 6;
        p.prefillStepSize = step;
        KVCache cache = model_->newCache();
        TokenIterator it(*model_, cache, prompt_, p);
        EXPECT_EQ(cache.offset(), prompt_.size()) << "the prompt is prefilled at creation";
        std::vector<std::int32_t> got;
        while (auto t = it.next()) got.push_back(*t);
        EXPECT_EQ(got, expected) << "prefill step " << step;
        // The last token is not fed until another one is asked for.
        EXPECT_EQ(cache.offset(), prompt_.size() + 5);
    }
}

TEST_F(GenerationOnTinyModel, ProcessorsRunInOrderAndSeeEveryStep) {
    struct Recorder : LogitProcessor {
        std::vector<std::string>* log;
        std::string name;
        std::int32_t force;
        Recorder(std::vector<std::string>* l, std::string n, std::int32_t f) : log(l), name(std::move(n)), force(f) {}
        void prompt(std::span<const std::int32_t> t) override { log->push_back(name + ".prompt" + std::to_string(t.size())); }
        void process(LogitsView& logits, std::span<const std::int32_t> so) override {
            log->push_back(name + ".process" + std::to_string(so.size()));
            if (force >= 0) {
                std::vector<std::int64_t> only = {force};
                logits.keepOnly(only);
            }
        }
        void didSample(std::int32_t t) override { log->push_back(name + ".sampled" + std::to_string(t)); }
    };
    std::vector<std::string> log;
    GenerateParameters p;
    p.maxTokens = 2;
    KVCache cache = model_->newCache();
    // The outer processor forces token 7; the inner one sees the logits first.
    TokenIterator it(*model_, cache, prompt_, p,
                     {std::make_shared<Recorder>(&log, "inner", -1), std::make_shared<Recorder>(&log, "outer", 7)});
    EXPECT_EQ(it.next(), 7);
    EXPECT_EQ(it.next(), 7);
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(log, (std::vector<std::string>{"inner.prompt7", "outer.prompt7", "inner.process0", "outer.process0",
                                             "inner.sampled7", "outer.sampled7", "inner.process1", "outer.process1",
                                             "inner.sampled7", "outer.sampled7"}));
}

TEST_F(GenerationOnTinyModel, GenerateStopsAtStopIdsCallbackMaxTokensAndCancellation) {
    GenerateParameters p;
    p.maxTokens = 5;
    auto force = [](std::vector<std::int32_t> sequence) {
        auto step = std::make_shared<std::size_t>(0);
        return std::make_shared<FunctionLogitProcessor>(
            [sequence, step](LogitsView& l, std::span<const std::int32_t>) {
                std::vector<std::int64_t> only = {sequence[std::min(*step, sequence.size() - 1)]};
                ++*step;
                l.keepOnly(only);
            });
    };
    {
        KVCache cache = model_->newCache();
        TokenIterator it(*model_, cache, prompt_, p, {force({4, 5, 271, 6})});
        const std::int32_t stops[] = {271};
        std::vector<std::size_t> seen;
        auto r = generate(it, stops, [&](std::span<const std::int32_t> t) {
            seen.push_back(t.size());
            return GenerateAction::proceed;
        });
        EXPECT_EQ(r.tokens, (std::vector<std::int32_t>{4, 5}));
        EXPECT_EQ(r.stopReason, GenerationResult::StopReason::endOfSequence);
        EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
    }
    {
        KVCache cache = model_->newCache();
        TokenIterator it(*model_, cache, prompt_, p, {force({4})});
        auto r = generate(it, {}, [](std::span<const std::int32_t> t) {
            return t.size() == 3 ? GenerateAction::stop : GenerateAction::proceed;
        });
        EXPECT_EQ(r.tokens.size(), 3u);
        EXPECT_EQ(r.stopReason, GenerationResult::StopReason::callback);
    }
    {
        KVCache cache = model_->newCache();
        TokenIterator it(*model_, cache, prompt_, p);
        auto r = generate(it, {}, nullptr);
        EXPECT_EQ(r.tokens.size(), 5u);
        EXPECT_EQ(r.stopReason, GenerationResult::StopReason::maxTokens);
    }
    {
        KVCache cache = model_->newCache();
        TokenIterator it(*model_, cache, prompt_, p);
        int checks = 0;
        auto r = generate(it, {}, nullptr, [&] { return ++checks > 2; });
        EXPECT_EQ(r.tokens.size(), 2u);
        EXPECT_EQ(r.stopReason, GenerationResult::StopReason::cancelled);
    }
}

TEST_F(GenerationOnTinyModel, SeededSamplingIsReproducibleAndEmptyPromptsFail) {
    GenerateParameters p;
    p.maxTokens = 8;
    p.temperature = 1.0f;
    p.seed = 99;
    p.repetitionPenalty = 1.3f;
    auto run = [&] {
        KVCache cache = model_->newCache();
        TokenIterator it(*model_, cache, prompt_, p);
        return generate(it, {}, nullptr).tokens;
    };
    EXPECT_EQ(run(), run());
    KVCache cache = model_->newCache();
    EXPECT_THROW(TokenIterator(*model_, cache, std::span<const std::int32_t>(), p), ModelError);
}

TEST(BufferCacheTest, KeepsIdleBuffersWithinItsLimit) {
    BufferCache cache(1000 * sizeof(float));
    EXPECT_EQ(cache.limit(), 1000 * sizeof(float));
    {
        ScratchBuffer a(cache, 600), b(cache, 300);
        a[0] = 1.0f;
        EXPECT_EQ(cache.cachedBytes(), 0u);
    }
    EXPECT_EQ(cache.cachedBytes(), 900 * sizeof(float));
    auto reused = cache.acquire(250); // best fit: the 300-float buffer
    EXPECT_GE(reused.capacity(), 300u);
    EXPECT_LT(reused.capacity(), 600u);
    EXPECT_EQ(reused.size(), 250u);
    cache.release(std::move(reused));
    cache.setLimit(400 * sizeof(float));
    EXPECT_LE(cache.cachedBytes(), 400 * sizeof(float));
    cache.release(std::vector<float>(5000)); // larger than the limit: dropped
    EXPECT_LE(cache.cachedBytes(), 400 * sizeof(float));
    cache.clear();
    EXPECT_EQ(cache.cachedBytes(), 0u);
    EXPECT_EQ(BufferCache::shared().limit(), BufferCache::kDefaultLimitBytes);
}

} // namespace
