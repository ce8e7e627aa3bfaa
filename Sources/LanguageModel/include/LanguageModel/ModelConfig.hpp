// A model's config.json, reduced to what the architectures need. A nested `text_config` (the
// multimodal wrappers) wins over the top level for every text field.
#pragma once

#include "LanguageModel/Quantization.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm {

enum class LayerKind { full, sliding };

struct RopeSettings {
    std::string type = "default"; // "default", "linear", "proportional"
    float theta = 10000.0f;
    float partialRotaryFactor = 1.0f;
    float linearFactor = 1.0f;
    bool operator==(const RopeSettings&) const = default;
};

struct ModelConfig {
    std::string modelType;
    int vocabSize = 0;
    int hiddenSize = 0;
    int numLayers = 0;
    int numHeads = 0;
    int numKvHeads = 0;
    int headDim = 0;
    int intermediateSize = 0;
    float rmsNormEps = 1e-6f;
    RopeSettings ropeFull;
    RopeSettings ropeSliding;
    bool tieWordEmbeddings = true;
    std::vector<LayerKind> layerTypes; // one per layer
    int slidingWindow = 0;
    float finalLogitSoftcap = 0.0f; // 0: none
    float attnLogitSoftcap = 0.0f;
    float queryPreAttnScalar = 0.0f; // 0: use head_dim
    std::string hiddenActivation;

    // Gemma 4 text models.
    int globalHeadDim = 0;
    int numGlobalKvHeads = 0;
    bool attentionKEqV = false;
    int hiddenSizePerLayerInput = 0;
    int vocabSizePerLayerInput = 0;
    int numKvSharedLayers = 0;
    bool useDoubleWideMlp = false;

    std::vector<int> eosTokenIds;

    // "max_position_embeddings": the positions the model was made for; 0 when config.json does
    // not say. contextLength() is what a prompt and its answer may fill together.
    int maxPositionEmbeddings = 0;
    static constexpr int unstatedContextLength = 32768;
    int contextLength() const { return maxPositionEmbeddings > 0 ? maxPositionEmbeddings : unstatedContextLength; }

    // MLX affine quantization: the default scheme and per-module overrides (nullopt: that module
    // is stored unquantized).
    std::optional<QuantizationScheme> quantization;
    std::map<std::string, std::optional<QuantizationScheme>> quantizationOverrides;

    // Throws FormatError naming the field for malformed or missing values and for an unknown
    // model_type.
    static ModelConfig parse(std::string_view json);
    static ModelConfig load(const std::filesystem::path& configPath);

    // The scheme config.json gives for a module path such as "model.layers.0.mlp.down_proj".
    std::optional<QuantizationScheme> quantizationFor(const std::string& modulePath) const;
    static bool isSupportedModelType(std::string_view modelType);
};

// The largest config.json read: real ones hold a few kilobytes.
inline constexpr std::uint64_t maxConfigBytes = 4ull << 20;

// A small text file of a model folder, whole, through the shared reader: a FIFO, a device or a
// folder at the path throws ModelError naming the file, a file larger than `maxBytes` FormatError.
std::string readModelFile(const std::filesystem::path& path, std::uint64_t maxBytes);

} // namespace corvel::lm
