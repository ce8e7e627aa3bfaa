// config.json parsing: nested text configs, defaults per architecture, quantization overrides.
#include "ModelErrors/Errors.hpp"
#include "LanguageModel/ModelConfig.hpp"

#include <gtest/gtest.h>

using namespace corvel::lm;

namespace {

TEST(ModelConfigTest, NestedTextConfigWinsAndGemma4FieldsAreRead) {
    auto c = ModelConfig::parse(R"({"model_type":"gemma4","vocab_size":9,"text_config":{
        "model_type":"gemma4_text","vocab_size":262144,"hidden_size":1536,"num_hidden_layers":7,
        "num_attention_heads":8,"num_key_value_heads":1,"head_dim":256,"global_head_dim":512,
        "intermediate_size":6144,"hidden_size_per_layer_input":256,"num_kv_shared_layers":2,
        "sliding_window":512,"final_logit_softcapping":30.0,"use_double_wide_mlp":true,
        "rope_parameters":{"full_attention":{"partial_rotary_factor":0.25,"rope_theta":1000000,"rope_type":"proportional"},
                           "sliding_attention":{"rope_theta":10000,"rope_type":"default"}}},
        "eos_token_id":[1,106]})");
    EXPECT_EQ(c.modelType, "gemma4_text");
    EXPECT_EQ(c.vocabSize, 262144);
    EXPECT_EQ(c.globalHeadDim, 512);
    EXPECT_EQ(c.vocabSizePerLayerInput, 262144);
    EXPECT_TRUE(c.useDoubleWideMlp);
    EXPECT_EQ(c.ropeFull, (RopeSettings{"proportional", 1000000.0f, 0.25f, 1.0f}));
    EXPECT_EQ(c.ropeSliding.theta, 10000.0f);
    // Without layer_types: four sliding layers, then one full, repeating.
    std::vector<LayerKind> expected = {LayerKind::sliding, LayerKind::sliding, LayerKind::sliding, LayerKind::sliding,
                                       LayerKind::full,    LayerKind::sliding, LayerKind::sliding};
    EXPECT_EQ(c.layerTypes, expected);
    EXPECT_EQ(c.eosTokenIds, (std::vector<int>{1, 106}));
    EXPECT_TRUE(c.tieWordEmbeddings);
}

TEST(ModelConfigTest, QuantizationDefaultsAndPerModuleOverrides) {
    auto c = ModelConfig::parse(R"({"model_type":"llama","vocab_size":10,"hidden_size":64,"num_hidden_layers":1,
        "num_attention_heads":4,"intermediate_size":128,"eos_token_id":3,
        "quantization":{"group_size":64,"bits":4,"model.layers.0.mlp.down_proj":{"group_size":32,"bits":8},
                        "model.embed_tokens":false}})");
    EXPECT_EQ(c.headDim, 16);
    EXPECT_EQ(c.numKvHeads, 4);
    EXPECT_EQ(c.quantizationFor("model.layers.0.mlp.up_proj"), (QuantizationScheme{4, 64}));
    EXPECT_EQ(c.quantizationFor("model.layers.0.mlp.down_proj"), (QuantizationScheme{8, 32}));
    EXPECT_EQ(c.quantizationFor("model.embed_tokens"), std::nullopt);
    EXPECT_EQ(c.eosTokenIds, std::vector<int>{3});
    EXPECT_EQ(c.layerTypes, std::vector<LayerKind>{LayerKind::full});
}

TEST(ModelConfigTest, BadConfigsNameTheField) {
    const std::string base = R"("vocab_size":10,"hidden_size":64,"num_hidden_layers":1,"num_attention_heads":4,"intermediate_size":8)";
    struct Case {
        std::string json;
        std::string expected;
    };
    const Case cases[] = {
        {"{" + base + "}", "missing model_type"},
        {R"({"model_type":"rwkv",)" + base + "}", "unsupported model_type \"rwkv\""},
        {R"({"model_type":"llama","vocab_size":10})", "missing hidden_size"},
        {R"({"model_type":"llama",)" + base + R"(,"num_key_value_heads":3})", "not a multiple"},
        {R"({"model_type":"llama",)" + base + R"(,"quantization":{"bits":5,"group_size":64}})", "unsupported quantization"},
        {R"({"model_type":"llama",)" + base + R"(,"layer_types":["full_attention","x"]})", "unknown layer type"},
        {R"({"model_type":"llama",)" + base + R"(,"layer_types":["sliding_attention"]})", "positive sliding_window"},
        {R"({"model_type":"llama",)" + base + R"(,"rope_scaling":{"rope_type":"yarn","factor":4}})", "unsupported rope_type"},
        {R"({"model_type":"llama",)" + base + R"(,"hidden_act":"relu"})", "unsupported activation"},
        {R"({"model_type":"llama",)" + base + R"(,"attention_bias":true})", "not supported"},
        {"[]", "not a JSON object"},
    };
    for (const auto& c : cases) {
        try {
            ModelConfig::parse(c.json);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("config.json: ", 0), 0u);
        }
    }
}

} // namespace
