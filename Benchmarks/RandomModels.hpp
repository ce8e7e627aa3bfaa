// Random-weight models with the real shapes of the default model (Gemma 4 E2B, 6-bit) and of a
// 0.6B Qwen3 (4-bit), made directly in memory: random packed codes, no quantizer, no files.
#pragma once

#include "LanguageModel/Kernels.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/ModelConfig.hpp"
#include "LanguageModel/ThreadPool.hpp"
#include "LanguageModel/Weights.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace corvel::lm::bench {

// CORVEL_BENCH_PATH=reference|avx2|avx512|avx512vnni measures another kernel path this CPU has
// (what a CPU without the best one runs); models loaded after it tile their matrices for that
// path. False, with a message, for a name that is no path or one this CPU lacks.
inline bool applyBenchKernelPath() {
    const char* name = std::getenv("CORVEL_BENCH_PATH");
    if (!name) return true;
    for (KernelPath p : {KernelPath::reference, KernelPath::avx2, KernelPath::avx512, KernelPath::avx512vnni})
        if (toString(p) == name && isAvailable(p)) {
            setActiveKernelPath(p);
            return true;
        }
    std::fprintf(stderr, "CORVEL_BENCH_PATH: \"%s\" is no kernel path this CPU has\n", name);
    return false;
}

// Random packed weights, made once per module and shared by every model built over them.
class RandomWeights : public WeightSource {
public:
    RandomWeights(QuantizationScheme scheme, ThreadPool& pool) : scheme_(scheme), pool_(pool) {}

    bool has(std::string_view name) const override { return name.find("lm_head") == std::string_view::npos; }

    std::vector<float> vector(std::string_view name, std::int64_t length) const override {
        if (name.find("layer_scalar") != std::string_view::npos) return std::vector<float>(length, 1.0f);
        return std::vector<float>(static_cast<std::size_t>(length), 1.0f);
    }

    Linear linear(std::string_view module, int rows, int cols, std::optional<QuantizationScheme>) const override {
        std::lock_guard lock(mutex_);
        auto key = std::string(module) + "/" + std::to_string(rows) + "x" + std::to_string(cols);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        QuantizedMatrix m;
        m.rows = rows;
        m.cols = cols;
        m.scheme = scheme_;
        const std::size_t words = static_cast<std::size_t>(rows) * cols * scheme_.bits / 32;
        const std::size_t groups = static_cast<std::size_t>(rows) * (cols / scheme_.groupSize);
        m.packed.resize(words);
        m.scales.resize(groups);
        m.biases.resize(groups);
        // Codes centred on zero with a spread of about 1/sqrt(cols) keep activations finite. The
        // scale is a bf16, as packed models store it.
        const float scale = bf16ToFloat(
            floatToBf16(1.0f / (std::sqrt(static_cast<float>(cols)) * static_cast<float>(1 << (scheme_.bits - 1)))));
        const float bias = -scale * static_cast<float>(1 << (scheme_.bits - 1));
        const std::uint64_t seed = std::hash<std::string>{}(key);
        pool_.parallelFor(words, 1 << 16, [&](std::size_t b, std::size_t e) {
            std::uint64_t s = seed ^ (b * 0x9E3779B97F4A7C15ull) ^ 0x2545F4914F6CDD1Dull;
            for (std::size_t i = b; i < e; ++i) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                m.packed[i] = static_cast<std::uint32_t>(s);
            }
        });
        std::fill(m.scales.begin(), m.scales.end(), scale);
        std::fill(m.biases.begin(), m.biases.end(), bias);
        Linear l = makeLinear(std::move(m));
        cache_[key] = l;
        return l;
    }

private:
    QuantizationScheme scheme_;
    ThreadPool& pool_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Linear> cache_;
};

inline ModelConfig gemma4E2B() {
    return ModelConfig::parse(R"({"model_type":"gemma4","text_config":{"model_type":"gemma4_text",
        "hidden_size":1536,"num_hidden_layers":35,"intermediate_size":6144,"num_attention_heads":8,
        "num_key_value_heads":1,"head_dim":256,"global_head_dim":512,"vocab_size":262144,
        "vocab_size_per_layer_input":262144,"hidden_size_per_layer_input":256,"num_kv_shared_layers":20,
        "sliding_window":512,"final_logit_softcapping":30.0,"tie_word_embeddings":true,"use_double_wide_mlp":true,
        "rms_norm_eps":1e-6,"hidden_activation":"gelu_pytorch_tanh",
        "rope_parameters":{"full_attention":{"partial_rotary_factor":0.25,"rope_theta":1000000,"rope_type":"proportional"},
                           "sliding_attention":{"rope_theta":10000,"rope_type":"default"}}},
        "eos_token_id":[1,106],"quantization":{"group_size":64,"bits":6}})");
}

inline ModelConfig qwen3Small() {
    return ModelConfig::parse(R"({"model_type":"qwen3","hidden_size":1024,"num_hidden_layers":28,
        "intermediate_size":3072,"num_attention_heads":16,"num_key_value_heads":8,"head_dim":128,
        "vocab_size":151936,"tie_word_embeddings":true,"rope_theta":1000000,"rms_norm_eps":1e-6,
        "hidden_act":"silu","quantization":{"group_size":64,"bits":4}})");
}

// Gemma 3 1B: 26 layers, one key/value head of 256, a sliding window of 512 on five layers of six.
inline ModelConfig gemma3Small() {
    return ModelConfig::parse(R"({"model_type":"gemma3_text","hidden_size":1152,"num_hidden_layers":26,
        "intermediate_size":6912,"num_attention_heads":4,"num_key_value_heads":1,"head_dim":256,
        "vocab_size":262144,"tie_word_embeddings":true,"rope_theta":1000000,"rope_local_base_freq":10000,
        "sliding_window":512,"sliding_window_pattern":6,"query_pre_attn_scalar":256,"rms_norm_eps":1e-6,
        "hidden_activation":"gelu_pytorch_tanh","quantization":{"group_size":64,"bits":4}})");
}

} // namespace corvel::lm::bench
