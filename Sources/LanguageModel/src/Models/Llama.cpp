// Llama: pre-norm decoder with RMSNorm, RoPE, SiLU-gated MLP and grouped-query attention.
#include "Architecture.hpp"

#include "ModelErrors/Errors.hpp"
#include "LanguageModel/Quantization.hpp"

#include <cmath>

namespace corvel::lm::models {

RopeFrequencies ropeFor(const RopeSettings& s, int headDim) {
    int rotated = static_cast<int>(std::lround(headDim * s.partialRotaryFactor));
    rotated -= rotated % 2;
    if (s.type == "proportional") return RopeFrequencies::proportional(headDim, rotated, s.theta);
    if (s.type == "linear") return RopeFrequencies::standard(headDim, s.theta, s.linearFactor);
    if (rotated < headDim) return RopeFrequencies::partial(headDim, rotated, s.theta);
    return RopeFrequencies::standard(headDim, s.theta);
}

LayerPlan uniformLayer(const ModelConfig& c, int i) {
    LayerPlan p;
    p.kind = c.layerTypes[i];
    p.headDim = c.headDim;
    p.kvHeads = c.numKvHeads;
    p.intermediate = c.intermediateSize;
    p.window = p.kind == LayerKind::sliding ? c.slidingWindow : 0;
    return p;
}

float gemmaScale(float x) { return bf16ToFloat(floatToBf16(std::sqrt(x))); }

Architecture describeLlama(const ModelConfig& c) {
    Architecture a;
    a.geluTanh = c.hiddenActivation != "silu";
    for (int i = 0; i < c.numLayers; ++i) {
        LayerPlan p = uniformLayer(c, i);
        p.attnScale = 1.0f / std::sqrt(static_cast<float>(c.headDim));
        p.rope = ropeFor(c.ropeFull, c.headDim);
        a.layers.push_back(std::move(p));
    }
    return a;
}

} // namespace corvel::lm::models
