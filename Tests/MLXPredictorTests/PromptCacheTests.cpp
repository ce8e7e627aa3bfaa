#include "MLXPredictor/PromptCache.hpp"

#include "TinyModelFixture.hpp"

#include "LanguageModel/TestModelWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <unistd.h>

using namespace corvel;

namespace {

constexpr const char* modelA = "org/tiny-a";

std::vector<int32_t> run(int32_t first, size_t count) {
    std::vector<int32_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int32_t>((first + static_cast<int32_t>(i) * 7) % 250);
    return out;
}

std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PromptCacheTest : public ::testing::Test {
  protected:
    const std::shared_ptr<lm::LanguageModel>& shared() { return corvel::testing::tinyModel().model; }
    lm::LanguageModel& model() { return *shared(); }

    // What the caller does with a prepared cache: evaluate the rest of the prompt into it.
    std::vector<float> evaluate(const PromptCache::Prepared& prepared) {
        return model().forward(prepared.toEvaluate, *prepared.cache);
    }

    std::vector<std::string> lines;
    PromptCache cache{[this](std::string_view line) { lines.emplace_back(line); }};
};

} // namespace

TEST_F(PromptCacheTest, FirstPromptOtherModelAndInvalidationRebuild) {
    const auto prompt = run(3, 12);
    auto first = cache.prepare(prompt, modelA, 8, shared());
    EXPECT_EQ(first.toEvaluate, prompt);
    EXPECT_EQ(first.cache->offset(), 0u);
    evaluate(first);
    EXPECT_EQ(lines, (std::vector<std::string>{"CACHE: rebuilt (no cache)\n"}));
    EXPECT_EQ(cache.tokens(), prompt);
    EXPECT_EQ(cache.modelId(), modelA);

    lines.clear();
    auto other = cache.prepare(prompt, "org/tiny-b", 8, shared());
    EXPECT_EQ(other.toEvaluate, prompt);
    EXPECT_NE(other.cache, first.cache);
    EXPECT_EQ(lines, (std::vector<std::string>{"CACHE: rebuilt (no cache)\n"}));

    cache.invalidate();
    EXPECT_TRUE(cache.tokens().empty());
    EXPECT_FALSE(cache.modelId());
    lines.clear();
    EXPECT_EQ(cache.prepare(prompt, "org/tiny-b", 8, shared()).toEvaluate, prompt);
    EXPECT_EQ(lines, (std::vector<std::string>{"CACHE: rebuilt (no cache)\n"}));
}

// The id alone does not say which model filled the cache: a reload, or a model handed out just
// before a change, may run under an id whose cache another model object filled.
TEST_F(PromptCacheTest, OnlyTheModelThatFilledTheCacheReusesIt) {
    const auto folder = std::filesystem::temp_directory_path() / ("velmarin-promptcache-" + std::to_string(::getpid()));
    lm::TinyModelOptions spec;
    spec.numLayers = 3;
    spec.numKvHeads = 4;
    lm::writeTinyModel(folder, spec);
    std::shared_ptr<lm::LanguageModel> other = lm::loadModel(folder, lm::LoadOptions{1});
    std::filesystem::remove_all(folder);

    const auto prompt = run(4, 24);
    evaluate(cache.prepare(prompt, modelA, 8, shared()));
    lines.clear();
    auto reused = cache.prepare(prompt, modelA, 8, other);
    EXPECT_EQ(reused.toEvaluate, prompt);
    EXPECT_EQ(reused.cache->layerCount(), 3u);
    EXPECT_EQ(lines, (std::vector<std::string>{"CACHE: rebuilt (no cache)\n"}));
    other->forward(reused.toEvaluate, *reused.cache);

    // A model that is gone matches no later one.
    other.reset();
    lines.clear();
    EXPECT_EQ(cache.prepare(prompt, modelA, 8, shared()).toEvaluate, prompt);
    EXPECT_EQ(lines, (std::vector<std::string>{"CACHE: rebuilt (no cache)\n"}));
}

TEST_F(PromptCacheTest, IdenticalPromptReusesAllButItsLastToken) {
    const auto prompt = run(5, 20);
    auto fresh = cache.prepare(prompt, modelA, 8, shared());
    const auto freshLogits = evaluate(fresh);
    lines.clear();

    auto again = cache.prepare(prompt, modelA, 8, shared());
    EXPECT_EQ(again.cache, fresh.cache);
    EXPECT_EQ(again.cache->offset(), prompt.size() - 1);
    EXPECT_EQ(again.toEvaluate, std::vector<int32_t>{prompt.back()});
    EXPECT_TRUE(lines.empty());

    // The trimmed cache must give the model the same view as a fresh evaluation.
    const auto reusedLogits = evaluate(again);
    ASSERT_EQ(reusedLogits.size(), freshLogits.size());
    for (size_t i = 0; i < freshLogits.size(); ++i)
        ASSERT_NEAR(reusedLogits[i], freshLogits[i], 1e-3f) << i;
}

TEST_F(PromptCacheTest, ExtensionTrimsGeneratedTokensAndEvaluatesOnlyTheRest) {
    const auto prompt = run(1, 16);
    auto first = cache.prepare(prompt, modelA, 8, shared());
    evaluate(first);
    // A generation feeds its own tokens into the same cache.
    const auto generated = run(100, 5);
    model().forward(generated, *first.cache);
    ASSERT_EQ(first.cache->offset(), prompt.size() + generated.size());

    // The user typed on: the new prompt agrees with the old one only up to the old prompt's end.
    const auto typed = run(200, 3);
    const auto next = concat(prompt, typed);
    lines.clear();
    auto prepared = cache.prepare(next, modelA, 8, shared());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(prepared.cache->offset(), prompt.size());
    EXPECT_EQ(prepared.toEvaluate, typed);
    EXPECT_EQ(cache.tokens(), next);

    const auto reused = evaluate(prepared);
    lm::KVCache scratch = model().newCache();
    const auto expected = model().forward(next, scratch);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(reused[i], expected[i], 1e-3f) << i;
}

TEST_F(PromptCacheTest, ReuseFloorDependsOnTheStyle) {
    EXPECT_EQ(cacheReuseFloor(PromptStyle::rawContinuation), 8u);
    EXPECT_EQ(cacheReuseFloor(PromptStyle::chat), 32u);
    EXPECT_EQ(cacheReuseFloor(PromptStyle::assistantPrefill), 32u);

    struct Case {
        PromptStyle style;
        size_t sharedRun;
        bool reused;
    };
    const Case cases[] = {
        {PromptStyle::chat, 31, false},
        {PromptStyle::chat, 32, true},
        {PromptStyle::rawContinuation, 8, true},
        {PromptStyle::rawContinuation, 7, false},
    };
    for (const auto& c : cases) {
        PromptCache local{[this](std::string_view line) { lines.emplace_back(line); }};
        const auto head = run(11, c.sharedRun);
        const auto old = concat(head, run(40, 4));
        local.prepare(old, modelA, 0, shared());
        model().forward(old, *local.cache());
        lines.clear();

        const auto fresh = concat(head, run(90, 4));
        auto prepared = local.prepare(fresh, modelA, cacheReuseFloor(c.style), shared());
        if (c.reused) {
            EXPECT_TRUE(lines.empty()) << c.sharedRun;
            EXPECT_EQ(prepared.toEvaluate.size(), 4u);
            EXPECT_EQ(prepared.cache->offset(), c.sharedRun);
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "CACHE: rebuilt (shared=" + std::to_string(c.sharedRun) + ")\n"}));
            EXPECT_EQ(prepared.toEvaluate, fresh);
            EXPECT_EQ(prepared.cache->offset(), 0u);
        }
    }
}

TEST_F(PromptCacheTest, EmptyPromptLeavesTheStoredCacheAlone) {
    const auto prompt = run(2, 10);
    auto first = cache.prepare(prompt, modelA, 8, shared());
    evaluate(first);
    lines.clear();

    auto empty = cache.prepare({}, modelA, 8, shared());
    EXPECT_TRUE(empty.toEvaluate.empty());
    EXPECT_NE(empty.cache, first.cache);
    EXPECT_EQ(empty.cache->offset(), 0u);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(cache.tokens(), prompt);
    EXPECT_EQ(cache.cache(), first.cache);
    EXPECT_EQ(first.cache->offset(), prompt.size());
}

TEST_F(PromptCacheTest, CacheHoldingLessThanTheSharedRunIsRebuilt) {
    const auto prompt = run(9, 48);
    auto first = cache.prepare(prompt, modelA, 8, shared());
    // An evaluation that stopped early: only 5 positions made it into the cache.
    model().forward(std::span<const int32_t>(first.toEvaluate).first(5), *first.cache);
    lines.clear();

    const auto next = concat(std::vector<int32_t>(prompt.begin(), prompt.begin() + 40), run(77, 3));
    auto prepared = cache.prepare(next, modelA, 8, shared());
    EXPECT_EQ(lines, (std::vector<std::string>{"CACHE: rebuilt (offset 5 < shared 40)\n"}));
    EXPECT_EQ(prepared.toEvaluate, next);
    EXPECT_EQ(prepared.cache->offset(), 0u);
}

TEST(PromptCacheDebugOutput, StandardErrorOnlyWhileTheSwitchIsPresent) {
    const char* saved = std::getenv("CORVEL_DEBUG");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    const auto& model = corvel::testing::tinyModel().model;

    ::unsetenv("CORVEL_DEBUG");
    ::testing::internal::CaptureStderr();
    PromptCache quiet;
    quiet.prepare(run(1, 9), modelA, 8, model);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::setenv("CORVEL_DEBUG", "", 1); // present with any value, even empty
    ::testing::internal::CaptureStderr();
    PromptCache loud;
    loud.prepare(run(1, 9), modelA, 8, model);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CACHE: rebuilt (no cache)\n");

    if (previous)
        ::setenv("CORVEL_DEBUG", previous->c_str(), 1);
    else
        ::unsetenv("CORVEL_DEBUG");
}
