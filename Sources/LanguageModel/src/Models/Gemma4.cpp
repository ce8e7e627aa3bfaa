// Gemma 4 text: Gemma 3's layout with plain-weight norms, a weightless value norm, attention scale
// 1, per-kind head sizes and RoPE, per-layer token inputs, layer scalars, and late layers that
// reuse the keys and values of the last earlier layer of their kind (with a double-wide MLP).
#include "Architecture.hpp"

#include "ModelErrors/Errors.hpp"

namespace corvel::lm::models {

Architecture describeGemma4(const ModelConfig& c) {
    Architecture a;
    a.norm = NormWeighting::plain;
    a.qkNorm = true;
    a.vNorm = true;
    a.sandwichNorms = true;
    a.geluTanh = true;
    a.layerScalar = true;
    a.perLayerInputs = c.hiddenSizePerLayerInput > 0;
    a.embedScale = gemmaScale(static_cast<float>(c.hiddenSize));
    const int firstShared = c.numLayers - c.numKvSharedLayers;
    for (int i = 0; i < c.numLayers; ++i) {
        LayerPlan p;
        p.kind = c.layerTypes[i];
        const bool full = p.kind == LayerKind::full;
        p.headDim = full ? c.globalHeadDim : c.headDim;
        p.kEqV = full && c.attentionKEqV;
        // Full layers take num_global_key_value_heads (which defaults to num_key_value_heads).
        p.kvHeads = full ? c.numGlobalKvHeads : c.numKvHeads;
        p.attnScale = 1.0f;
        p.window = full ? 0 : c.slidingWindow;
        p.rope = ropeFor(full ? c.ropeFull : c.ropeSliding, p.headDim);
        p.intermediate = c.intermediateSize;
        if (i >= firstShared) {
            for (int j = firstShared - 1; j >= 0; --j)
                if (c.layerTypes[j] == p.kind) {
                    p.kvSource = j;
                    break;
                }
            if (p.kvSource < 0)
                throw FormatError("config.json: layer " + std::to_string(i) +
                                  " shares keys and values but no earlier layer has its attention type");
            if (c.useDoubleWideMlp) p.intermediate *= 2;
        }
        a.layers.push_back(std::move(p));
    }
    return a;
}

} // namespace corvel::lm::models
