// The decoder engine shared by every architecture: weight binding by tensor name, and the
// forward pass over n new tokens with the key/value cache.
#include "Architecture.hpp"

#include "LanguageModel/BufferCache.hpp"
#include "ModelErrors/Errors.hpp"
#include "Support/Files.hpp"
#include "LanguageModel/LanguageModel.hpp"
#include "LanguageModel/ThreadPool.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::lm {

namespace {

using models::Architecture;
using models::LayerPlan;

// Smallest share of an element-wise pass (activation, soft-capping) given to one thread: a few
// microseconds of tanh/exp, large enough to be worth handing out.
constexpr std::size_t kElementwiseChunk = 256;

struct LayerWeights {
    Linear q, k, v, o, gate, up, down;
    std::vector<float> inputNorm, mlpNorm, attnOutNorm, mlpOutNorm, qNorm, kNorm;
    Linear perLayerGate, perLayerProjection;
    std::vector<float> perLayerNorm;
    float scalar = 1.0f;
};

class DecoderModel final : public LanguageModel {
public:
    DecoderModel(ModelConfig config, Architecture arch, std::shared_ptr<const WeightSource> weights, LoadOptions options)
        : config_(std::move(config)), arch_(std::move(arch)), weights_(std::move(weights)),
          pool_(options.threadCount) {
        bind();
    }

    const ModelConfig& config() const override { return config_; }
    int vocabularySize() const override { return config_.vocabSize; }
    ThreadPool& threadPool() override { return pool_; }

    KVCache newCache() const override {
        std::vector<KVCache::LayerShape> shapes;
        for (const auto& p : arch_.layers) shapes.push_back({p.kvHeads, p.headDim, p.kvSource});
        return KVCache(std::move(shapes));
    }

    std::vector<float> forward(std::span<const std::int32_t> tokens, KVCache& cache) override {
        return run(tokens, cache, false);
    }
    std::vector<float> forwardAll(std::span<const std::int32_t> tokens, KVCache& cache) override {
        return run(tokens, cache, true);
    }

    std::size_t decodeWeightBytes() const override {
        std::size_t bytes = head_.storedBytes;
        for (const auto& l : layers_) {
            for (const Linear* m : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down, &l.perLayerGate,
                                    &l.perLayerProjection})
                bytes += m->storedBytes;
        }
        bytes += perLayerModelProjection_.storedBytes;
        // One embedding row (and one per-layer embedding row) per token.
        if (embed_.rows) bytes += embed_.storedBytes / embed_.rows;
        if (perLayerEmbed_.rows) bytes += perLayerEmbed_.storedBytes / perLayerEmbed_.rows;
        return bytes;
    }

    std::size_t linearMacsPerToken() const override {
        auto macs = [](const Linear& m) { return static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols); };
        std::size_t total = macs(head_) + macs(perLayerModelProjection_);
        for (const auto& l : layers_)
            for (const Linear* m : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down, &l.perLayerGate, &l.perLayerProjection})
                total += macs(*m);
        return total;
    }

private:
    std::string findPrefix() const {
        for (const char* p : {"model.", "model.language_model.", "language_model.model.", ""})
            if (weights_->has(std::string(p) + "embed_tokens.weight")) return p;
        throw FormatError("missing tensor model.embed_tokens.weight");
    }

    // Packed 4- and 8-bit matrices are rearranged into row tiles where the CPU's kernels read
    // those, and the tiles replace them: the packed codes are not read again, and the source may
    // give back the memory they take (a mapped file's pages).
    Linear linear(const std::string& module, int rows, int cols) {
        Linear w = weights_->linear(module, rows, cols, config_.quantizationFor(module));
        if (!prefersRowTiles()) return w;
        Linear tiled = withRowTiles(w, &pool_);
        if (tiled.rowTiles && !w.rowTiles) weights_->doneWith(module);
        return tiled;
    }

    std::vector<float> norm(const std::string& name, int length) const {
        std::vector<float> w = weights_->vector(name, length);
        if (arch_.norm == models::NormWeighting::onePlus)
            for (auto& x : w) x += 1.0f;
        return w;
    }

    void bind() {
        const auto& c = config_;
        const std::string p = findPrefix();
        const int H = c.hiddenSize;
        embed_ = linear(p + "embed_tokens", c.vocabSize, H);
        finalNorm_ = norm(p + "norm.weight", H);
        if (c.tieWordEmbeddings && !weights_->has("lm_head.weight")) {
            head_ = embed_;
        } else {
            std::string headName = "lm_head";
            if (!weights_->has(headName + ".weight"))
                for (const char* alt : {"language_model.lm_head", "model.language_model.lm_head"})
                    if (weights_->has(std::string(alt) + ".weight")) headName = alt;
            head_ = linear(headName, c.vocabSize, H);
        }
        if (arch_.perLayerInputs) {
            const int P = c.hiddenSizePerLayerInput;
            const int LP = c.numLayers * P;
            perLayerEmbed_ = linear(p + "embed_tokens_per_layer", c.vocabSizePerLayerInput, LP);
            perLayerModelProjection_ = linear(p + "per_layer_model_projection", LP, H);
            perLayerProjectionNorm_ = norm(p + "per_layer_projection_norm.weight", P);
        }
        for (int i = 0; i < c.numLayers; ++i) {
            const LayerPlan& plan = arch_.layers[i];
            const std::string l = p + "layers." + std::to_string(i) + ".";
            LayerWeights w;
            const int qDim = c.numHeads * plan.headDim;
            const int kvDim = plan.kvHeads * plan.headDim;
            w.inputNorm = norm(l + "input_layernorm.weight", H);
            w.q = linear(l + "self_attn.q_proj", qDim, H);
            if (plan.kvSource < 0) {
                w.k = linear(l + "self_attn.k_proj", kvDim, H);
                if (!plan.kEqV) w.v = linear(l + "self_attn.v_proj", kvDim, H);
            }
            w.o = linear(l + "self_attn.o_proj", H, qDim);
            if (arch_.qkNorm) {
                w.qNorm = norm(l + "self_attn.q_norm.weight", plan.headDim);
                if (plan.kvSource < 0) w.kNorm = norm(l + "self_attn.k_norm.weight", plan.headDim);
            }
            if (arch_.sandwichNorms) {
                w.attnOutNorm = norm(l + "post_attention_layernorm.weight", H);
                w.mlpNorm = norm(l + "pre_feedforward_layernorm.weight", H);
                w.mlpOutNorm = norm(l + "post_feedforward_layernorm.weight", H);
            } else {
                w.mlpNorm = norm(l + "post_attention_layernorm.weight", H);
            }
            w.gate = linear(l + "mlp.gate_proj", plan.intermediate, H);
            w.up = linear(l + "mlp.up_proj", plan.intermediate, H);
            w.down = linear(l + "mlp.down_proj", H, plan.intermediate);
            if (arch_.perLayerInputs) {
                const int P = c.hiddenSizePerLayerInput;
                w.perLayerGate = linear(l + "per_layer_input_gate", P, H);
                w.perLayerProjection = linear(l + "per_layer_projection", H, P);
                w.perLayerNorm = norm(l + "post_per_layer_input_norm.weight", H);
            }
            if (arch_.layerScalar) w.scalar = weights_->vector(l + "layer_scalar", 1)[0];
            layers_.push_back(std::move(w));
        }
    }

    // Runs f(row) for every row, spread over the pool when there are enough rows to pay for it.
    template <typename F>
    void forRows(std::size_t rows, F&& f) {
        if (rows < 8) {
            for (std::size_t r = 0; r < rows; ++r) f(r);
            return;
        }
        pool_.parallelFor(rows, 4, [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) f(r);
        });
    }

    void normRows(const float* x, const std::vector<float>& w, float* out, std::size_t rows, std::size_t width) {
        forRows(rows, [&](std::size_t r) {
            rmsNorm(x + r * width, w.empty() ? nullptr : w.data(), out + r * width, width, config_.rmsNormEps);
        });
    }

    // x += proj for n tokens, proj first normed by `postNorm` unless that is null, and with
    // `nextNorm` xn = the norm of the new x in the same pass; token by token on the pool, since the
    // products just wrote proj from every core and one thread reading it all would wait on theirs.
    void addResidual(float* x, float* proj, const std::vector<float>* postNorm, const std::vector<float>* nextNorm,
                     float* xn, std::size_t n) {
        const std::size_t H = static_cast<std::size_t>(config_.hiddenSize);
        const float eps = config_.rmsNormEps;
        auto weights = [](const std::vector<float>* w) { return w->empty() ? nullptr : w->data(); };
        pool_.parallelFor(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                float* p = proj + t * H;
                float* row = x + t * H;
                if (postNorm) rmsNorm(p, weights(postNorm), p, H, eps);
                for (std::size_t j = 0; j < H; ++j) row[j] += p[j];
                if (nextNorm) rmsNorm(row, weights(nextNorm), xn + t * H, H, eps);
            }
        });
    }

    std::vector<float> run(std::span<const std::int32_t> tokens, KVCache& cache, bool allPositions) {
        const auto& c = config_;
        const std::size_t n = tokens.size();
        if (n == 0) throw ModelError("forward with no tokens");
        for (auto t : tokens)
            if (t < 0 || t >= c.vocabSize)
                throw ModelError("token id " + std::to_string(t) + " is outside the vocabulary of " +
                                 std::to_string(c.vocabSize));
        if (cache.layerCount() != layers_.size()) throw ModelError("key/value cache does not belong to this model");
        const std::size_t offset = cache.offset();
        for (std::size_t i = 0; i < layers_.size(); ++i)
            if (cache.layerOffset(i) != offset) throw ModelError("key/value cache layers disagree on their length");

        BufferCache& buffers = BufferCache::shared();
        ThreadPool* pool = &pool_;
        const std::size_t H = c.hiddenSize;
        ScratchBuffer x(buffers, n * H), xn(buffers, n * H), proj(buffers, n * H);

        for (std::size_t t = 0; t < n; ++t) {
            dequantizeRow(embed_, tokens[t], x.data() + t * H);
            if (arch_.embedScale > 0)
                for (std::size_t j = 0; j < H; ++j) x[t * H + j] *= arch_.embedScale;
        }

        // Per-layer inputs: (norm(projection of the embeddings) + per-layer embedding) / sqrt(2).
        const std::size_t P = c.hiddenSizePerLayerInput;
        const std::size_t LP = layers_.size() * P;
        std::vector<float> perLayer;
        if (arch_.perLayerInputs) {
            perLayer.resize(n * LP);
            ScratchBuffer projected(buffers, n * LP);
            matmul(perLayerModelProjection_, x.data(), n, projected.data(), pool);
            const float projScale = 1.0f / std::sqrt(static_cast<float>(H));
            const float embScale = models::gemmaScale(static_cast<float>(P));
            std::vector<float> row(LP);
            for (std::size_t t = 0; t < n; ++t) {
                float* q = projected.data() + t * LP;
                for (std::size_t j = 0; j < LP; ++j) q[j] *= projScale;
                for (std::size_t l = 0; l < layers_.size(); ++l)
                    rmsNorm(q + l * P, perLayerProjectionNorm_.data(), q + l * P, P, c.rmsNormEps);
                bool inRange = tokens[t] < perLayerEmbed_.rows;
                if (inRange) dequantizeRow(perLayerEmbed_, tokens[t], row.data());
                for (std::size_t j = 0; j < LP; ++j)
                    perLayer[t * LP + j] = (q[j] + (inRange ? row[j] * embScale : 0.0f)) * static_cast<float>(M_SQRT1_2);
            }
        }

        // RoPE angles per distinct scheme (one per layer kind at most), shared by all heads.
        std::vector<std::pair<const RopeFrequencies*, RopeAngles>> angleTables;
        auto anglesFor = [&](const RopeFrequencies& scheme) -> const RopeAngles& {
            for (const auto& [s, a] : angleTables)
                if (s->pairOffset == scheme.pairOffset && s->invFreq == scheme.invFreq) return a;
            angleTables.emplace_back(&scheme, ropeAngles(scheme, offset, n));
            return angleTables.back().second;
        };

        bool normed = false; // xn already holds the input norm of the layer about to run
        for (std::size_t li = 0; li < layers_.size(); ++li) {
            const LayerPlan& plan = arch_.layers[li];
            const RopeAngles& angles = anglesFor(plan.rope);
            const LayerWeights& w = layers_[li];
            const std::size_t hd = plan.headDim;
            const std::size_t qDim = c.numHeads * hd;
            const std::size_t kvDim = plan.kvHeads * hd;

            if (!normed) normRows(x.data(), w.inputNorm, xn.data(), n, H);
            ScratchBuffer q(buffers, n * qDim), attn(buffers, n * qDim);
            ScratchBuffer k(buffers, n * kvDim), v(buffers, n * kvDim);
            const bool ownKv = plan.kvSource < 0;
            {
                // The projections share one parallel region (and, in a batch, one rounding of xn).
                std::vector<ProductJob> jobs{{&w.q, xn.data(), q.data()}};
                if (ownKv) jobs.push_back({&w.k, xn.data(), k.data()});
                if (ownKv && !plan.kEqV) jobs.push_back({&w.v, xn.data(), v.data()});
                matmulMany(jobs, n, pool);
            }
            // Per-head norms and rotation, each new key and value head written straight into the
            // cache, spread over the pool by head: one thread reading every head the products
            // just wrote would wait on other cores' caches for most of it. A few heads (a decode
            // step of a model with few) stay on the calling thread: a region costs more.
            const std::size_t first = ownKv ? cache.extend(li, n) : 0;
            const std::size_t headStride = cache.headStride(li);
            float* cacheKeys = ownKv ? cache.mutableKeys(li) : nullptr;
            float* cacheValues = ownKv ? cache.mutableValues(li) : nullptr;
            const std::size_t headsPerToken = static_cast<std::size_t>(c.numHeads) + (ownKv ? plan.kvHeads : 0);
            pool_.parallelFor(n * headsPerToken, 8, [&](std::size_t b, std::size_t e) {
                for (std::size_t item = b; item < e; ++item) {
                    const std::size_t t = item / headsPerToken, h = item % headsPerToken;
                    if (h < static_cast<std::size_t>(c.numHeads)) {
                        float* head = q.data() + t * qDim + h * hd;
                        if (arch_.qkNorm) rmsNorm(head, w.qNorm.data(), head, hd, c.rmsNormEps);
                        applyRope(head, angles, t);
                        continue;
                    }
                    const std::size_t g = h - c.numHeads;
                    float* key = cacheKeys + g * headStride + (first + t) * hd;
                    float* value = cacheValues + g * headStride + (first + t) * hd;
                    std::copy_n(k.data() + t * kvDim + g * hd, hd, key);
                    std::copy_n((plan.kEqV ? k.data() : v.data()) + t * kvDim + g * hd, hd, value);
                    if (arch_.qkNorm) rmsNorm(key, w.kNorm.data(), key, hd, c.rmsNormEps);
                    if (arch_.vNorm) rmsNorm(value, nullptr, value, hd, c.rmsNormEps);
                    applyRope(key, angles, t);
                }
            });
            AttentionShape scheme{c.numHeads,  plan.kvHeads,         plan.headDim,        plan.attnScale,
                                  plan.window, c.attnLogitSoftcap, headStride};
            attention(q.data(), cache.keys(li), cache.values(li), n, offset, scheme, attn.data(), pool);
            matmul(w.o, attn.data(), n, proj.data(), pool);
            addResidual(x.data(), proj.data(), arch_.sandwichNorms ? &w.attnOutNorm : nullptr, &w.mlpNorm, xn.data(), n);
            const std::size_t I = plan.intermediate;
            {
                ScratchBuffer gate(buffers, n * I), up(buffers, n * I);
                // Products, activation and gating in one region where the kernels allow.
                matmulGated(w.gate, w.up, xn.data(), n, gate.data(), up.data(),
                            arch_.geluTanh ? geluTanhInPlace : siluInPlace, pool);
                matmul(w.down, gate.data(), n, proj.data(), pool);
            }
            // The next layer's input norm goes with the residual unless more comes between them.
            normed = !arch_.perLayerInputs && w.scalar == 1.0f && li + 1 < layers_.size();
            addResidual(x.data(), proj.data(), arch_.sandwichNorms ? &w.mlpOutNorm : nullptr,
                        normed ? &layers_[li + 1].inputNorm : nullptr, xn.data(), n);

            if (arch_.perLayerInputs) {
                ScratchBuffer g(buffers, n * P);
                matmul(w.perLayerGate, x.data(), n, g.data(), pool);
                geluTanhInPlace(g.data(), n * P);
                for (std::size_t t = 0; t < n; ++t)
                    for (std::size_t j = 0; j < P; ++j) g[t * P + j] *= perLayer[t * LP + li * P + j];
                matmul(w.perLayerProjection, g.data(), n, proj.data(), pool);
                addResidual(x.data(), proj.data(), &w.perLayerNorm, nullptr, xn.data(), n);
            }
            if (w.scalar != 1.0f)
                for (std::size_t i = 0; i < n * H; ++i) x[i] *= w.scalar;
        }

        const std::size_t first = allPositions ? 0 : n - 1;
        const std::size_t rows = n - first;
        normRows(x.data() + first * H, finalNorm_, xn.data(), rows, H);
        std::vector<float> logits(rows * c.vocabSize);
        matmul(head_, xn.data(), rows, logits.data(), pool);
        if (c.finalLogitSoftcap > 0) {
            // One tanh per vocabulary entry: a few milliseconds on one thread for a large vocabulary.
            pool->parallelFor(logits.size(), kElementwiseChunk, [&](std::size_t b, std::size_t e) {
                softCapInPlace(logits.data() + b, e - b, c.finalLogitSoftcap);
            });
        }
        return logits;
    }

    ModelConfig config_;
    Architecture arch_;
    std::shared_ptr<const WeightSource> weights_;
    ThreadPool pool_;
    Linear embed_, head_, perLayerEmbed_, perLayerModelProjection_;
    std::vector<float> finalNorm_, perLayerProjectionNorm_;
    std::vector<LayerWeights> layers_;
};

} // namespace

std::unique_ptr<LanguageModel> buildModel(const ModelConfig& config, std::shared_ptr<const WeightSource> weights,
                                          LoadOptions options) {
    models::Architecture arch;
    if (config.modelType == "llama")
        arch = models::describeLlama(config);
    else if (config.modelType == "qwen3")
        arch = models::describeQwen3(config);
    else if (config.modelType == "gemma3_text")
        arch = models::describeGemma3(config);
    else if (config.modelType == "gemma4_text")
        arch = models::describeGemma4(config);
    else
        throw FormatError("config.json: unsupported model_type \"" + config.modelType + "\"");
    return std::make_unique<DecoderModel>(config, std::move(arch), std::move(weights), options);
}

std::unique_ptr<LanguageModel> loadModel(const std::filesystem::path& folder, LoadOptions options) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) throw ModelError("model folder not found");
    if (!entryExists(folder / "config.json")) throw ModelError("config.json is missing from the model folder");
    ModelConfig config = ModelConfig::load(folder / "config.json");
    auto store = std::make_shared<WeightStore>(WeightStore::openFolder(folder));
    return buildModel(config, store, options);
}

} // namespace corvel::lm
