// The trained models in the shared folder, loaded the way the runner loads a downloaded model:
// the tokenizer reproduces the recorded prompt ids and the model's greedy choices follow the
// recorded continuation while it is not a near tie.
#include "LanguageModel/Generation.hpp"
#include "MLXPredictor/ModelContext.hpp"
#include "ModelErrors/Errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace corvel;
namespace fs = std::filesystem;

class TrainedModelThroughTheRunnersLoader : public ::testing::TestWithParam<std::string> {};

TEST_P(TrainedModelThroughTheRunnersLoader, ReproducesTheRecordedPromptsAndContinuations) {
    const fs::path folder = fs::path(VELMARIN_SHARED_DIR) / "models" / GetParam();
    ASSERT_TRUE(fs::exists(folder / "expected.json"))
        << "missing " << folder << ": the trained models are expected in ../shared/models beside the repository";
    std::ifstream in(folder / "expected.json");
    const auto expected = nlohmann::json::parse(in);

    auto context = ModelContext::load(folder, "shared/" + GetParam());
    for (const auto& c : expected["cases"]) {
        const auto ids = context->tokenizer->encode(c["text"].get<std::string>(), true);
        ASSERT_EQ(ids, c["ids"].get<std::vector<int32_t>>()) << c["text"];

        const auto generated = c["generated_ids"].get<std::vector<int32_t>>();
        const auto margins = c["margins"].get<std::vector<float>>();
        lm::GenerateParameters greedy;
        greedy.maxTokens = static_cast<int>(generated.size());
        auto cache = context->model->newCache();
        lm::TokenIterator iterator(*context->model, cache, ids, greedy);
        for (size_t step = 0; step < generated.size() && margins[step] >= 0.05f; ++step) {
            auto token = iterator.next();
            ASSERT_TRUE(token);
            ASSERT_EQ(*token, generated[step]) << c["text"] << " step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shared, TrainedModelThroughTheRunnersLoader, ::testing::Values("tiny-llama", "tiny-qwen3"));

// A downloaded repository chooses its chat template: a few bytes of it can render a prompt far
// longer than the model's context. It is refused before any position is evaluated, and the
// answer after it stays within the context too.
TEST(TrainedModelContext, APromptPastTheContextIsRefusedBeforeEvaluation) {
    const fs::path shared = fs::path(VELMARIN_SHARED_DIR) / "models" / "tiny-llama";
    const fs::path folder = fs::temp_directory_path() / ("velmarin-template-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(shared)) fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
    std::ofstream(folder / "chat_template.jinja")
        << "{% for m in messages %}{% for i in range(3000) %}{{ m['content'] }} {% endfor %}{% endfor %}";
    auto context = ModelContext::load(folder, "local/hostile-template");
    fs::remove_all(folder);
    ASSERT_EQ(context->config.contextLength(), 2048);

    const auto tokens = context->inputProcessor->process({{"user", "Fix this."}}, false);
    ASSERT_TRUE(tokens);
    ASSERT_GT(tokens->size(), 4096u);
    auto cache = context->model->newCache();
    lm::GenerateParameters parameters;
    try {
        lm::TokenIterator iterator(*context->model, cache, *tokens, parameters);
        FAIL() << "a prompt of " << tokens->size() << " tokens was evaluated";
    } catch (const lm::ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than the model's context of 2048 tokens"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(cache.offset(), 0u) << "nothing was evaluated";

    // Right at the edge: the prompt fills the context but one position, and the answer stops there.
    const std::vector<int32_t> edge(tokens->begin(), tokens->begin() + 2047);
    parameters.maxTokens = 50;
    lm::TokenIterator iterator(*context->model, cache, edge, parameters);
    int produced = 0;
    while (iterator.next()) ++produced;
    EXPECT_EQ(produced, 2);
    EXPECT_LE(cache.offset(), 2048u);
}

// A damaged download or a hostile folder: each file the load reads, in turn a link to itself.
// The load fails naming that file and the cause; none of them counts as absent.
TEST(TrainedModelContext, ALoopingLinkInPlaceOfAnyModelFileNamesTheFileAndTheCause) {
    const fs::path shared = fs::path(VELMARIN_SHARED_DIR) / "models" / "tiny-llama";
    for (const std::string name : {"config.json", "tokenizer.json", "tokenizer_config.json", "chat_template.jinja"}) {
        const fs::path folder = fs::temp_directory_path() / ("velmarin-loop-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(shared))
            if (entry.path().filename() != name) fs::copy_file(entry.path(), folder / entry.path().filename());
        fs::create_symlink(folder / name, folder / name);
        std::string failure = "no failure";
        try {
            ModelContext::load(folder, "local/looping");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        fs::remove_all(folder);
        EXPECT_NE(failure.find(name), std::string::npos) << name << ": " << failure;
        EXPECT_NE(failure.find("symbolic links"), std::string::npos) << name << ": " << failure;
        EXPECT_EQ(failure.find("missing"), std::string::npos) << name << ": " << failure;
    }
}
