// The pieces together on a tiny random model: a prepared prompt, the prompt cache and the
// healing processor make the model write the unfinished word again before anything new.
#include "LanguageModel/Generation.hpp"
#include "LanguageModel/TestModelWriter.hpp"
#include "MLXPredictor/LogitProcessors.hpp"
#include "MLXPredictor/PromptCache.hpp"
#include "MLXPredictor/PromptPreparation.hpp"

#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace corvel;

namespace {

TextContext fieldWith(const std::string& before) {
    return TextContext(before, static_cast<int64_t>(text::utf16Length(before)), std::nullopt, std::nullopt,
                       std::nullopt, false, true, std::nullopt, std::nullopt, true, false, std::nullopt,
                       FieldKind::prose, std::nullopt);
}

} // namespace

TEST(HealedGeneration, TinyModelWritesTheHealedWordAgainThroughTheCache) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("velmarin-healed-generation-" + std::to_string(::getpid()));
    lm::TinyModelOptions spec;
    spec.numLayers = 2;
    lm::writeTinyModel(folder, spec);
    std::shared_ptr<lm::LanguageModel> model = lm::loadModel(folder, lm::LoadOptions{1});
    const auto tokenizer = lm::Tokenizer::fromFolder(folder);
    std::filesystem::remove_all(folder);

    TokenizerVocabulary vocabulary(tokenizer);
    ChatInputProcessor chat(tokenizer);
    VocabularyIndexCache indices;
    PromptBuilder builder(1200, 200);
    PromptPreparation prep(builder, PromptStyle::rawContinuation, false, PromptSettings{},
                           PromptModel{"org/tiny", vocabulary, chat, indices},
                           [](const char*) { return std::nullopt; });

    const std::string typed = "We saw them in the w";
    auto prepared = prep.preparePrompt(fieldWith(typed), PromptBuilder::Instructions::none);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->isMidWordHealing);
    ASSERT_FALSE(prepared->allowedFirstTokens.empty());
    EXPECT_LT(prepared->tokens.size(), tokenizer.encode(typed).size());

    PromptCache cache{DebugSink{}};
    const auto stops = PromptPreparation::stopTokenIds(model->config().eosTokenIds, tokenizer);
    for (int round = 0; round < 2; ++round) { // the second round runs on the reused cache
        auto slot = cache.prepare(prepared->tokens, "org/tiny", cacheReuseFloor(PromptStyle::rawContinuation),
                                  model);
        EXPECT_EQ(slot.toEvaluate.size(), round == 0 ? prepared->tokens.size() : 1u);
        auto healing = std::make_shared<HealingLogitProcessor>(prepared->allowedFirstTokens, stops, 2);
        lm::GenerateParameters parameters;
        parameters.maxTokens = 4;
        lm::TokenIterator iterator(*model, *slot.cache, slot.toEvaluate, parameters, {healing});
        std::vector<int32_t> all = prepared->tokens;
        while (auto token = iterator.next())
            all.push_back(*token);
        ASSERT_GE(all.size(), prepared->tokens.size() + 2) << "held open for two tokens";
        EXPECT_TRUE(text::startsWith(tokenizer.decode(all), typed)) << tokenizer.decode(all);
    }
}
