// The runtime's model interface and the loader that builds a model from a folder.
#pragma once

#include "LanguageModel/KVCache.hpp"
#include "LanguageModel/ModelConfig.hpp"
#include "LanguageModel/Weights.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace corvel::lm {

class ThreadPool;

class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    virtual const ModelConfig& config() const = 0;
    virtual int vocabularySize() const = 0;
    // A fresh, empty cache shaped for this model.
    virtual KVCache newCache() const = 0;
    // Runs `tokens` after the positions already in `cache`, appends their keys and values, and
    // returns the logits of the last position. Token ids outside the vocabulary, or an empty
    // token list, throw ModelError and leave the cache untouched.
    virtual std::vector<float> forward(std::span<const std::int32_t> tokens, KVCache& cache) = 0;
    // As forward, but the logits of every position (tokens.size() x vocabularySize()).
    virtual std::vector<float> forwardAll(std::span<const std::int32_t> tokens, KVCache& cache) = 0;
    // The pool the model's kernels run on.
    virtual ThreadPool& threadPool() = 0;
    // Bytes of weights a single decode step reads.
    virtual std::size_t decodeWeightBytes() const = 0;
    // Multiply-adds of the matrix products one position costs, the output head included.
    virtual std::size_t linearMacsPerToken() const = 0;
};

struct LoadOptions {
    std::size_t threadCount = 0; // 0: ThreadPool::defaultThreadCount() (CORVEL_THREADS, else by machine)
};

// Loads config.json and the safetensors set of `folder`, picks the architecture from model_type
// and checks every tensor against the config. Throws ModelError/FormatError with a description of
// the problem (missing files or tensors, shapes, dtypes, unknown model_type).
std::unique_ptr<LanguageModel> loadModel(const std::filesystem::path& folder, LoadOptions options = {});

// Builds the architecture of config.modelType over any weight source (the benchmark's in-memory
// random weights, for instance). Same checks as loadModel.
std::unique_ptr<LanguageModel> buildModel(const ModelConfig& config, std::shared_ptr<const WeightSource> weights,
                                          LoadOptions options = {});

} // namespace corvel::lm
